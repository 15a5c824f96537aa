// The real skyhost with private folders, runtime folder and port, for the
// end-to-end tests of the storage add-in. Extra environment (the storage
// settings, the CA bundle) goes through `env_`; files under user/root can be
// written before Start().
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"
#include "support/process.h"
#include "support/raw_http.h"

class StorageHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("sh_stg_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "sysfs");
    chmod((dir_ / "run").c_str(), 0700);
    WriteConfig("LogLevel=9\n");
  }
  void TearDown() override {
    host_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path root() const { return dir_ / "user" / "root"; }
  std::filesystem::path cacheDir() const { return root() / "FileCache"; }
  // Replaces shcfg.ini with section Skyharbor holding `lines`.
  void WriteConfig(const std::string& lines) { std::ofstream(root() / "shcfg.ini") << "[Skyharbor]\n" << lines; }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {{"SKYHARBOR_USER_DIR", (dir_ / "user").string()},
                                              {"SKYHARBOR_APPDATA_DIR", (dir_ / "appdata").string()},
                                              {"SKYHARBOR_RUNTIME_DIR", (dir_ / "run").string()},
                                              {"SKYHARBOR_PORT", std::to_string(port_)},
                                              {"SKYHARBOR_PORT_RETRY_MS", "100"},
                                              // No drive, no adapter: a fixed hardware identity.
                                              {"SKYHARBOR_SYSFS_ROOT", (dir_ / "sysfs").string()},
                                              {"SKYHARBOR_REGISTRY_FILE", (dir_ / "registry.ini").string()}};
    for (const auto& [k, v] : env_) env[k] = v;
    return env;
  }

  // Starts skyhost -alone and waits until it serves.
  void Start() {
    port_ = rawhttp::FreePort();
    host_ = std::make_unique<testproc::Child>(
        std::vector<std::string>{std::string(SKYHARBOR_BIN_DIR) + "/skyhost", "-alone"}, Env());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (rawhttp::Get(port_, "/no-such-file", "").status() == 404) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    FAIL() << "skyhost did not start";
  }
  // Ends skyhost through its exit route and waits for it; a clean exit
  // also means no sanitizer report in a sanitizer build.
  void Stop() {
    if (!host_) return;
    rawhttp::Get(port_, "/skyharbor/exit");
    int code = -1;
    EXPECT_TRUE(host_->WaitExit(std::chrono::seconds(30), &code));
    EXPECT_EQ(code, 0);
    host_.reset();
  }

  // The reply body of a route, sent as a form POST.
  std::string Call(const std::string& route, const std::string& form = "") {
    return rawhttp::Post(port_, "/twstorage/" + route, form).body();
  }

  std::string LogText() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "user" / "log", ec)) {
      std::string bytes;
      ReadFileBytes(e.path().wstring(), &bytes);
      all += WideToUtf8(Utf16LEToWide(bytes));
    }
    return all;
  }

  // MD5 of the empty identity text: the hardware identity of the empty
  // sysfs tree that the tests point skyhost at.
  static constexpr const char* kEmptyHwid = "d41d8cd98f00b204e9800998ecf8427e";

  std::filesystem::path dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testproc::Child> host_;
};
