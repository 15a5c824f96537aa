// C++ side of the local storage service (tools/local_storage_service/).
//
//   fakes::StorageServiceOptions o;
//   o.clientKey = "0a7f...";  o.speedCheckWord = "...";  // what skyhost is given too
//   fakes::LocalStorageService svc(o);
//   ASSERT_TRUE(svc.ok()) << svc.error();
//   svc.AddUser("alice", "pw");
//   std::string id = svc.AddFile("alice", "plan.doc", bytes);
//   ... point skyhost at svc.ApiUrl(), svc.SiteHost(), svc.StatsHost(), svc.caFile() ...
//   auto reqs = svc.Requests();                    // every request, as the fake records them
//   svc.Override("/zh-cn/i/2.0/dir/", R"({"action": "stall"})");
//
// The service runs as a child process on the fake server's machinery; the
// state calls go to its control paths under "/__storage/". Header-only.
#pragma once

#include "tests/fakes/fake_server.h"

#include <string>
#include <vector>

namespace fakes {

struct StorageServiceOptions {
  // "on": the API port speaks HTTPS with the test CA; "off": plain HTTP;
  // "both": either on the same port (logins still need HTTPS).
  std::string tls = "on";
  std::string certMode = "good";
  std::string clientKey;       // expected Client-Key after "pc-"; empty: any
  std::string publicPassword;  // expected "publicpassword"; empty: any
  std::string speedCheckWord;  // check word of the speed-query token
  std::string reportKeyWord;   // key word to decode usage reports; empty: the default
  std::vector<std::string> users;  // "name:password" made at start
  std::vector<std::string> extraArgs;
  bool verbose = false;
};

class LocalStorageService {
 public:
  explicit LocalStorageService(const StorageServiceOptions& o = {}) : peer_(Options(o)) {}

  bool ok() const { return peer_.ok(); }
  const std::string& error() const { return peer_.error(); }
  // The API's server root ("https://127.0.0.1:PORT"), to which skyhost
  // appends "/zh-cn/i/2.0/...".
  std::string ApiUrl() const {
    return peer_.ReadyField("scheme") + "://127.0.0.1:" + std::to_string(peer_.port());
  }
  std::string DataUrl() const { return "http://127.0.0.1:" + peer_.ReadyField("data_port"); }
  // Host (with port) of the maker site's speed query and of the statistics endpoint.
  std::string SiteHost() const { return "127.0.0.1:" + peer_.ReadyField("data_port"); }
  std::string StatsHost() const { return SiteHost(); }
  const std::string& caFile() const { return peer_.caFile(); }
  int apiPort() const { return peer_.port(); }

  // The fake server underneath: records, overrides, stalls (see fake_server.h).
  FakeHttpServer& peer() { return peer_; }
  std::vector<RecordedRequest> Requests(size_t waitCount = 0, int timeoutMs = 5000) {
    return peer_.Requests(waitCount, timeoutMs);
  }
  // A scripted reply for one path in place of the service: any fake plan,
  // {"result": "WORD"} for another Result word, {"action": "service"} for
  // the service's own answer (in sequences).
  bool Override(std::string_view path, std::string_view plan) { return peer_.Route(path, plan); }
  bool ClearRequests() { return peer_.ClearRequests(); }
  bool Release() { return peer_.Release(); }

  // -- state ------------------------------------------------------------
  bool AddUser(const std::string& name, const std::string& password, long long quota = -1) {
    std::string body = "{\"name\":" + JsonQuote(name) + ",\"password\":" + JsonQuote(password);
    if (quota >= 0) body += ",\"quota\":" + std::to_string(quota);
    return Call("POST", "users", body + "}").first == 200;
  }
  // Speed limits the site hands this user (the four reply keys and values).
  bool SetUserLimits(const std::string& name, const std::string& limitsJson) {
    return Call("POST", "users", "{\"name\":" + JsonQuote(name) + ",\"limits\":" + limitsJson + "}").first == 200;
  }
  // Stores a file as if it had been uploaded; answers its id (empty on failure).
  std::string AddFile(const std::string& owner, const std::string& name, const std::string& bytes,
                      const std::string& parent = "0") {
    auto r = Call("POST", "files",
                  "{\"owner\":" + JsonQuote(owner) + ",\"name\":" + JsonQuote(name) + ",\"parent\":" +
                      JsonQuote(parent) + ",\"data_b64\":\"" + Base64Encode(bytes) + "\"}");
    return r.first == 200 ? JsonValue::Parse(r.second)["id"].str() : std::string();
  }
  std::string AddFolder(const std::string& owner, const std::string& name, const std::string& parent = "0") {
    auto r = Call("POST", "folders",
                  "{\"owner\":" + JsonQuote(owner) + ",\"name\":" + JsonQuote(name) + ",\"parent\":" +
                      JsonQuote(parent) + "}");
    return r.first == 200 ? JsonValue::Parse(r.second)["id"].str() : std::string();
  }
  // The file's record (id, owner, name, parent, modified, size, md5, ...).
  JsonValue File(const std::string& id) {
    auto r = Call("GET", "file?id=" + id);
    return r.first == 200 ? JsonValue::Parse(r.second) : JsonValue();
  }
  std::string FileBytes(const std::string& id) { return Base64Decode(File(id)["data_b64"].str()); }
  // Changes a file: {"modified": "...", "touch": true, "data_b64": "...",
  // "mirrors": n, "dead_mirrors": n}.
  bool ChangeFile(const std::string& id, const std::string& changesJson) {
    return Call("POST", "file?id=" + id, changesJson).first == 200;
  }
  // {"mirrors": n, "dead_mirrors": n, "upload_servers": n,
  //  "dead_upload_servers": n, "default_limits": {...}, "login_needs_tls": b}
  bool SetOptions(const std::string& json) { return Call("POST", "options", json).first == 200; }
  JsonValue Files() { return JsonValue::Parse(Call("GET", "files").second); }
  JsonValue Users() { return JsonValue::Parse(Call("GET", "users").second); }
  JsonValue Sessions() { return JsonValue::Parse(Call("GET", "sessions").second); }
  // Statistics reports received, each {"v", "d", "time", "fields"} with the
  // decoded key/value pairs (null when the text does not decode).
  JsonValue Reports(size_t waitCount = 0, int timeoutMs = 5000) {
    return JsonValue::Parse(
        Call("GET", "reports?wait=" + std::to_string(waitCount) + "&timeout_ms=" + std::to_string(timeoutMs))
            .second);
  }
  // Users, files, sessions, reports, overrides and records back to the start.
  bool Reset() { return Call("POST", "reset").first == 200; }

  std::pair<int, std::string> Call(const std::string& method, const std::string& command,
                                   std::string_view body = {}) {
    return peer_.ControlPath(method, "/__storage/" + command, body);
  }

 private:
  static FakeServerOptions Options(const StorageServiceOptions& o) {
    FakeServerOptions f;
    f.script = "tools/local_storage_service/storage_service.py";
    f.verbose = o.verbose;
    f.extraArgs = {"--tls", o.tls, "--cert-mode", o.certMode, "--client-key", o.clientKey,
                   "--public-password", o.publicPassword, "--speed-check-word", o.speedCheckWord};
    if (!o.reportKeyWord.empty()) {
      f.extraArgs.push_back("--report-key-word");
      f.extraArgs.push_back(o.reportKeyWord);
    }
    for (const auto& u : o.users) {
      f.extraArgs.push_back("--user");
      f.extraArgs.push_back(u);
    }
    f.extraArgs.insert(f.extraArgs.end(), o.extraArgs.begin(), o.extraArgs.end());
    return f;
  }

  FakeHttpServer peer_;
};

}  // namespace fakes
