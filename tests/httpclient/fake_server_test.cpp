// The C++ side of the fake server: start, script, and read records back,
// with plain libcurl as the client.
#include "tests/fakes/fake_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// libcurl write callback. Returning any count other than size * n would make curl abort the
// transfer with a write error. The explicit length keeps zero bytes in the body, which the "/bin"
// reply contains.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Holds what one transfer gave. When no response arrives, code tells why, and status stays 0.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Runs one blocking request on a handle of its own: a GET, or a multipart POST when mime is given.
// The caller keeps ownership of mime and frees it after the call.
Reply Fetch(const std::string& url, const std::string& ca = {}, curl_mime* mime = nullptr,
            const char* cookie = nullptr) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  // Proxy variables in the environment would otherwise be able to divert loopback requests away
  // from the fake server.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  if (mime) curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  if (cookie) curl_easy_setopt(h, CURLOPT_COOKIE, cookie);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(h);
  return r;
}

TEST(FakeServerTest, ScriptsRoutesAndRecordsRequests) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::WithRoutes(R"({"/start": {"status": 203, "body": "from table"}})"));
  ASSERT_TRUE(server.ok()) << server.error();

  // The length 3 is needed because the data starts with a zero byte: built from the bare literal,
  // the string would be empty.
  ASSERT_TRUE(server.Route("/bin", "{\"body_b64\": \"" + fakes::Base64Encode(std::string("\0\x01\xff", 3)) + "\"}"));
  ASSERT_TRUE(server.Route("/text", "{\"body\": " + fakes::JsonQuote("quote \" and \xe4\xb8\xad") + "}"));

  Reply r = Fetch(server.Url("/start?a=1&a=2&b=%20x"), {}, nullptr, "sid=42; other=y");
  EXPECT_EQ(r.status, 203);
  EXPECT_EQ(r.body, "from table");
  EXPECT_EQ(Fetch(server.Url("/bin")).body, std::string("\0\x01\xff", 3));
  EXPECT_EQ(Fetch(server.Url("/text")).body, "quote \" and \xe4\xb8\xad");
  EXPECT_EQ(Fetch(server.Url("/none")).status, 404);

  CURL* h = curl_easy_init();
  curl_mime* mime = curl_mime_init(h);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "field");
  curl_mime_data(part, "value \xc3\xbc", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "blob");
  std::string blob = fakes::PatternBytes(5000);
  // curl copies the bytes here, so blob stays free for the comparison with the recorded part.
  curl_mime_data(part, blob.data(), blob.size());
  curl_mime_filename(part, "blob.bin");
  curl_mime_type(part, "application/octet-stream");
  Fetch(server.Url("/bin"), {}, mime);
  curl_mime_free(mime);
  curl_easy_cleanup(h);

  // Requests are recorded in the order sent: 0 is "/start", 1 "/bin", 2 "/text", 3 the unrouted
  // "/none" and 4 the multipart POST. Adding a Fetch above shifts these indexes.
  auto reqs = server.Requests(5);
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].path, "/start");
  EXPECT_EQ(reqs[0].route, "/start");
  EXPECT_EQ(reqs[0].args["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(reqs[0].Arg("b"), " x");
  EXPECT_EQ(reqs[0].Cookie("sid"), "42");
  EXPECT_EQ(reqs[0].Header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(reqs[3].route.empty());
  EXPECT_EQ(reqs[4].method, "POST");
  ASSERT_EQ(reqs[4].parts.size(), 2u);
  EXPECT_EQ(reqs[4].Part("field")->data, "value \xc3\xbc");
  EXPECT_EQ(reqs[4].Part("blob")->filename, "blob.bin");
  EXPECT_EQ(reqs[4].Part("blob")->contentType, "application/octet-stream");
  EXPECT_EQ(reqs[4].Part("blob")->data, blob);

  // Reset drops the records and also the route given at construction. The records are checked
  // first, since the 404 fetch would be recorded too.
  ASSERT_TRUE(server.Reset());
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(Fetch(server.Url("/start")).status, 404);
}

TEST(FakeServerTest, TlsWithTestCaAndBrokenCertificates) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::Tls());
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_FALSE(server.caFile().empty());
  ASSERT_TRUE(server.Route("/s", R"({"body": "secure"})"));
  EXPECT_EQ(server.Url("/s").rfind("https://", 0), 0u);
  Reply ok = Fetch(server.Url("/s"), server.caFile());
  EXPECT_EQ(ok.code, CURLE_OK);
  EXPECT_EQ(ok.body, "secure");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(server.Requests()[0].tls);

  // These servers start normally; the fault shows only when the client checks the certificate.
  for (const char* mode : {"wrong_host", "untrusted"}) {
    fakes::FakeHttpServer bad(fakes::FakeServerOptions::Tls(mode));
    ASSERT_TRUE(bad.ok()) << bad.error();
    Reply r = Fetch(bad.Url("/"), bad.caFile());
    // Newer libcurl gives both names one value, while older releases had two separate codes.
    EXPECT_TRUE(r.code == CURLE_PEER_FAILED_VERIFICATION || r.code == CURLE_SSL_CACERT) << mode << " " << r.code;
  }
}

// Nothing listens on the port, so the connection is refused at once instead of running into the
// timeout.
TEST(FakeServerTest, UnusedPortRefusesConnections) {
  int port = fakes::UnusedLoopbackPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(port) + "/").code, CURLE_COULDNT_CONNECT);
}

}  // namespace
