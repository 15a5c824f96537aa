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
#include <sstream>

#include "storage_bench_host.h"

using namespace storage_bench;

namespace {

struct Bench : BenchHost {
  // get_file beside openssl + 7zz for one document size.
  bool GetFile(size_t mib) {
    const std::string plain = (dir / "doc.txt").string();
    const std::string archive = (dir / "doc.7z").string();
    const std::string name = "bench" + std::to_string(mib);
    const std::string container = (dir / "user" / "root" / "FileCache" / name).string();
    WriteBytes(plain, MakeText(mib << 20));
    fs::remove(archive);
    if (Shell("7zz a -bd -y -mx=1 " + Quote(archive) + " " + Quote(plain) + " >/dev/null") != 0) return false;
    if (Shell("python3 " + Quote(std::string(SKYHARBOR_SOURCE_DIR) + "/tests/docformats/reference_container.py") +
              " " + kKeyText + " -1 1 " + Quote(archive) + " " + Quote(container)) != 0) {
      return false;
    }
    const uintmax_t plainSize = fs::file_size(plain);

    // The reference: decrypt the payload with openssl (the key's digit
    // pairs swapped, as the container reference does), then unpack.
    const std::string keyHex = OpensslKeyHex();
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
    const std::string state = WaitTask(Field(reply, "taskid"));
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
  if (!bench.Start("storage_bench")) return 1;
  bool ok = true;
  for (size_t mib : Sizes(mibs)) ok = bench.GetFile(mib) && ok;
  if (downloadMib) ok = bench.Download(downloadMib) && ok;
  return ok ? 0 : 1;
}
