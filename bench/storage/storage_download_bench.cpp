// Reading and downloading documents through the storage add-in of the real
// skyhost, each figure beside a reference measured in the same run:
//  1. /twstorage/get_file of 64 and 256 MiB documents (container -> 7z ->
//     bytes, all in memory) beside `openssl enc -d` followed by `7zz e -so`
//     on the same container, as a time ratio, with skyhost's peak memory;
//  2. a 256 MiB download through /twstorage/download_file (file cache off,
//     no speed limit) beside curl fetching the same file from the same
//     local storage service, as a throughput ratio.
// Documents are compressible text; the 7z archive is made by 7zz (-mx=1:
// packing is not what is measured) and the
// container by the independent reference (openssl + hashlib).
//
// Run: <build>/bin/storage_download_bench [--mib=64,256] [--download-mib=256]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/storage_service.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKeyText = "0123456789abcdef0123456789abcdeffedcba9876543210fedcba9876543210";
constexpr const char* kUser = "bench";

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Peak resident memory of a process in MiB (VmHWM).
double PeakMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Resets the peak so that each measurement shows its own.
void ResetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void WriteText(const std::string& path, size_t bytes) {
  static const char* words[] = {"harbour ", "berth ", "document ", "plan ", "cache ", "tide\n", "crane ", "quay "};
  std::mt19937 rng(7);
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  size_t done = 0;
  while (done < bytes) {
    chunk.clear();
    while (chunk.size() < (1 << 20)) chunk += words[rng() % 8];
    const size_t n = std::min(chunk.size(), bytes - done);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

std::string Field(const std::string& reply, const std::string& name) {
  const size_t p = reply.find(name + "=");
  if (p == std::string::npos) return {};
  const size_t from = p + name.size() + 1;
  return reply.substr(from, reply.find('&', from) - from);
}

struct Bench {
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

  bool Start() {
    dir = fs::temp_directory_path() / ("sh_storage_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "user" / "root");
    fs::create_directories(dir / "run");
    chmod((dir / "run").c_str(), 0700);
    fakes::StorageServiceOptions o;
    o.users = {std::string(kUser) + ":pw"};
    svc = std::make_unique<fakes::LocalStorageService>(o);
    if (!svc->ok()) return std::fprintf(stderr, "service: %s\n", svc->error().c_str()), false;
    svc->SetOptions(R"({"default_limits": {"maxspeedtotalsend": 0, "maxspeedsinglesend": 0,
                        "maxspeedtotalrecv": 0, "maxspeedsinglerecv": 0}})");
    port = rawhttp::FreePort();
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

  ~Bench() {
    if (host) {
      rawhttp::Get(port, "/skyharbor/exit");
      host->WaitExit(std::chrono::seconds(30));
    }
    host.reset();
    svc.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // get_file beside openssl + 7zz for one document size.
  bool GetFile(size_t mib) {
    const std::string plain = (dir / "doc.txt").string();
    const std::string archive = (dir / "doc.7z").string();
    const std::string name = "bench" + std::to_string(mib);
    const std::string container = (dir / "user" / "root" / "FileCache" / name).string();
    WriteText(plain, mib << 20);
    fs::remove(archive);
    if (Shell("7zz a -bd -y -mx=1 " + Quote(archive) + " " + Quote(plain) + " >/dev/null") != 0) return false;
    if (Shell("python3 " + Quote(std::string(SKYHARBOR_SOURCE_DIR) + "/tests/twstorage/reference_container.py") +
              " " + kKeyText + " -1 1 " + Quote(archive) + " " + Quote(container)) != 0) {
      return false;
    }
    const uintmax_t plainSize = fs::file_size(plain);

    // The reference: decrypt the payload with openssl (the key's digit
    // pairs swapped, as the container reference does), then unpack.
    std::string keyHex;
    for (size_t i = 0; i < 64; i += 2) keyHex += std::string{kKeyText[i + 1], kKeyText[i]};
    const std::string decrypted = (dir / "ref.7z").string();
    const auto r0 = Clock::now();
    const int refRc = Shell("tail -c +48 " + Quote(container) + " | openssl enc -d -aes-256-ecb -nopad -K " + keyHex +
                            " | head -c " + std::to_string(fs::file_size(archive)) + " > " + Quote(decrypted) +
                            " && 7zz e -so " + Quote(decrypted) + " > /dev/null 2>&1");
    const double refSeconds = Seconds(r0, Clock::now());
    if (refRc != 0) return false;

    ResetPeak(host->pid());
    const auto t0 = Clock::now();
    const std::string bytes = Call("get_file", "filepath=%5CFileCache%5C" + name);
    const double seconds = Seconds(t0, Clock::now());
    const double peak = PeakMiB(host->pid());
    std::printf("get_file %4zu MiB: %.2f s (%.0f MiB/s) | openssl enc -d + 7zz e -so: %.2f s | time ratio %.2f | "
                "skyhost peak %.0f MiB (%.1f x the document)%s\n",
                mib, seconds, mib / seconds, refSeconds, seconds / refSeconds, peak, peak / mib,
                bytes.size() == plainSize ? "" : "  WRONG LENGTH");
    fs::remove(container);
    fs::remove(decrypted);
    return bytes.size() == plainSize;
  }

  // download_file beside curl, same file, same service.
  bool Download(size_t mib) {
    auto r = svc->Call("POST", "files",
                       "{\"owner\":\"" + std::string(kUser) + "\",\"name\":\"big.bin\",\"parent\":\"0\",\"size\":" +
                           std::to_string(mib << 20) + "}");
    if (r.first != 200) return false;
    const std::string id = fakes::JsonValue::Parse(r.second)["id"].str();
    const std::string url = svc->DataUrl() + "/m1/dl/" + id + "?ku=" + kUser;
    const std::string out = (dir / "curl.bin").string();
    const auto c0 = Clock::now();
    const int curlRc = Shell("curl -sf -o " + Quote(out) + " " + Quote(url));
    const double curlSeconds = Seconds(c0, Clock::now());
    if (curlRc != 0) return false;
    fs::remove(out);

    Call("put_filecachestate", "enable=false");
    ResetPeak(host->pid());
    const auto t0 = Clock::now();
    const std::string reply = Call("download_file", "filename=big.bin&fileid=" + id);
    const std::string task = Field(reply, "taskid");
    std::string state;
    for (;;) {
      state = Call("get_taskstate", "taskid=" + task);
      if (state.compare(0, 13, "code=progress") != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = Seconds(t0, Clock::now());
    const double peak = PeakMiB(host->pid());
    std::printf("download_file %zu MiB: %.2f s (%.0f MiB/s) | curl: %.2f s (%.0f MiB/s) | throughput ratio %.2f | "
                "skyhost peak %.0f MiB | %s\n",
                mib, seconds, mib / seconds, curlSeconds, mib / curlSeconds, curlSeconds / seconds, peak,
                state.c_str());
    return state.compare(0, 25, "code=finish&subcode=valid") == 0;
  }
};

std::vector<size_t> Sizes(const std::string& text) {
  std::vector<size_t> sizes;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) sizes.push_back(std::stoul(item));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mibs = "64,256";
  size_t downloadMib = 256;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.compare(0, 6, "--mib=") == 0) mibs = a.substr(6);
    if (a.compare(0, 15, "--download-mib=") == 0) downloadMib = std::stoul(a.substr(15));
  }
  Bench bench;
  if (!bench.Start()) return 1;
  bool ok = true;
  for (size_t mib : Sizes(mibs)) ok = bench.GetFile(mib) && ok;
  if (downloadMib) ok = bench.Download(downloadMib) && ok;
  return ok ? 0 : 1;
}
