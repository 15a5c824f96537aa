/*
 * Checks the BSTR functions and the CComBSTR holder that owns such a string. A BSTR carries its
 * own length beside the terminator, and null is a different value from an empty string. Raw
 * strings must be freed by whoever holds them, while holders free their own and pass ownership on
 * through moves, Detach and Attach.
 */
#include "platform/bstr.h"

#include <gtest/gtest.h>

#include <cwchar>

TEST(Bstr, NullAndEmptyStayApart) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  BSTR empty = SysAllocString(L"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], L'\0');
  SysFreeString(empty);
  SysFreeString(nullptr);

  CComBSTR holder;
  EXPECT_TRUE(holder.IsNull());
  EXPECT_EQ(holder.Copy(), nullptr);
  CComBSTR copyOfNull(holder);
  EXPECT_TRUE(copyOfNull.IsNull());
  CComBSTR emptyHolder(std::wstring_view(L""));
  EXPECT_FALSE(emptyHolder.IsNull());
  CComBSTR copyOfEmpty(emptyHolder);
  EXPECT_FALSE(copyOfEmpty.IsNull());
  EXPECT_EQ(copyOfEmpty.str(), L"");
}

TEST(Bstr, LengthCountsEmbeddedNulsAndTerminates) {
  BSTR s = SysAllocStringLen(L"ab\0cd", 5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(std::wcslen(s), 2u);
  EXPECT_EQ(s[5], L'\0');
  SysFreeString(s);

  BSTR zeros = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(SysStringLen(zeros), 3u);
  // The loop runs to 3 inclusive to cover the terminator after the three zeroed characters.
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(zeros[i], L'\0');
  SysFreeString(zeros);

  BSTR prefix = SysAllocStringLen(L"hello", 2);
  EXPECT_EQ(std::wstring(prefix), L"he");
  SysFreeString(prefix);

  // Multiplied by the size of wchar_t, this count overflows size_t. The result must be null, not a
  // block that is too small.
  EXPECT_EQ(SysAllocStringLen(L"", static_cast<size_t>(-1) / 2), nullptr);  // cannot be allocated
}

TEST(Bstr, HolderOwnsItsValue) {
  CComBSTR a(L"\U0001D11E text");
  CComBSTR b(a);
  EXPECT_NE(b.m_str, a.m_str);
  EXPECT_EQ(b.str(), L"\U0001D11E text");
  CComBSTR c(std::move(a));
  EXPECT_TRUE(a.IsNull());
  // With a 32-bit wchar_t the clef is one unit, so 1 + 5 for " text" makes 6.
  EXPECT_EQ(c.Length(), 6u);

  // `&` releases the old value before it becomes an out-parameter.
  BSTR* out = &b;
  EXPECT_EQ(*out, nullptr);
  *out = SysAllocString(L"filled");
  EXPECT_EQ(b.str(), L"filled");

  // After Detach nothing but raw owns the string, until Attach hands it back to the holder.
  BSTR raw = c.Detach();
  EXPECT_TRUE(c.IsNull());
  c.Attach(raw);
  EXPECT_EQ(c.str(), L"\U0001D11E text");
  c = b;
  EXPECT_EQ(c.str(), L"filled");
}
