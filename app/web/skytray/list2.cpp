/*
 * Keeps an ordered, growable array of TMethod values, tracking allocated slots and used length
 * separately. Additions and removals report non-empty items through Notify once the array is
 * updated. Out-of-range arguments throw EListError before anything changes.
 */
#include "app/web/skytray/list2.h"

#include <cstdio>

void TList2::Error(const char* format, int32_t value) {
  char text[96];
  std::snprintf(text, sizeof text, format, value);
  throw EListError(text);
}

void TList2::Grow() {
  // A full list of 8 grows to 12, 12 to 28, and 76 to 95.
  int32_t delta = m_capacity > 64 ? m_capacity / 4 : m_capacity > 8 ? 16 : 4;
  SetCapacity(m_capacity + delta);
}

void TList2::SetCapacity(int32_t n) {
  if (n < m_count || n > kMaxListSize) Error("List capacity out of bounds (%d)", n);
  if (n != m_capacity) {
    m_list.resize(static_cast<size_t>(n));
    m_list.shrink_to_fit();
    m_capacity = n;
  }
}

void TList2::SetCount(int32_t n) {
  if (n < 0 || n > kMaxListSize) Error("List count out of bounds (%d)", n);
  if (n > m_capacity) SetCapacity(n);
  if (n > m_count) {
    // Slots past the count may still hold deleted items, so blank them before they become visible.
    for (int32_t i = m_count; i < n; ++i) m_list[static_cast<size_t>(i)] = TMethod{};
    m_count = n;
  } else {
    // Deleting from the end shifts nothing, and each non-empty item is still reported.
    for (int32_t i = m_count - 1; i >= n; --i) Delete(i);
  }
}

int32_t TList2::Add(const TMethod& item) {
  int32_t index = m_count;
  if (index == m_capacity) Grow();
  m_list[static_cast<size_t>(index)] = item;
  ++m_count;
  if (!item.Empty()) Notify(item, TNotifyKind::Added);
  return index;
}

void TList2::Delete(int32_t index) {
  if (index < 0 || index >= m_count) Error("List index out of bounds (%d)", index);
  // Copied first: the shift may overwrite this slot before Notify needs it.
  TMethod item = m_list[static_cast<size_t>(index)];
  --m_count;
  for (int32_t i = index; i < m_count; ++i) m_list[static_cast<size_t>(i)] = m_list[static_cast<size_t>(i) + 1];
  if (!item.Empty()) Notify(item, TNotifyKind::Deleted);
}

int32_t TList2::IndexOf(const TMethod& item) const {
  for (int32_t i = 0; i < m_count; ++i)
    if (m_list[static_cast<size_t>(i)] == item) return i;
  return -1;
}

int32_t TList2::Remove(const TMethod& item) {
  int32_t i = IndexOf(item);
  if (i >= 0) Delete(i);
  return i;
}

void TList2::Clear() {
  // The count drops first because SetCapacity rejects a size below it.
  SetCount(0);
  SetCapacity(0);
}

TMethod TList2::Items(int32_t index) const {
  if (index < 0 || index >= m_count) Error("List index out of bounds (%d)", index);
  return m_list[static_cast<size_t>(index)];
}
