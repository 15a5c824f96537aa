// A real skyhost for tray tests: private user, appdata and runtime folders
// and a private port; "-alone" so it runs until the test ends it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/raw_http.h"

namespace trayfakes {

class SkyhostChild {
 public:
  explicit SkyhostChild(const std::string& tag) {
    namespace fs = std::filesystem;
    dir = fs::temp_directory_path() / ("sh_tray_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "user" / "root");
    fs::create_directories(dir / "appdata");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    port = rawhttp::FreePort();
  }
  ~SkyhostChild() {
    child.reset();
    std::filesystem::remove_all(dir);
  }
  std::map<std::string, std::string> Env() const {
    return {{"SKYHARBOR_USER_DIR", (dir / "user").string()},
            {"SKYHARBOR_APPDATA_DIR", (dir / "appdata").string()},
            {"SKYHARBOR_RUNTIME_DIR", (dir / "run").string()},
            {"SKYHARBOR_PORT", std::to_string(port)},
            {"SKYHARBOR_PORT_RETRY_MS", "100"}};
  }
  // Starts it and waits until it serves (false after 10 s).
  bool Start() {
    child = std::make_unique<testproc::Child>(
        std::vector<std::string>{std::string(SKYHARBOR_BIN_DIR) + "/skyhost", "-alone"}, Env());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (rawhttp::Get(port, "/no-such-file").status() == 404) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }
  void Kill() { child.reset(); }

  std::filesystem::path dir;
  int port = 0;
  std::unique_ptr<testproc::Child> child;
};

}  // namespace trayfakes
