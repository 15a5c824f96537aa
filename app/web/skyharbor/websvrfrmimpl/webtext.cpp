/*
 * Matches paths to route globs, finds and decodes form variables, and checks Host values and file
 * names. FindFormVar builds on FindRawFormVar, which picks the still encoded pair, and on
 * DecodePercent. The functions share no state and work only on their arguments.
 */
#include "webtext.h"

#include <cstring>

#include "platform/text.h"

namespace {

constexpr size_t kMaxVarBytes = 1023;

}  // namespace

bool MatchRoutePattern(std::string_view pattern, std::string_view path) {
  // Iterative glob with single backtrack point: linear in practice and never
  // exponential, whatever the number of stars.
  size_t p = 0, s = 0;
  size_t starP = std::string_view::npos, starS = 0;
  while (s < path.size()) {
    // The star is tested before the literal, so a '*' in the path cannot use up the pattern's
    // star: "*" has to match "*x" too.
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starS = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (starP != std::string_view::npos) {
      // Lets the last star swallow one more character and retries what follows it: for "/a*c" on
      // "/abcbc" the first 'c' fits too early, and the retry ends on the last.
      p = starP + 1;
      s = ++starS;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string DecodePercent(std::string_view text, size_t maxBytes) {
  std::string out;
  out.reserve(text.size() < 4096 ? text.size() : 4096);
  for (size_t i = 0; i < text.size() && out.size() < maxBytes; ++i) {
    char c = text[i];
    // Decodes in one pass, so "%2541" becomes "%41" and not "A"; a cut-off "%4" at the end stays
    // as it is.
    if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string_view> FindRawFormVar(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while (pos <= text.size()) {
    std::string_view rest = text.substr(pos);
    // The size test guards the index after it. Looking for "id" in "xid=1&ID=2" skips the first
    // pair, whose third character is 'd', and yields "2".
    if (rest.size() > name.size() && rest[name.size()] == '=' &&
        EqualsNoCaseAscii(rest.substr(0, name.size()), name)) {
      std::string_view raw = rest.substr(name.size() + 1);
      return raw.substr(0, raw.find('&'));
    }
    size_t amp = rest.find('&');
    if (amp == std::string_view::npos) break;
    pos += amp + 1;
  }
  return std::nullopt;
}

bool FindFormVar(std::string_view text, std::string_view name, std::string* value) {
  std::optional<std::string_view> raw = FindRawFormVar(text, name);
  if (!raw) return false;
  // The limit counts decoded bytes, so up to 3069 characters of "%XX" fit.
  std::string decoded = DecodePercent(*raw, kMaxVarBytes);
  size_t nul = decoded.find('\0');
  if (nul != std::string::npos) decoded.resize(nul);
  if (value) *value = std::move(decoded);
  return true;
}

bool IsLoopbackHost(std::string_view host, int port) {
  std::string suffix = ":" + std::to_string(port);
  // The colon in the suffix keeps port 13888 from passing for 3888; a host with no name before the
  // port fails as well.
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  std::string_view name = host.substr(0, host.size() - suffix.size());
  return EqualsNoCaseAscii(name, "127.0.0.1") || EqualsNoCaseAscii(name, "localhost") || name == "[::1]";
}

bool IsPrivateFileName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Any suffix: the temporary copies being written ("users.ini.tmp.XXXXXX"),
  // the copies kept aside ("tasklist.xml.unreadable-<date>") and the
  // trailing dots and blanks some clients dodge name checks with.
  for (std::string_view secret : {"shcfg.ini", "users.ini", "tasklist.xml", "cache.txt"}) {
    // Compares only the start of the name: "Users.INI.bak" is private, "myusers.ini" is not.
    if (last.size() >= secret.size() && EqualsNoCaseAscii(last.substr(0, secret.size()), secret)) return true;
  }
  return false;
}
