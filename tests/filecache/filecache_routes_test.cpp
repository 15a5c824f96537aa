// The /filecache/ routes, called through the handlers the add-in registers.
#include "filecache_fixture.h"
#include "tests/support/fake_operator.h"

namespace filecache_test {
namespace {

constexpr char kDefaultHeader[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

class FileCacheRoutesTest : public FileCacheTest {
 protected:
  void SetUp() override {
    FileCacheTest::SetUp();
    auto* frame = new FakeFrame;
    frame->AddRef();
    m_frame.Attach(frame);
    m_frame->m_root = m_base.wstring();
    ASSERT_EQ(m_module->Init(m_frame, nullptr), S_OK);
    ASSERT_EQ(m_frame->m_routes.size(), 2u);
  }

  // Calls the route registered under `uri` and answers what it wrote.
  std::string Call(const std::string& uri) {
    for (const FakeFrame::Route& route : m_frame->m_routes) {
      if (route.uri != uri) continue;
      FakeWebSvrOperator op(nullptr, "");
      route.handler(&op, route.context);
      EXPECT_EQ(op.header, kDefaultHeader);
      EXPECT_EQ(op.writes, 1);
      EXPECT_TRUE(op.ended);
      return op.data;
    }
    ADD_FAILURE() << "no route " << uri;
    return {};
  }

  CComPtr<FakeFrame> m_frame;
};

TEST_F(FileCacheRoutesTest, ListEmptyAndFilled) {
  EXPECT_EQ(Call("/filecache/_get_filecachelist"), "code=ok&listcount=0&cachesizeused=0");

  MakeFile(L"a", 5);
  MakeFile(L"b", 7);
  ASSERT_EQ(m_cache->Add(L"a", L"u1", L"t1"), S_OK);
  ASSERT_EQ(m_cache->Add(L"b", L"\u5f20\u4e09", L"2024-05-01 10:00&x=y"), S_OK);
  // Texts go out as UTF-8, unescaped, most recently used first.
  EXPECT_EQ(Call("/filecache/_get_filecachelist"),
            "code=ok&listcount=2&cachesizeused=12"
            "&filename0=b&username0=\xE5\xBC\xA0\xE4\xB8\x89&lastmodified0=2024-05-01 10:00&x=y&size0=7"
            "&filename1=a&username1=u1&lastmodified1=t1&size1=5");
}

// A file over the default budget (sparse, so the test stays small) is kept
// by its own Add; sizes and the byte count are unsigned.
TEST_F(FileCacheRoutesTest, FileLargerThanTheBudgetIsKeptAndListedUnsigned) {
  MakeFile(L"small", 3);
  ASSERT_EQ(m_cache->Add(L"small", L"u", L"t"), S_OK);
  WriteBytes(CachedPath(L"big"), "");
  std::filesystem::resize_file(CachedPath(L"big"), 3221225472u);  // 3 GiB
  ASSERT_EQ(m_cache->Add(L"big", L"u", L"t"), S_OK);
  EXPECT_TRUE(HasFile(L"big"));
  EXPECT_FALSE(HasFile(L"small"));
  EXPECT_EQ(Call("/filecache/_get_filecachelist"),
            "code=ok&listcount=1&cachesizeused=3221225472&filename0=big&username0=u&lastmodified0=t"
            "&size0=3221225472");
}

TEST_F(FileCacheRoutesTest, ClearDeletesFilesAndSaves) {
  MakeFile(L"a", 5);
  ASSERT_EQ(m_cache->Add(L"a", L"u", L"t"), S_OK);
  EXPECT_EQ(Call("/filecache/_clear"), "code=ok");
  EXPECT_FALSE(HasFile(L"a"));
  EXPECT_EQ(fs::file_size(IndexPath()), 0u);
  EXPECT_EQ(Call("/filecache/_get_filecachelist"), "code=ok&listcount=0&cachesizeused=0");
}

}  // namespace
}  // namespace filecache_test
