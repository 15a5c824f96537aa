// C++ side of the scriptable fake HTTP(S) server (fake_http_server.py).
//
//   fakes::FakeHttpServer server;                      // or ({.tls = true})
//   ASSERT_TRUE(server.ok()) << server.error();
//   server.Route("/api/get", R"({"status": 200, "body": "code=ok"})");
//   ... the code under test talks to server.Url("/api/get") ...
//   auto reqs = server.Requests();
//   EXPECT_EQ(reqs[0].Header("User-Agent"), "...");
//
// The server runs as a child process on 127.0.0.1 with a port of its own; it
// ends when this object goes (or the test process dies: it watches its
// standard input). Route plans are JSON objects, documented in README.md.
// Header-only; POSIX; no dependency beyond the C++ standard library.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Spawns a Python HTTP server for a test, steers it and turns what it recorded into C++ structs.
// The constructor starts the script with pipes on its standard input and output, waits for one
// line beginning with READY and takes the ports from it. After that each control call opens its
// own loopback connection and sends one request; for the request log the JSON reply passes through
// the small parser, and bodies through the Base64 decoder, into plain structs. A failed start
// throws nothing, so a test has to check ok() before relying on the ports. Closing the pipe to the
// child is what asks it to end.
extern char** environ;

namespace fakes {

// ---------------------------------------------------------------------------
// A small JSON reader, enough for the server's replies.
class JsonValue {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  // Accepts exactly one value with optional white space around it; text left over, as in "{} x",
  // fails the parse. A failure returns a null value, so only `ok` tells it apart from the valid
  // text "null".
  static JsonValue Parse(std::string_view text, bool* ok = nullptr) {
    size_t pos = 0;
    JsonValue v;
    bool good = ParseValue(text, pos, v, 0);
    SkipSpace(text, pos);
    if (pos != text.size()) good = false;
    if (ok) *ok = good;
    return good ? v : JsonValue();
  }

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool isObject() const { return type_ == Type::Object; }
  bool isArray() const { return type_ == Type::Array; }
  bool isString() const { return type_ == Type::String; }
  size_t size() const { return type_ == Type::Array ? arr_.size() : type_ == Type::Object ? obj_.size() : 0; }

  // Out-of-range indexes and absent keys give a shared null value instead of throwing, so chains
  // such as r["headers"][0][1].str() end in an empty string when a link is absent. The reference
  // points into this object and lasts no longer than it does.
  const JsonValue& operator[](size_t i) const { return i < arr_.size() ? arr_[i] : Null(); }
  // A linear search in text order, so the first of two members with the same key wins.
  const JsonValue& operator[](std::string_view key) const {
    for (const auto& kv : obj_)
      if (kv.first == key) return kv.second;
    return Null();
  }
  bool has(std::string_view key) const {
    for (const auto& kv : obj_)
      if (kv.first == key) return true;
    return false;
  }
  const std::vector<JsonValue>& items() const { return arr_; }
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return obj_; }

  std::string str() const { return type_ == Type::String ? str_ : std::string(); }
  double number() const { return type_ == Type::Number ? num_ : 0.0; }
  // Goes through double, so integers are exact only up to 2^53; any type other than Number gives
  // 0.
  long long integer() const { return static_cast<long long>(number()); }
  bool boolean() const { return type_ == Type::Bool && bool_; }

 private:
  static const JsonValue& Null() {
    static const JsonValue kNull;
    return kNull;
  }
  static void SkipSpace(std::string_view s, size_t& p) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
  }
  // Emits one to four bytes depending on the size of the code point. For 0xE9 the second branch
  // gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  static void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Reads four hex digits and moves `p` past them. On a bad digit `p` has already moved, so a
  // caller that wants to go on after a failure must pass a copy of its position.
  static bool Hex4(std::string_view s, size_t& p, unsigned long& out) {
    if (p + 4 > s.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s[p++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= c - '0';
      else if (c >= 'a' && c <= 'f') out |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') out |= c - 'A' + 10;
      else return false;
    }
    return true;
  }
  // Expects `p` on the opening quote and leaves it just after the closing one. Bytes other than
  // backslash and quote are copied as they are, so UTF-8 passes through; an unknown escape or a
  // missing closing quote fails.
  static bool ParseString(std::string_view s, size_t& p, std::string& out) {
    if (p >= s.size() || s[p] != '"') return false;
    ++p;
    while (p < s.size()) {
      char c = s[p++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= s.size()) return false;
      char e = s[p++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned long cp;
          if (!Hex4(s, p, cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && p + 6 <= s.size() && s[p] == '\\' && s[p + 1] == 'u') {
            // The second escape is read through the copy `q`, and `p` moves only when it really is
            // a low surrogate. Otherwise the following escape stays unread and the loop handles it
            // by itself.
            size_t q = p + 2;
            unsigned long lo;
            if (Hex4(s, q, lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              p = q;
            }
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Recursive descent: skips leading white space, picks the kind of value from its first character
  // and leaves `p` just after the value. `v` must come in fresh, since members and items are
  // appended to it; after a failure it may be half filled, which is why Parse returns a new null
  // value then.
  static bool ParseValue(std::string_view s, size_t& p, JsonValue& v, int depth) {
    // Bounds the recursion, so deeply nested text fails instead of exhausting the stack. The
    // outermost value has depth 0 and depth 64 is the last one accepted.
    if (depth > 64) return false;
    SkipSpace(s, p);
    if (p >= s.size()) return false;
    char c = s[p];
    if (c == '{') {
      v.type_ = Type::Object;
      ++p;
      SkipSpace(s, p);
      // Empty objects are handled before the loop because the loop demands a key each time round.
      // That also makes a trailing comma an error: after the comma in {"a":1,} ParseString meets
      // the brace and fails.
      if (p < s.size() && s[p] == '}') return ++p, true;
      while (true) {
        SkipSpace(s, p);
        std::string key;
        if (!ParseString(s, p, key)) return false;
        SkipSpace(s, p);
        if (p >= s.size() || s[p] != ':') return false;
        ++p;
        JsonValue member;
        if (!ParseValue(s, p, member, depth + 1)) return false;
        v.obj_.emplace_back(std::move(key), std::move(member));
        SkipSpace(s, p);
        if (p < s.size() && s[p] == ',') { ++p; continue; }
        if (p < s.size() && s[p] == '}') return ++p, true;
        return false;
      }
    }
    if (c == '[') {
      v.type_ = Type::Array;
      ++p;
      SkipSpace(s, p);
      // As with objects, only a bracket directly after the opening one may stand where an item is
      // expected. In [1,] the item after the comma starts with the closing bracket, matches no
      // kind of value and fails.
      if (p < s.size() && s[p] == ']') return ++p, true;
      while (true) {
        JsonValue item;
        if (!ParseValue(s, p, item, depth + 1)) return false;
        v.arr_.push_back(std::move(item));
        SkipSpace(s, p);
        if (p < s.size() && s[p] == ',') { ++p; continue; }
        if (p < s.size() && s[p] == ']') return ++p, true;
        return false;
      }
    }
    if (c == '"') {
      v.type_ = Type::String;
      return ParseString(s, p, v.str_);
    }
    // substr cuts the piece short at the end of the text, so comparing near the end reads nothing
    // beyond it.
    if (s.substr(p, 4) == "true") { v.type_ = Type::Bool; v.bool_ = true; p += 4; return true; }
    if (s.substr(p, 5) == "false") { v.type_ = Type::Bool; v.bool_ = false; p += 5; return true; }
    if (s.substr(p, 4) == "null") { v.type_ = Type::Null; p += 4; return true; }
    size_t start = p;
    while (p < s.size() && (std::strchr("+-0123456789.eE", s[p]) != nullptr)) ++p;
    // An empty run means the character starts no known value, so this is also where unexpected
    // characters are refused.
    if (p == start) return false;
    v.type_ = Type::Number;
    // strtod needs terminated text, which a string_view does not promise, hence the temporary
    // string.
    v.num_ = std::strtod(std::string(s.substr(start, p - start)).c_str(), nullptr);
    return true;
  }

  Type type_ = Type::Null;
  bool bool_ = false;
  double num_ = 0;
  std::string str_;
  std::vector<JsonValue> arr_;
  // A vector of pairs keeps the members in the order of the text, which members() hands on.
  std::vector<std::pair<std::string, JsonValue>> obj_;
};

// A JSON string literal (with quotes) for any UTF-8 text, to build route plans.
inline std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative,
  // pass the test for control characters below and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Collects six bits per character in `buf` and emits a byte whenever eight are there. For "TQ=="
// the values 19 and 16 give 1232 with 12 bits; 1232 >> 4 is 77, the letter M, and the four bits
// left over are dropped.
inline std::string Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    // Padding, line breaks and other characters outside the alphabet are skipped, not treated as
    // errors.
    if (v < 0) continue;
    // Bits already emitted stay in `buf` and in time shift out at the top, which is well defined
    // for unsigned; the mask with 0xFF below hides them until then.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

// Turns three bytes at a time into four characters and pads the last group with '='. The single
// byte "M" (77) gives the indexes 19 and 16 and so "TQ==".
inline std::string Base64Encode(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes remain here. Two give three characters and one '='; one gives two characters
  // and two '='.
  if (i < in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The bytes that a route with "body_size": n sends: byte i is i % 251.
inline std::string PatternBytes(size_t count, size_t offset = 0) {
  // `offset` shifts the pattern, so the expected bytes of a range can be built without the whole
  // body: a count of 3 at offset 250 gives 250, 0, 1.
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>((offset + i) % 251);
  return out;
}

// A loopback port on which nothing listens (at the moment of the call).
inline int UnusedLoopbackPort() {
  // Binding to port 0 makes the system choose a free port, and getsockname reads back which one.
  // The socket is closed without ever listening, so nothing holds the port afterwards. Returns 0
  // when a step fails.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// ---------------------------------------------------------------------------
struct RecordedPart {
  std::string name;
  std::string filename;     // empty when the part is not a file
  std::string contentType;  // empty when the part names none
  std::string data;         // exact bytes
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request as the server recorded it, filled by ToRequest. Fields absent from the reply stay
// empty, so an empty string can mean either absent or sent empty; HasHeader and the maps tell the
// two apart where that matters.
struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // decoded, without query
  std::string query;   // raw
  std::string body;    // exact bytes
  std::string route;   // the route key that answered, empty for none
  bool tls = false;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::map<std::string, std::string> cookies;
  std::map<std::string, std::vector<std::string>> args;  // query variables
  std::map<std::string, std::vector<std::string>> form;  // url-encoded body fields
  std::vector<RecordedPart> parts;                       // multipart body

  // First header of that name (ASCII case-insensitive); empty when absent.
  std::string Header(std::string_view name) const {
    for (const auto& h : headers)
      if (EqualNoCase(h.first, name)) return h.second;
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& h : headers)
      if (EqualNoCase(h.first, name)) return true;
    return false;
  }
  // Arg and Form give the first value of a repeated name, so {"a": ["1", "2"]} gives "1"; the maps
  // hold them all.
  std::string Arg(const std::string& name) const { return First(args, name); }
  std::string Form(const std::string& name) const { return First(form, name); }
  std::string Cookie(const std::string& name) const {
    auto it = cookies.find(name);
    return it == cookies.end() ? std::string() : it->second;
  }
  // The pointer goes into `parts`: it is valid while this request lives and its parts are not
  // changed, and null when no part has that name.
  const RecordedPart* Part(std::string_view name) const {
    for (const auto& p : parts)
      if (p.name == name) return &p;
    return nullptr;
  }

  // Folds only A to Z by adding 32, so the result does not depend on the locale, and bytes outside
  // ASCII must match exactly.
  static bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x += 32;
      if (y >= 'A' && y <= 'Z') y += 32;
      if (x != y) return false;
    }
    return true;
  }

 private:
  static std::string First(const std::map<std::string, std::vector<std::string>>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() || it->second.empty() ? std::string() : it->second.front();
  }
};

// Start turns these into command-line arguments. An empty `routes` or `script` counts as not set,
// and `certMode` is passed on only together with `tls`.
struct FakeServerOptions {
  bool tls = false;
  // "good", "wrong_host" (certificate for another name) or "untrusted"
  // (signed by a CA that is not in the reported CA file).
  std::string certMode = "good";
  // Route table loaded before the port is reported (JSON object).
  std::string routes;
  bool verbose = false;
  // Another server built on the fake's machinery (a path from the source
  // tree's top, e.g. the local storage service) and its own arguments.
  std::string script;
  std::vector<std::string> extraArgs;

  static FakeServerOptions Tls(std::string certMode = "good") {
    FakeServerOptions o;
    o.tls = true;
    o.certMode = std::move(certMode);
    return o;
  }
  static FakeServerOptions WithRoutes(std::string table, bool tls = false) {
    FakeServerOptions o;
    o.routes = std::move(table);
    o.tls = tls;
    return o;
  }
};

// Owns the child process, the write end of its standard input and a temporary directory, which is
// why it cannot be copied: two owners would both end the same server. `port_` becomes positive
// only after the server has reported it, and that is what ok() tests.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeServerOptions options = {}) : options_(std::move(options)) { Start(); }
  ~FakeHttpServer() { Stop(); }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  int controlPort() const { return controlPort_; }
  bool tls() const { return options_.tls; }
  // A field of the start line ("READY port=P ..."), empty when absent.
  std::string ReadyField(const std::string& key) const { return Field(readyLine_, key); }
  // The test CA's certificate (PEM), empty for a plain server.
  const std::string& caFile() const { return caFile_; }
  // Base URL ("http://127.0.0.1:PORT") followed by `path`.
  std::string Url(std::string_view path = "") const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  // Widens byte by byte, which is right for ASCII only, so a path with other characters must come
  // already percent-encoded.
  std::wstring WUrl(std::string_view path = "") const {
    std::string u = Url(path);
    return std::wstring(u.begin(), u.end());  // URLs built here are ASCII
  }

  // Sets one route; `plan` is a JSON object (or an array: a sequence).
  bool Route(std::string_view path, std::string_view plan) {
    // Only the path is quoted; `plan` goes in as it stands and must be valid JSON itself.
    // Route("/a", "{}") sends {"/a":{}}.
    return Routes("{" + JsonQuote(path) + ":" + std::string(plan) + "}");
  }
  // Adds or replaces the routes of a table {"path": plan, ...}.
  bool Routes(std::string_view table, bool replace = false) {
    return Control("POST", replace ? "routes?replace=1" : "routes", table).first == 200;
  }
  // Drops every route and record and re-arms stalls.
  bool Reset() { return Control("POST", "reset").first == 200; }
  bool ClearRequests() { return Control("POST", "clear").first == 200; }
  // Ends every running stall (and every later one until Rearm or Reset).
  bool Release() { return Control("POST", "release").first == 200; }
  bool Rearm() { return Control("POST", "rearm").first == 200; }

  // The recorded requests; waits up to `timeoutMs` until there are at
  // least `waitCount` of them.
  std::vector<RecordedRequest> Requests(size_t waitCount = 0, int timeoutMs = 5000) {
    // An empty result stands for a failed control call as well as for no requests; Control tells
    // them apart.
    std::vector<RecordedRequest> out;
    // The waiting is asked for within this one request, so `timeoutMs` should stay below the 60
    // seconds after which ControlPath stops reading.
    auto reply = Control("GET", "requests?wait=" + std::to_string(waitCount) +
                                    "&timeout_ms=" + std::to_string(timeoutMs));
    if (reply.first != 200) return out;
    JsonValue list = JsonValue::Parse(reply.second);
    for (const JsonValue& r : list.items()) out.push_back(ToRequest(r));
    return out;
  }
  // The same as JSON text, for anything the struct leaves out.
  std::string RequestsJson() { return Control("GET", "requests").second; }

  // Ends the server now (the destructor does it too).
  void Stop() {
    // Makes a second call do nothing, so a test may stop the server early and leave the destructor
    // to run as usual.
    if (pid_ <= 0) return;
    // End of input is the child's signal to exit (--exit-on-stdin-eof), so this comes before the
    // waiting.
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
    int status = 0;
    bool done = false;
    // Polls up to 500 times with 10 ms between, about five seconds, before the child is killed.
    for (int i = 0; i < 500 && !done; ++i) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // An error other than EINTR, such as ECHILD when the child has already been reaped
      // elsewhere, also ends the wait, since there is nothing left to wait for.
      if (r == pid_ || (r < 0 && errno != EINTR)) done = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    // Only after the process is gone, because the server was given this directory to work in. The
    // error code overload keeps a failed removal from throwing in the destructor.
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // One request on the control port: (status, body); status 0 when the
  // server could not be reached.
  std::pair<int, std::string> Control(const std::string& method, const std::string& command,
                                      std::string_view body = {}) {
    return ControlPath(method, "/__fake/" + command, body);
  }
  // The same for any control path of a server built on the fake.
  std::pair<int, std::string> ControlPath(const std::string& method, const std::string& path,
                                          std::string_view body = {}) {
    if (controlPort_ <= 0) return {0, {}};
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {0, {}};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(controlPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      // "Connection: close" is what ends the reply: ReadAll does not look at the reply's length
      // but reads until the server closes the stream.
      std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                        std::string(body);
      if (SendAll(fd, req)) ReadAll(fd, raw, 60000);
    }
    ::close(fd);
    // The status is the number after the first space: in "HTTP/1.1 200 OK" atoi starts at "200"
    // and stops at the next space. Without a complete header block the call counts as unanswered
    // and gives status 0.
    size_t sp = raw.find(' ');
    size_t end = raw.find("\r\n\r\n");
    if (sp == std::string::npos || end == std::string::npos) return {0, {}};
    return {std::atoi(raw.c_str() + sp + 1), raw.substr(end + 4)};
  }

 private:
  // SKYHARBOR_FAKE_SERVER replaces the default script only; a script named in the options is not
  // affected by it. Relative paths start from the source directory fixed at build time, else from
  // the environment variable of that name, else from the current directory.
  std::string ScriptPath() const {
    if (options_.script.empty())
      if (const char* env = std::getenv("SKYHARBOR_FAKE_SERVER")) return env;
    const std::string rel = options_.script.empty() ? "tests/fakes/fake_http_server.py" : options_.script;
#ifdef SKYHARBOR_SOURCE_DIR
    return std::string(SKYHARBOR_SOURCE_DIR) + "/" + rel;
#else
    const char* src = std::getenv("SKYHARBOR_SOURCE_DIR");
    return std::string(src ? src : ".") + "/" + rel;
#endif
  }

  // send may take only part of the data, so the loop drops what was taken and goes on.
  // MSG_NOSIGNAL turns a connection closed by the other side into an error return instead of a
  // SIGPIPE that would end the test process.
  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until end of stream or until the deadline.
  static void ReadAll(int fd, std::string& out, int timeoutMs, const char* stopAt = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (true) {
      // The time left is worked out anew each round, so interrupted polls and data trickling in
      // cannot stretch the total beyond `timeoutMs`.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      out.append(buf, static_cast<size_t>(n));
      if (stopAt && out.find(stopAt) != std::string::npos) return;
    }
  }

  static std::string Field(const std::string& line, const std::string& key) {
    // The leading space keeps "port" from matching inside "control_port". In "READY port=4001
    // control_port=4002" the match is at 5, and adding 4 + 2 puts `p` on the 4 of 4001. Values end
    // at the next space, so they cannot contain one.
    size_t p = line.find(" " + key + "=");
    if (p == std::string::npos) return {};
    p += key.size() + 2;
    size_t e = line.find_first_of(" \r\n", p);
    return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
  }

  // Every failure leaves its reason in `error_` and `port_` at 0. `pid_` is set only once the
  // child exists, so the failures before that have no process to stop.
  void Start() {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/fakehttp-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    std::string script = ScriptPath();
    // -S: the standard library is all it needs; skipping site-packages halves start-up.
    std::vector<std::string> args = {"python3", "-S", script, "--exit-on-stdin-eof", "--dir", dir_};
    if (options_.tls) {
      args.push_back("--tls");
      args.push_back("--cert-mode");
      args.push_back(options_.certMode);
    }
    if (!options_.routes.empty()) {
      // Passing the table through a file keeps its length off the command line.
      std::string file = dir_ + "/routes.json";
      FILE* f = std::fopen(file.c_str(), "wb");
      if (!f) {
        error_ = "cannot write the route table";
        return;
      }
      std::fwrite(options_.routes.data(), 1, options_.routes.size(), f);
      std::fclose(f);
      args.push_back("--routes");
      args.push_back(file);
    }
    if (options_.verbose) args.push_back("--verbose");
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());

    int in[2], out[2];
    // Close-on-exec matters for the write end kept here: another child started by the test would
    // otherwise inherit it, and the server would not see end of input when Stop closes our copy.
    if (::pipe2(in, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 survive
    // into python3 while the original pipe ends close by themselves.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The parent may ignore SIGPIPE or block signals; the server starts clean.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default signals set above take effect only with these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    // These pointers go into the strings of `args`, which must not change or go away before the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error number is the return value itself. Afterwards the parent closes the child's ends
    // in both cases; if it kept the write end of `out`, a child that dies early would not show as
    // end of stream below.
    int rc = ::posix_spawnp(&pid, "python3", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      error_ = std::string("cannot start python3: ") + std::strerror(rc);
      return;
    }
    pid_ = pid;
    stdinFd_ = in[1];
    std::string line;
    // Waits up to 30 seconds for the first full line, but returns at once when the child exits,
    // leaving whatever it printed to go into the error message.
    ReadAll(out[0], line, 30000, "\n");
    ::close(out[0]);
    if (line.rfind("READY ", 0) != 0) {
      error_ = "fake server did not start (" + script + "): " + line;
      // Reaps the child, or kills it if it does not exit, and removes the directory; `error_` is
      // kept.
      Stop();
      return;
    }
    readyLine_ = line;
    controlPort_ = std::atoi(Field(line, "control_port").c_str());
    caFile_ = Field(line, "ca");
    port_ = std::atoi(Field(line, "port").c_str());
  }

  // Relies on lookups of absent members giving null, so a missing field becomes an empty string,
  // list or false without checks here. Headers come as [name, value] pairs, which keeps their
  // order and any repeats.
  static RecordedRequest ToRequest(const JsonValue& r) {
    RecordedRequest q;
    q.method = r["method"].str();
    q.target = r["target"].str();
    q.path = r["path"].str();
    q.query = r["query"].str();
    // Bodies and part data come as Base64 because a JSON string cannot carry arbitrary bytes
    // unchanged.
    q.body = Base64Decode(r["body_b64"].str());
    q.route = r["route"].str();
    q.tls = r["tls"].boolean();
    for (const JsonValue& h : r["headers"].items()) q.headers.emplace_back(h[0].str(), h[1].str());
    for (const auto& kv : r["cookies"].members()) q.cookies[kv.first] = kv.second.str();
    for (const auto& kv : r["args"].members())
      for (const JsonValue& v : kv.second.items()) q.args[kv.first].push_back(v.str());
    for (const auto& kv : r["form"].members())
      for (const JsonValue& v : kv.second.items()) q.form[kv.first].push_back(v.str());
    for (const JsonValue& p : r["parts"].items()) {
      RecordedPart part;
      part.name = p["name"].str();
      part.filename = p["filename"].str();
      part.contentType = p["content_type"].str();
      part.data = Base64Decode(p["data_b64"].str());
      for (const JsonValue& h : p["headers"].items()) part.headers.emplace_back(h[0].str(), h[1].str());
      q.parts.push_back(std::move(part));
    }
    return q;
  }

  FakeServerOptions options_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  int controlPort_ = 0;
  std::string caFile_;
  std::string readyLine_;
  std::string dir_;
  std::string error_;
};

}  // namespace fakes
