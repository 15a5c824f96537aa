// Pure text rules of the local web service: route patterns, %XX decoding,
// form-variable lookup and the request guard. Kept apart from the server so
// they can be tested and fuzzed without sockets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Whole-path glob match: '*' matches any run (also '/' and the empty run),
// every other character must be equal (case-sensitive).
bool MatchRoutePattern(std::string_view pattern, std::string_view path);

// "%" + two hex digits (either case) becomes that byte; any other "%"
// stays; "+" stays "+". At most `maxBytes` decoded bytes are kept.
std::string DecodePercent(std::string_view text, size_t maxBytes = std::string::npos);

// Looks up variable `name` (UTF-8) in an "&"-joined text: the first pair at
// the start or after an "&" whose name equals `name` without regard to
// ASCII case and is followed by "=". On success stores the decoded value
// (at most 1023 bytes, cut at its first NUL) and answers true.
bool FindFormVar(std::string_view text, std::string_view name, std::string* value);
// The value of the pair FindFormVar picks, still percent-encoded and uncut;
// nullopt when there is none.
std::optional<std::string_view> FindRawFormVar(std::string_view text, std::string_view name);

// Whether `host` (the Host header) names this machine's loopback service
// on `port`: 127.0.0.1, localhost or [::1], with that port.
bool IsLoopbackHost(std::string_view host, int port);

// Whether the last segment of a decoded path is or begins with (in any case)
// the name of one of the files that hold secrets or private state: such a
// file is never served, and no route writes one.
bool IsPrivateFileName(std::string_view path);
