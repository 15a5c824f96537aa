#include "platform/profile.h"

#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/wintypes.h"

// The file is kept as its raw lines; only the lines a write touches are
// rebuilt, so comments, unknown keys, odd bytes and line ends survive.
namespace {

struct Line {
  enum Kind { kOther, kSection, kKey };
  std::string text;  // without its line end
  std::string eol;   // "\r\n", "\n" or "" (last line without one)
  Kind kind = kOther;
  std::string name;  // section or key name, trimmed (UTF-8)
  std::string value;  // key value, trimmed and unquoted (UTF-8)
};

struct IniFile {
  std::vector<Line> lines;
  std::string eol = "\r\n";  // for new lines: the file's own style
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

void Classify(Line& line, bool first) {
  std::string_view s = line.text;
  if (first && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);  // UTF-8 byte-order mark
  s = Trim(s);
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    line.kind = Line::kSection;
    line.name = Trim(s.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return;
  }
  if (s.empty() || s.front() == ';') return;
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return;
  line.kind = Line::kKey;
  line.name = Trim(s.substr(0, eq));
  std::string_view v = Trim(s.substr(eq + 1));
  // Windows drops one pair of matching quotes around a value.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  line.value = v;
}

IniFile Parse(const std::string& bytes) {
  IniFile file;
  bool styleKnown = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    Line line;
    if (nl == std::string::npos) {
      line.text = bytes.substr(pos);
      pos = bytes.size();
    } else {
      line.text = bytes.substr(pos, nl - pos);
      line.eol = "\n";
      if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
        line.eol = "\r\n";
      }
      pos = nl + 1;
      if (!styleKnown) {
        file.eol = line.eol;
        styleKnown = true;
      }
    }
    Classify(line, file.lines.empty());
    file.lines.push_back(std::move(line));
  }
  return file;
}

std::string Serialize(const IniFile& file) {
  std::string out;
  for (const Line& line : file.lines) out += line.text + line.eol;
  return out;
}

bool Matches(const std::string& name, const std::string& wanted) { return EqualsNoCaseAscii(name, wanted); }

// [begin, end) of each section's body (the lines after its header).
struct Range {
  size_t header, end;
};

std::vector<Range> FindSections(const IniFile& file, const std::string& section) {
  std::vector<Range> found;
  for (size_t i = 0; i < file.lines.size(); ++i) {
    if (file.lines[i].kind != Line::kSection || !Matches(file.lines[i].name, section)) continue;
    size_t end = i + 1;
    while (end < file.lines.size() && file.lines[end].kind != Line::kSection) ++end;
    found.push_back({i, end});
  }
  return found;
}

// The first section of that name and its first key of that name, as the
// Windows functions read them.
std::optional<std::string> FindValue(const IniFile& file, const std::string& section, const std::string& key) {
  std::vector<Range> sections = FindSections(file, section);
  if (sections.empty()) return std::nullopt;
  for (size_t i = sections[0].header + 1; i < sections[0].end; ++i) {
    const Line& line = file.lines[i];
    if (line.kind == Line::kKey && Matches(line.name, key)) return line.value;
  }
  return std::nullopt;
}

std::optional<std::string> ReadValue(const wchar_t* section, const wchar_t* key, const std::wstring& path) {
  if (section == nullptr || key == nullptr) return std::nullopt;
  std::string bytes;
  if (!ReadFileBytes(path, &bytes)) return std::nullopt;
  return FindValue(Parse(bytes), WideToUtf8(section), WideToUtf8(key));
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

Line MakeLine(std::string text, const std::string& eol) {
  Line line;
  line.text = std::move(text);
  line.eol = eol;
  Classify(line, false);
  return line;
}

// Applies one write; answers whether the file changed.
bool Apply(IniFile& file, const std::string& section, const std::string* key, const std::string* value) {
  std::vector<Range> sections = FindSections(file, section);
  if (key == nullptr) {  // delete every copy of the section
    for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
      file.lines.erase(file.lines.begin() + static_cast<ptrdiff_t>(it->header),
                       file.lines.begin() + static_cast<ptrdiff_t>(it->end));
    }
    return !sections.empty();
  }
  if (value == nullptr) {  // delete the key wherever a read could find it
    bool changed = false;
    for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
      for (size_t i = it->end; i-- > it->header + 1;) {
        const Line& line = file.lines[i];
        if (line.kind == Line::kKey && Matches(line.name, *key)) {
          file.lines.erase(file.lines.begin() + static_cast<ptrdiff_t>(i));
          changed = true;
        }
      }
    }
    return changed;
  }
  const std::string text = *key + "=" + *value;
  if (sections.empty()) {
    if (!file.lines.empty() && file.lines.back().eol.empty()) file.lines.back().eol = file.eol;
    file.lines.push_back(MakeLine("[" + section + "]", file.eol));
    file.lines.push_back(MakeLine(text, file.eol));
    return true;
  }
  const Range& first = sections[0];
  for (size_t i = first.header + 1; i < first.end; ++i) {
    Line& line = file.lines[i];
    if (line.kind == Line::kKey && Matches(line.name, *key)) {
      if (line.text == text) return false;
      line = MakeLine(text, line.eol.empty() ? file.eol : line.eol);
      return true;
    }
  }
  // A new key goes after the section's last non-blank line, so the blank
  // line that separates it from the next section stays where it was.
  size_t at = first.end;
  while (at > first.header + 1 && Trim(file.lines[at - 1].text).empty()) --at;
  if (file.lines[at - 1].eol.empty()) file.lines[at - 1].eol = file.eol;
  file.lines.insert(file.lines.begin() + static_cast<ptrdiff_t>(at), MakeLine(text, file.eol));
  return true;
}

std::mutex g_writeMutex;

}  // namespace

std::wstring GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                                      const std::wstring& path) {
  std::optional<std::string> value = ReadValue(section, key, path);
  if (value) return Utf8ToWide(*value);
  return defaultValue != nullptr ? std::wstring(defaultValue) : std::wstring();
}

int GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, int defaultValue, const std::wstring& path) {
  std::optional<std::string> value = ReadValue(section, key, path);
  // Windows reads an empty value like a missing one.
  if (!value || value->empty()) return defaultValue;
  std::string_view s = Trim(*value);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;  // saturate
  }
  if (negative) return static_cast<int>(-n);
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

bool WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const std::wstring& path) {
  if (section == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string sectionText = WideToUtf8(section);
  const std::string keyText = key != nullptr ? WideToUtf8(key) : std::string();
  const std::string valueText = value != nullptr ? WideToUtf8(value) : std::string();
  // A line break (or a '=' in a key, a ']' in a section) would let a value
  // from outside add keys or sections of its own: refuse it.
  if (HasLineBreak(sectionText) || sectionText.find(']') != std::string::npos || HasLineBreak(keyText) ||
      keyText.find('=') != std::string::npos || HasLineBreak(valueText)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }

  std::lock_guard<std::mutex> lock(g_writeMutex);
  std::string bytes;
  if (!ReadFileBytes(path, &bytes) && GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  IniFile file = Parse(bytes);
  if (!Apply(file, sectionText, key != nullptr ? &keyText : nullptr, value != nullptr ? &valueText : nullptr)) {
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  return WriteFileAtomic(path, Serialize(file), 0600);
}
