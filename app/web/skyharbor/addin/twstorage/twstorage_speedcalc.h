// The arithmetic of the speed limits, apart from the add-in so that tests
// reach it directly: the site's query token, its reply and the division of
// a budget among running transfers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace speedlimit {

// Longest "GUID=<user>&c=<checksum>" text the token may carry.
constexpr size_t kMaxTokenSource = 192;

// Base64 of "GUID=" + user + "&c=" + the CRC-32 (lower-case hex, no
// leading zeros) of "GUID=" + user + "&c=" + check word. The user name and
// the word are UTF-8. Empty when the text would exceed kMaxTokenSource.
std::string QueryToken(const std::string& user, const std::string& checkWord);

// The four values of a reply "key=value&..." in the order total send,
// single send, total receive, single receive; a key that is absent or has
// no leading digits gives 0. Nothing when the reply names none of the four
// keys (an error page, an empty body).
struct Limits {
  uint32_t totalSend = 0, singleSend = 0, totalRecv = 0, singleRecv = 0;
};
std::optional<Limits> ParseReply(const std::wstring& reply);

// What each of `count` running transfers may use of `total` bytes per
// second, capped by `single`; 0 means no limit.
uint32_t DivideBudget(uint32_t total, uint32_t single, unsigned count);

}  // namespace speedlimit
