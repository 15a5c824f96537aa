// The real skyhost signed in to the local storage service, for the upload
// tests: uploads posted as the route takes them, and what the cache, the
// task list, the backup folder and the tray notices hold afterwards.
// Containers are opened with openssl and 7zz.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "download_fixture.h"

namespace upload_test {

namespace fs = std::filesystem;

inline const std::string kDocument = "Minutes of the harbour board.\n" + std::string(5000, 'm') + "\nend\n";

class StorageUpload : public StorageDownloadTest {
 protected:
  // The document's form text, a NUL, then its bytes.
  std::string Upload(const std::string& form, const std::string& document = kDocument) {
    std::string body = form;
    body += '\0';
    body += document;
    return rawhttp::Post(port_, "/twstorage/upload_file", body).body();
  }
  std::string TaskList() const { return doctest::ReadFile((cacheDir() / "tasklist.xml").string()); }
  // Waits until the service has seen a request for `path`.
  bool ServiceSaw(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : svc_->Requests()) {
        if (r.path == path) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The document a container holds: the payload decrypted by openssl, the
  // archive unpacked by 7zz.
  std::string OpenContainer(const std::string& container) {
    if (container.size() < 47) return "<no container>";
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(container[39 + i])) << (8 * i);
    std::string keyHex = kKeyText;
    for (size_t i = 0; i < keyHex.size(); i += 2) std::swap(keyHex[i], keyHex[i + 1]);
    const std::string base = (dir_ / "opened").string();
    fs::remove_all(base + ".out");
    doctest::WriteFile(base + ".enc", container.substr(47));
    auto r = doctest::RunTool(
        {"sh", "-c",
         "openssl enc -d -aes-256-ecb -nopad -K \"$1\" -in \"$0.enc\" -out \"$0.pad\" && head -c \"$2\" \"$0.pad\" > "
         "\"$0.7z\" && 7zz x -y -bd -o\"$0.out\" \"$0.7z\" >/dev/null",
         base, keyHex, std::to_string(n)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string out;
    for (const auto& e : fs::directory_iterator(base + ".out")) out += e.path().filename().string() + ":" + doctest::ReadFile(e.path().string());
    return out;
  }
  std::vector<fakes::RecordedRequest> StorageRequests() {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : svc_->Requests()) {
      if (r.path.rfind("/__", 0) != 0 && r.path.find("maxSpeed") == std::string::npos &&
          r.path.find("index.php") == std::string::npos && r.path.find("infos.ads") == std::string::npos &&
          r.path.find("auth/login") == std::string::npos)
        out.push_back(r);
    }
    return out;
  }
  std::string Notice() { return rawhttp::Post(port_, "/netdisktray/popmessage", "").body(); }
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "appdata" / "Tarnwell" / "suite6" / "backup", ec))
      out.push_back(e.path());
    return out;
  }
};

}  // namespace upload_test
