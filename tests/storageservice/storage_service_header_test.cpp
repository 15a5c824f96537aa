// The C++ side of the local storage service: start it, give it state, talk
// to it over TLS with plain libcurl, read records and reports back.
#include "tests/fakes/storage_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Runs one local storage service through a fixed sequence: a request without a session, a login, a
// request with one, then an overridden answer. Api makes a fresh curl handle for each call and
// Collect gathers the reply body, so only the cookie jar file links the calls. The order matters,
// because the final checks index the service's request log by position.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// One API request the way skyhost sends it; `jar` keeps the session cookie.
Reply Api(const fakes::LocalStorageService& svc, const std::string& action, const std::string& fields,
          const std::string& ku, const std::string& jar) {
  Reply r;
  CURL* h = curl_easy_init();
  const std::string url = svc.ApiUrl() + "/zh-cn/i/2.0/" + action + "?ku=" + ku;
  // With fields "id=7" the body is "id=7&company=tarnwell"; with empty fields there is no leading
  // "&".
  const std::string body = fields + (fields.empty() ? "" : "&") + "company=tarnwell";
  curl_slist* headers = curl_slist_append(nullptr, "Client-Key:pc-0a7f3e51c4b896d2e07a1f5c3b9d4e86");
  headers = curl_slist_append(headers, "User-Agent:NRV");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying, so body must outlive curl_easy_perform. Setting it
  // also makes the request a POST.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  // Bypasses any proxy named in the environment, which could not reach this loopback service.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_CAINFO, svc.caFile().c_str());
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, jar.c_str());
  curl_easy_setopt(h, CURLOPT_COOKIEJAR, jar.c_str());
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  // Cleanup is what writes the cookie jar, so it must run before the next Api call reads that
  // file.
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  return r;
}

TEST(StorageServiceHeaderTest, SessionFilesOverridesAndRecords) {
  fakes::StorageServiceOptions o;
  o.clientKey = "0a7f3e51c4b896d2e07a1f5c3b9d4e86";
  o.users = {"alice:pw"};
  fakes::LocalStorageService svc(o);
  ASSERT_TRUE(svc.ok()) << svc.error();
  // rfind with position 0 can match only at the start, making this a prefix test.
  ASSERT_EQ(svc.ApiUrl().rfind("https://127.0.0.1:", 0), 0u);
  const std::string jar = svc.peer().ReadyField("ca") + ".cookies";

  const std::string id = svc.AddFile("alice", "plan.doc", "document bytes");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(svc.FileBytes(id), "document bytes");
  EXPECT_EQ(svc.File(id)["md5"].str(), "da0477df48c44c5e1ffc90621a55ea6b");  // md5sum of the bytes

  Reply r = Api(svc, "files/get/", "id=" + id, "alice", jar);
  EXPECT_NE(r.body.find("<Result>NOTLOGIN</Result>"), std::string::npos) << r.body;
  r = Api(svc, "auth/login/", "username=alice&password=pw", "alice", jar);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_NE(r.body.find("<Result>OK</Result>"), std::string::npos) << r.body;
  r = Api(svc, "files/get/", "id=" + id, "alice", jar);
  EXPECT_NE(r.body.find("<Download>" + svc.DataUrl() + "/m1/dl/" + id + "</Download>"), std::string::npos)
      << r.body;

  ASSERT_TRUE(svc.Override("/zh-cn/i/2.0/files/get/", R"({"result": "NOTFOUND"})"));
  r = Api(svc, "files/get/", "id=" + id, "alice", jar);
  EXPECT_EQ(r.body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Ro2dav><Result>NOTFOUND</Result></Ro2dav>");

  auto reqs = svc.Requests();
  // One entry per Api call: 0 the refused get, 1 the login, 2 the get after it, 3 the overridden
  // get.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[1].tls);
  EXPECT_EQ(reqs[1].Form("username"), "alice");
  EXPECT_FALSE(reqs[2].Cookie("sid").empty());
  EXPECT_EQ(svc.Sessions().size(), 1u);
}

}  // namespace
