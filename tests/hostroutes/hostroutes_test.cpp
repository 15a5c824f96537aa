// /skyharbor/httprequest and /skyharbor/report end to end: a fake request
// operator on our side, the scriptable fake HTTP server as the remote peer.
#include "hostroutes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/web/reportcodec/codec_constants.h"
#include "app/web/reportcodec/encrypt_c64_codec.h"
#include "skyhaven/md5.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/fake_operator.h"

namespace {

const std::string kDefaultHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
// The fixture puts this word into the environment for the route, and DecodeReport hashes the same
// word to read the result, so both sides must share it.
constexpr char kKeyWord[] = "route-test-key";

// A form body; values are %-encoded so that "&", "=", "%" and "+" survive.
std::string Form(std::initializer_list<std::pair<std::string, std::string>> vars) {
  std::string body;
  for (const auto& [name, value] : vars) {
    if (!body.empty()) body += '&';
    body += name + '=';
    // The byte is taken as unsigned so that 0xE5 prints as %E5. As a negative char it would be
    // widened to FFFFFFE5 and cut off by the four-byte buffer, which holds just the percent sign,
    // two digits and the NUL.
    for (unsigned char c : value) {
      if (c == '&' || c == '=' || c == '%' || c == '+' || c < 0x20 || c > 0x7E) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        body += hex;
      } else {
        body += static_cast<char>(c);
      }
    }
  }
  return body;
}

// Holds copies of what the handler wrote, because the fake operator exists only during Call.
struct Reply {
  HRESULT hr;
  std::string header;
  std::string data;
  bool ended;
};

Reply Call(WebSvrHandler handler, const std::string& body) {
  FakeWebSvrOperator op(nullptr, body);
  const HRESULT hr = handler(&op, nullptr);
  return {hr, op.header, op.data, op.ended};
}

// The plain text inside a report text, without the zero padding.
std::string DecodeReport(const std::string& text) {
  // The key is the raw 16-byte MD5 of the key word, not its hexadecimal text.
  uint8_t key[16];
  MD5Raw(kKeyWord, std::strlen(kKeyWord), key);
  ByteSeq plain;
  // Failure gives a text that equals no expected value, so a broken report shows up readably in
  // the comparison.
  if (!EncryptC64Codec::Decode(text.data(), static_cast<unsigned>(text.size()), key, c64::kCheckFlag, &plain)) {
    return "<undecodable>";
  }
  // The search for the first zero is bounded by the size, since a text that fills the buffer has
  // no zero behind it.
  return std::string(reinterpret_cast<const char*>(plain.data()), strnlen(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

// Every test gets its own server, so recorded requests and routes do not leak from one test to the
// next. The key word is set once, before the first test runs.
class HostRoutes : public testing::Test {
 protected:
  static void SetUpTestSuite() { setenv(c64::kKeyWordEnv, kKeyWord, 1); }
  void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }
  fakes::FakeHttpServer server;
};

// A 404 from the remote is still a successful forward: the result is S_OK and the status, headers
// and body go through. Content-Length and Connection are left out, as they describe the remote's
// connection and not our answer.
TEST_F(HostRoutes, HttpRequestForwardsStatusHeadersAndBodyOf404) {
  server.Route("/missing", R"({"status": 404, "body": "not here", "headers": {"X-Test": "1"}})");
  const Reply r = Call(OnHttpRequest, Form({{"url", server.Url("/missing")}}));
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.header.rfind("HTTP/1.", 0), 0u) << r.header;
  EXPECT_NE(r.header.find(" 404 "), std::string::npos) << r.header;
  EXPECT_NE(r.header.find("\r\nX-Test: 1\r\n"), std::string::npos) << r.header;
  EXPECT_EQ(r.header.find("Content-Length"), std::string::npos) << r.header;
  EXPECT_EQ(r.header.find("Connection"), std::string::npos) << r.header;
  EXPECT_EQ(r.header.substr(r.header.size() - 4), "\r\n\r\n");
  EXPECT_EQ(r.data, "not here");
  auto reqs = server.Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
}

// Whatever goes wrong, the caller gets the default header and a short code text; the handler's
// result tells a missing url (S_FALSE) from a timeout (2).
TEST_F(HostRoutes, HttpRequestFailuresAnswerDefaultHeaderAndCode) {
  server.Route("/stall", R"({"action": "stall"})");
  server.Route("/half", R"({"body_size": 1000, "stall_after": 10})");

  Reply r = Call(OnHttpRequest, Form({{"method", "POST"}}));
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.header, kDefaultHeader);
  EXPECT_EQ(r.data, "code=error");
  EXPECT_TRUE(r.ended);

  r = Call(OnHttpRequest, Form({{"url", "file:///etc/hostname"}}));
  EXPECT_EQ(r.header, kDefaultHeader);
  EXPECT_EQ(r.data, "code=error");

  const auto start = std::chrono::steady_clock::now();
  r = Call(OnHttpRequest, Form({{"url", server.Url("/stall")}, {"timeout", "1"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));  // not the default 10 s
  EXPECT_EQ(r.hr, 2);
  EXPECT_EQ(r.header, kDefaultHeader);
  EXPECT_EQ(r.data, "code=timeout");

  // The remote's "200 OK" block arrived before the stall: it must not
  // stand in front of our failure text.
  r = Call(OnHttpRequest, Form({{"url", server.Url("/half")}, {"timeout", "1"}}));
  EXPECT_EQ(r.header, kDefaultHeader);
  EXPECT_EQ(r.data, "code=timeout");
  server.Release();
  EXPECT_EQ(server.Requests().size(), 2u);  // the missing url and the file address sent nothing
}

TEST_F(HostRoutes, HttpRequestMethodsBodiesAndHeaders) {
  server.Route("/echo", R"({"action": "echo"})");
  const std::string url = server.Url("/echo");
  // "POST" in capitals posts even with an empty body, while "post" turns into a POST only when
  // there is a postfield; without one it is sent as GET. The first case also shows that the form
  // is decoded just once: "%2B" reaches the server unchanged.
  const struct {
    std::initializer_list<std::pair<std::string, std::string>> vars;
    const char* method;
    const char* body;
  } cases[] = {
      {{{"url", url}, {"method", "POST"}, {"postfield", "a=1&b=x%2B"}}, "POST", "a=1&b=x%2B"},
      {{{"url", url}, {"method", "POST"}}, "POST", ""},
      {{{"url", url}, {"method", "post"}, {"postfield", "q=1"}}, "POST", "q=1"},
      {{{"url", url}, {"method", "post"}}, "GET", ""},
      {{{"url", url}}, "GET", ""},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    const Reply r = Call(OnHttpRequest, Form(c.vars));
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.data, c.body);  // echoed back
    auto reqs = server.Requests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].body, c.body);
  }

  server.ClearRequests();
  // Inside the header variable "&" separates the fields and ":" the name from the value. Form
  // encodes the "&", otherwise the second field would be taken for another form variable.
  Call(OnHttpRequest, Form({{"url", url}, {"header", "X-One:1&X-Two:two words"}}));
  auto reqs = server.Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-One"), "1");
  EXPECT_EQ(reqs[0].Header("X-Two"), "two words");
}

// The remote sends five bytes, but the body is passed on as a NUL-terminated text, so only the two
// before the NUL arrive. Binary content does not survive this route.
TEST_F(HostRoutes, HttpRequestBodyEndsAtFirstNul) {
  server.Route("/nul", R"({"body_b64": "YWIAY2Q="})");  // "ab\0cd"
  const Reply r = Call(OnHttpRequest, Form({{"url", server.Url("/nul")}}));
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.data, "ab");
}

TEST_F(HostRoutes, ReportEncodesPairsAndForwardsTheBody) {
  server.Route("/stat", R"({"body": "thanks"})");
  // Pairs are sorted by key, a name without "=" gets an empty value, and a trailing "&" adds no
  // pair. "%41" stays as it is, so values are not decoded a second time.
  const struct {
    const char* simple;
    const char* plain;
  } cases[] = {{"b=2&a=1", "a=1&b=2"}, {"x", "x="}, {"k=v&", "k=v"}, {"n=%41", "n=%41"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.simple);
    server.ClearRequests();
    const Reply r = Call(OnReport, Form({{"simple", c.simple}, {"url", server.Url("/stat?d=")}}));
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.header, kDefaultHeader);
    EXPECT_EQ(r.data, "thanks");
    EXPECT_TRUE(r.ended);
    auto reqs = server.Requests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // The report text is appended directly to the given url, which therefore has to end where the
    // value belongs, here after "d=".
    const std::string text = reqs[0].target.substr(std::string("/stat?d=").size());
    // The plain texts are 2 to 7 characters long, yet each report has 26: the zero padding evens
    // out the length.
    EXPECT_EQ(text.size(), 26u);
    EXPECT_EQ(DecodeReport(text), c.plain);
  }
}

TEST_F(HostRoutes, ReportFailuresSendNothing) {
  server.Route("/stat", R"({"body": "thanks"})");
  server.Route("/stall", R"({"action": "stall"})");
  const std::string url = server.Url("/stat?d=");
  // Bad pairs give E_FAIL and a missing variable S_FALSE, but the answer text is the same for
  // both. In "a=1=2" the value "1=2" contains a separator, which cannot be encoded unambiguously.
  const struct {
    std::initializer_list<std::pair<std::string, std::string>> vars;
    HRESULT hr;
  } cases[] = {
      {{{"simple", "a&b=1"}, {"url", url}}, E_FAIL},  // key "a&b": the serializer refuses it
      {{{"simple", "a=1=2"}, {"url", url}}, E_FAIL},
      {{{"url", url}}, S_FALSE},
      {{{"simple", "a=1"}}, S_FALSE},
  };
  for (const auto& c : cases) {
    const Reply r = Call(OnReport, Form(c.vars));
    EXPECT_EQ(r.hr, c.hr);
    EXPECT_EQ(r.header, kDefaultHeader);
    EXPECT_EQ(r.data, "code=error");
    EXPECT_TRUE(r.ended);
  }
  // Counted before the timeout case below, which does send a request.
  EXPECT_EQ(server.Requests().size(), 0u);

  const Reply r = Call(OnReport, Form({{"simple", "a=1"}, {"url", server.Url("/stall?d=")}, {"timeout", "1"}}));
  EXPECT_EQ(r.hr, 2);
  EXPECT_EQ(r.data, "code=timeout");
  server.Release();
}

TEST(HostRouteHelpers, ParseTimeout) {
  // Text without a leading number, zero and negative values give the default; larger values are
  // capped at 300, even when the number would overflow an int. Leading blanks and trailing letters
  // are tolerated, so "12abc" is 12.
  const struct {
    const wchar_t* text;
    int seconds;
  } cases[] = {{nullptr, 10}, {L"", 10}, {L"abc", 10}, {L"0", 10}, {L"-5", 10}, {L"1", 1},
               {L" 7", 7},    {L"12abc", 12}, {L"300", 300}, {L"301", 300}, {L"99999999999999", 300}};
  for (const auto& c : cases) EXPECT_EQ(hostroutes::ParseTimeout(c.text, 10), c.seconds) << (c.text ? c.text : L"null");
  // The fallback is the caller's argument and not a fixed 10.
  EXPECT_EQ(hostroutes::ParseTimeout(L"0", 3), 3);
}

TEST(HostRouteHelpers, ForwardedHeaderDropsFramingLines) {
  // Names are compared without case and as a whole, so "CONNECTION" goes and "X-Content-Length"
  // stays. The folded line continues the dropped Connection header and must go with it, or it
  // would attach itself to X-Keep. Status lines and the blank line ending each block are kept.
  const std::string block =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\n"
      "Transfer-Encoding: chunked\r\n"
      "content-length: 5\r\n"
      "X-Keep: a\r\n"
      "CONNECTION: keep-alive\r\n"
      "  folded, still Connection\r\n"
      "Set-Cookie: s=1\r\n"
      "X-Content-Length: 9\r\n"
      "\r\n";
  EXPECT_EQ(hostroutes::ForwardedHeader(block),
            "HTTP/1.1 100 Continue\r\n\r\n"
            "HTTP/1.1 200 OK\r\n"
            "X-Keep: a\r\n"
            "Set-Cookie: s=1\r\n"
            "X-Content-Length: 9\r\n"
            "\r\n");
}

TEST(HostRouteHelpers, SplitReportPairs) {
  using P = std::vector<std::pair<std::wstring, std::wstring>>;
  // A name runs up to the next "=" and a value up to the next "&". That is why "a&b=1" is one pair
  // with the name "a&b", and "a=1=2" keeps "1=2" as its value. Empty names and values are kept,
  // and rejecting them is left to later steps.
  EXPECT_EQ(hostroutes::SplitReportPairs(L"a=1&b=2"), (P{{L"a", L"1"}, {L"b", L"2"}}));
  EXPECT_EQ(hostroutes::SplitReportPairs(L"a&b=1"), (P{{L"a&b", L"1"}}));
  EXPECT_EQ(hostroutes::SplitReportPairs(L"x"), (P{{L"x", L""}}));
  EXPECT_EQ(hostroutes::SplitReportPairs(L"a=1&x"), (P{{L"a", L"1"}, {L"x", L""}}));
  EXPECT_EQ(hostroutes::SplitReportPairs(L"a=1=2"), (P{{L"a", L"1=2"}}));
  EXPECT_EQ(hostroutes::SplitReportPairs(L"a=&=b"), (P{{L"a", L""}, {L"", L"b"}}));
  EXPECT_EQ(hostroutes::SplitReportPairs(L""), P{});
}

}  // namespace
