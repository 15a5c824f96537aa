// The real skyhost signed in to the local storage service, for the storage
// benchmarks: private folders and port, no speed limits, a PUBLIC login
// with a document key, and the small helpers the benchmarks share (timing,
// shell commands, skyhost's peak memory, generated documents).
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.h"
#include "fakes/storage_service.h"
#include "support/port_range.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace storage_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKeyText = "0123456789abcdef0123456789abcdeffedcba9876543210fedcba9876543210";
constexpr const char* kUser = "bench";

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline int Shell(const std::string& command) { return std::system(command.c_str()); }

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The document key as openssl takes it: the login's key text has each
// digit pair low digit first.
inline std::string OpensslKeyHex() {
  std::string keyHex;
  for (size_t i = 0; i < 64; i += 2) keyHex += std::string{kKeyText[i + 1], kKeyText[i]};
  return keyHex;
}

// Peak resident memory of a process in MiB (VmHWM).
inline double PeakMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// CPU seconds (user + system) that process `pid` has used so far.
inline double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the children this process has waited for.
inline double ChildrenCpuSeconds() {
  rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Resets the peak so that each measurement shows its own.
inline void ResetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Compressible text of `bytes` bytes (words from a small list).
inline std::string MakeText(size_t bytes) {
  static const char* words[] = {"harbour ", "berth ", "document ", "plan ", "cache ", "tide\n", "crane ", "quay "};
  std::mt19937 rng(7);
  std::string text;
  text.reserve(bytes + 16);
  while (text.size() < bytes) text += words[rng() % 8];
  text.resize(bytes);
  return text;
}

// Bytes that no compressor can shrink.
inline std::string MakeRandom(size_t bytes) {
  std::mt19937_64 rng(11);
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    const uint64_t v = rng();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, data.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return data;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string Field(const std::string& reply, const std::string& name) {
  const size_t p = reply.find(name + "=");
  if (p == std::string::npos) return {};
  const size_t from = p + name.size() + 1;
  return reply.substr(from, reply.find('&', from) - from);
}

struct BenchHost {
  fs::path dir;
  std::unique_ptr<fakes::LocalStorageService> svc;
  std::unique_ptr<testproc::Child> host;
  int port = 0;

  std::string Call(const std::string& route, const std::string& form = "") {
    return rawhttp::Send(port,
                         "POST /twstorage/" + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form,
                         600000)
        .body();
  }

  // Polls a task until it is no longer "progress"; answers its state.
  std::string WaitTask(const std::string& task) {
    std::string state;
    for (;;) {
      state = Call("get_taskstate", "taskid=" + task);
      if (state.compare(0, 13, "code=progress") != 0) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The service's data folder (its stored bytes in blobs/<file id>).
  fs::path ServiceRoot() const { return dir / "service"; }

  // `tag` names the private folder; the service's two ports and skyhost's
  // come from `ports` when it is a range.
  bool Start(const std::string& tag, const PortRange& ports = {}) {
    dir = fs::temp_directory_path() / ("sh_" + tag + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "user" / "root");
    fs::create_directories(dir / "run");
    chmod((dir / "run").c_str(), 0700);
    fakes::StorageServiceOptions o;
    o.users = {std::string(kUser) + ":pw"};
    // A root of its own: a benchmark may put a stored file's bytes in place.
    o.extraArgs = {"--root", ServiceRoot().string()};
    if (ports.low != 0) {
      const int api = PortFrom(ports), data = PortFrom(ports);
      if (api == 0 || data == 0) return std::fprintf(stderr, "no free ports in the range\n"), false;
      o.extraArgs.insert(o.extraArgs.end(), {"--port", std::to_string(api), "--data-port", std::to_string(data)});
    }
    svc = std::make_unique<fakes::LocalStorageService>(o);
    if (!svc->ok()) return std::fprintf(stderr, "service: %s\n", svc->error().c_str()), false;
    svc->SetOptions(R"({"default_limits": {"maxspeedtotalsend": 0, "maxspeedsinglesend": 0,
                        "maxspeedtotalrecv": 0, "maxspeedsinglerecv": 0}})");
    port = PortFrom(ports);
    if (port == 0) return std::fprintf(stderr, "no free port in the range\n"), false;
    host = std::make_unique<testproc::Child>(
        std::vector<std::string>{std::string(SKYHARBOR_BIN_DIR) + "/skyhost", "-alone"},
        std::map<std::string, std::string>{{"SKYHARBOR_USER_DIR", (dir / "user").string()},
                                           {"SKYHARBOR_APPDATA_DIR", (dir / "appdata").string()},
                                           {"SKYHARBOR_RUNTIME_DIR", (dir / "run").string()},
                                           {"SKYHARBOR_PORT", std::to_string(port)},
                                           {"SKYHARBOR_MAX_BODY_MB", "1024"},
                                           {"SKYHARBOR_DEBUG_SERVER_ROOT", svc->ApiUrl()},
                                           {"SKYHARBOR_CA_BUNDLE", svc->caFile()},
                                           {"SKYHARBOR_SITE_HOST", svc->SiteHost()}});
    for (int i = 0; i < 400 && rawhttp::Get(port, "/no-such-file").status() != 404; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const std::string login =
        Call("login", std::string("username=") + kUser + "&password=pw&type=PUBLIC&filekey=" + kKeyText);
    if (login.find("<Result>OK</Result>") == std::string::npos) {
      return std::fprintf(stderr, "login failed: %s\n", login.c_str()), false;
    }
    return true;
  }

  ~BenchHost() {
    if (host) {
      rawhttp::Get(port, "/skyharbor/exit");
      host->WaitExit(std::chrono::seconds(30));
    }
    host.reset();
    svc.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace storage_bench
