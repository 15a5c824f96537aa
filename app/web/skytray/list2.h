// A growable list of event-handler references (routine, object), as the
// timer registry and the event multicast keep them. Two references are
// equal only when both halves are; an item is empty when both are null.
// Growth: +capacity/4 above 64, +16 above 8, else +4; at most 0x3FFFFFF
// items. Out-of-range operations raise EListError and change nothing.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "app/web/skytray/tray_types.h"

class EListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TList2 : public TObject {
 public:
  enum class TNotifyKind { Added, Deleted };
  static constexpr int32_t kMaxListSize = 0x3FFFFFF;

  ~TList2() override { Clear(); }

  int32_t Add(const TMethod& item);
  void Delete(int32_t index);
  int32_t IndexOf(const TMethod& item) const;
  int32_t Remove(const TMethod& item);
  virtual void Clear();
  TMethod Items(int32_t index) const;

  int32_t Count() const { return m_count; }
  void SetCount(int32_t n);
  int32_t Capacity() const { return m_capacity; }
  void SetCapacity(int32_t n);

 protected:
  virtual void Grow();
  // Called after a non-empty item was added or deleted.
  virtual void Notify(const TMethod& item, TNotifyKind kind) {}
  [[noreturn]] static void Error(const char* format, int32_t value);

 private:
  std::vector<TMethod> m_list;  // m_capacity items
  int32_t m_count = 0;
  int32_t m_capacity = 0;
};
