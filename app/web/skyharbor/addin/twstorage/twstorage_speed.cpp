// Transfer speed limits: the maker site's per-user budgets and their
// division among the running transfers the add-in started.
#include <zlib.h>

#include "app/web/reportcodec/base64_codec.h"
#include "platform/text.h"
#include "skyhaven/writelog.h"
#include "twstorage.h"
#include "twstorage_reportcalc.h"
#include "twstorage_speedcalc.h"

namespace speedlimit {

std::string QueryToken(const std::string& user, const std::string& checkWord) {
  const std::string head = "GUID=" + user + "&c=";
  // The check word goes into the checksum only; the text that is sent carries the user and the
  // checksum, never the word.
  const std::string signedText = head + checkWord;
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(signedText.data()), static_cast<uInt>(signedText.size()));
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%lx", static_cast<unsigned long>(crc & 0xFFFFFFFFu));
  const std::string source = head + hex;
  // The fixed parts take 8 bytes and the checksum at most 8, so a user name of up to 176 UTF-8
  // bytes fits whatever its checksum.
  if (source.size() > kMaxTokenSource) return std::string();
  ByteSeq token;
  if (!Base64Codec::Encode(reinterpret_cast<const uint8_t*>(source.data()), static_cast<unsigned>(source.size()),
                           &token))
    return std::string();
  return std::string(token.begin(), token.end());
}

std::optional<Limits> ParseReply(const std::wstring& reply) {
  static const wchar_t* const kKeys[4] = {L"maxspeedtotalsend", L"maxspeedsinglesend", L"maxspeedtotalrecv",
                                          L"maxspeedsinglerecv"};
  uint32_t values[4] = {0, 0, 0, 0};
  bool seen[4] = {false, false, false, false};
  bool any = false;
  size_t pos = 0;
  // An empty reply still makes one pass over an empty pair; after the last pair pos is size + 1,
  // which ends the loop.
  while (pos <= reply.size()) {
    size_t amp = reply.find(L'&', pos);
    if (amp == std::wstring::npos) amp = reply.size();
    const std::wstring_view pair(reply.data() + pos, amp - pos);
    const size_t eq = pair.find(L'=');
    if (eq != std::wstring_view::npos) {
      for (int i = 0; i < 4; ++i) {
        // The first occurrence of a key wins, and a later duplicate is ignored.
        if (seen[i] || pair.substr(0, eq) != kKeys[i]) continue;
        uint64_t v = 0;
        // Reading stops at the first character that is no digit, so "500x" gives 500 and "x" gives
        // 0, yet either way the key counts as seen.
        for (size_t k = eq + 1; k < pair.size() && pair[k] >= L'0' && pair[k] <= L'9'; ++k) {
          v = v * 10 + static_cast<uint64_t>(pair[k] - L'0');
          // Clamping after each digit keeps v * 10 far inside 64 bits, however long the number is.
          if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
        }
        values[i] = static_cast<uint32_t>(v);
        seen[i] = any = true;
      }
    }
    pos = amp + 1;
  }
  if (!any) return std::nullopt;
  return Limits{values[0], values[1], values[2], values[3]};
}

uint32_t DivideBudget(uint32_t total, uint32_t single, unsigned count) {
  if (count == 0) return 0;
  // Without a total budget the count does not matter, and the single cap alone applies.
  if (total == 0) return single;
  uint32_t per = total / count;
  // More transfers than bytes would round down to 0, which means no limit, so the smallest real
  // limit is returned instead.
  if (per == 0) return 1;
  // With total 1000 and single 300, two transfers get 300 each (500 capped), while four get 250
  // each.
  if (single != 0 && single < per) per = single;
  return per;
}

}  // namespace speedlimit

namespace {

// The site answers within this time or the limits stay as they are.
constexpr int kQuerySeconds = 5;
// A reply of the four pairs is well under 200 bytes.
constexpr int64_t kMaxReplyBytes = 64 * 1024;

}  // namespace

// Fetches the budgets from the site and stores them for GetSpeedLimits. Each failure leaves
// through Exit0 before the members are assigned, so the earlier limits stay in force.
HRESULT CTwStorage::QueryMaxSpeed() {
  HRESULT hr = S_OK;
  {
    const std::string user = WideToUtf8(GetCurrentUser());
    const std::wstring host = StorageSiteHost();
    ERROR_CHECK_BOOLEX(!host.empty());
    const std::string token = speedlimit::QueryToken(user, WideToUtf8(StorageSpeedCheckWord()));
    ERROR_CHECK_BOOLEX(!token.empty());
    // The token is sent as it is: the site reads it without URL decoding.
    const std::wstring strURL =
        L"http://" + host + L"/index.php?mod=webspace&act=maxSpeed&c=" + Utf8ToWide(token);

    CCurlHelper curl;
    ERROR_CHECK_BOOLEX(curl.Init());
    // Must follow Init, because the guard looks at the curl handle when it is constructed.
    // Declared after curl, it is destroyed first, while the helper it resets still exists. With no
    // abort flag, it checks the reply size only.
    AbortGuard guard(&curl, nullptr, kMaxReplyBytes);
    ERROR_CHECK_BOOLEX(guard.Installed());
    hr = curl.Request_URL_GET(strURL.c_str(), kQuerySeconds);
    if (hr != S_OK) {
      WriteLog(5, __FILE__, __LINE__, L"%s", L"ERROR_CHECK_COM:curl.Request_URL_GET(strURL, 5)");
      hr = E_FAIL;
      goto Exit0;
    }
    // An error page keeps the limits in force: only a 2xx reply that
    // names at least one of the keys replaces them.
    long status = 0;
    curl_easy_getinfo(curl.m_hCURL, CURLINFO_RESPONSE_CODE, &status);
    ERROR_CHECK_BOOLEX(status >= 200 && status < 300);
    const std::optional<speedlimit::Limits> limits = speedlimit::ParseReply(curl.m_strResult);
    ERROR_CHECK_BOOLEX(limits.has_value());
    // A key missing from an accepted reply arrives as 0 and so lifts that limit rather than
    // keeping its old value.
    m_nMaxTotalSend = limits->totalSend;
    m_nMaxSingleSend = limits->singleSend;
    m_nMaxTotalRecv = limits->totalRecv;
    m_nMaxSingleRecv = limits->singleRecv;
    WriteLog(9, __FILE__, __LINE__, L"SpeedLimit:TotalSend=%d,SingleSend=%d,TotalRecv=%d,SingleRecv=%d",
             static_cast<int>(limits->totalSend), static_cast<int>(limits->singleSend),
             static_cast<int>(limits->totalRecv), static_cast<int>(limits->singleRecv));
  }
Exit0:
  return hr;
}

// Counts the running transfers of each direction and divides the budgets among them, so the
// results are per transfer. Either pointer may be null, and a direction with nothing running gives
// 0.
HRESULT CTwStorage::GetSpeedLimits(unsigned* maxSend, unsigned* maxRecv) {
  if (maxSend) *maxSend = 0;
  if (maxRecv) *maxRecv = 0;
  unsigned uploads = 0, downloads = 0;
  // The ids are copied first: GetTaskState takes the transfer add-in's
  // locks, and none of ours is held across it.
  if (m_spTransportFile) {
    for (int id : TaskIds()) {
      CComBSTR state;
      int flags = 0;
      // The ids are a snapshot, so a task whose state can no longer be read is left out of the
      // division instead of failing the call.
      if (FAILED(m_spTransportFile->GetTaskState(id, &state, nullptr, nullptr, nullptr, nullptr, &flags))) continue;
      if (!EqualsNoCaseAscii(state.str(), L"progress")) continue;
      if (flags == TRANSFER_FLAG_UPLOAD) ++uploads;
      if (flags == TRANSFER_FLAG_DOWNLOAD) ++downloads;
    }
  }
  if (maxSend) *maxSend = speedlimit::DivideBudget(m_nMaxTotalSend, m_nMaxSingleSend, uploads);
  if (maxRecv) *maxRecv = speedlimit::DivideBudget(m_nMaxTotalRecv, m_nMaxSingleRecv, downloads);
  return S_OK;
}

// Divides the budget anew on the first progress event of a task and every fourth one after it, so
// its share follows other transfers as they start and end.
void CTwStorage::ApplySpeedLimits(int taskId) {
  int count = -1;
  {
    CAutoLock lock(m_csTasks);
    // The old value is taken before the increment, so counts 0, 4, 8 pass the check below; an
    // unknown task leaves -1 and returns. The lock ends with this block, before GetSpeedLimits
    // calls into the transfer add-in.
    if (CStorageTask* task = FindTaskLocked(taskId)) count = task->m_nProgressCount++;
  }
  if (count < 0 || count % 4 != 0) return;
  unsigned maxSend = 0, maxRecv = 0;
  GetSpeedLimits(&maxSend, &maxRecv);
  if ((maxSend != 0 || maxRecv != 0) && m_spTransportFile)
    m_spTransportFile->SetSpeedLimit(taskId, static_cast<int>(maxSend), static_cast<int>(maxRecv));
}
