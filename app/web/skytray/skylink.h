// The SkyLink component's three interfaces, as the tray calls them, and the
// helpers that turn a failed call into an error raised at the call site.
//
// skyhost's routes are reached through an HTTP bridge (http_skyport.h)
// behind three operations: create a key/value set, call a route, read a
// value. The contract the tray relies on:
//  - Call(module, action, in, out, n) runs the route "/module/action" with
//    the pairs of `in` as its form variables and returns once the reply is
//    there; n is passed through (5, 5000 or 100).
//  - Afterwards `out` holds every key=value pair of the reply text, the reply
//    code under "code", each value exactly as skyhost wrote it (still URL-
//    encoded where skyhost encodes it); of duplicate keys the first counts.
//  - GetValue of an absent key gives an empty text and S_OK.
//  - Every failure is a failed HRESULT from the method concerned.
// Objects are reference counted (platform/com.h); one object is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com.h"

struct ISkyParam : IUnknown {
  static constexpr IID iid{0x34BF1261, 0xF22B, 0x481B, {0xB5, 0xED, 0x32, 0x7F, 0x40, 0x6A, 0x6C, 0x1B}};
  virtual HRESULT GetValue(const std::wstring& name, std::wstring* value) = 0;
  virtual HRESULT SetValue(const std::wstring& name, const std::wstring& value) = 0;
  // The pairs in the order they were first set (bridges and recorders).
  virtual std::vector<std::pair<std::wstring, std::wstring>> Pairs() = 0;
};

struct ISkyCaller : IUnknown {
  static constexpr IID iid{0x62AC7F61, 0x4109, 0x416D, {0x89, 0x9F, 0x9A, 0x26, 0xF3, 0x22, 0xB3, 0x55}};
  virtual HRESULT Call(const std::wstring& module, const std::wstring& action, ISkyParam* in, ISkyParam* out,
                       int32_t n) = 0;
};

struct ISkyPort : IUnknown {
  static constexpr IID iid{0x7246A1E4, 0x3488, 0x4A5F, {0xA5, 0xC6, 0x1D, 0x6B, 0x9E, 0xBE, 0x31, 0xCD}};
  virtual HRESULT CreateCaller(ISkyCaller** caller) = 0;
  virtual HRESULT CreateParam(ISkyParam** param) = 0;
};

// A caller that can also hand back a reply's text unparsed (the HTTP
// bridge), found by dynamic_cast on the caller: a poll then parses one
// reply while the next request is out. The call and its failures are those
// of Call with `in` as a set of these pairs; on success `reply` holds the
// text that Call would have parsed into `out`.
struct ISkyTextCaller {
  virtual HRESULT CallText(const std::wstring& module, const std::wstring& action,
                           const std::vector<std::pair<std::wstring, std::wstring>>& in, std::string* reply) = 0;

 protected:
  ~ISkyTextCaller() = default;
};

// Failure codes of the bridge (FACILITY_ITF range).
constexpr HRESULT SKY_E_REFUSED = static_cast<HRESULT>(0x80040201u);     // nothing listens on the port
constexpr HRESULT SKY_E_TIMEOUT = static_cast<HRESULT>(0x80040202u);     // connect or total time limit
constexpr HRESULT SKY_E_STATUS = static_cast<HRESULT>(0x80040203u);      // HTTP status other than 200
constexpr HRESULT SKY_E_CUT = static_cast<HRESULT>(0x80040204u);         // reply cut or connection reset
constexpr HRESULT SKY_E_FOREIGN = static_cast<HRESULT>(0x80040205u);     // port held by another user
constexpr HRESULT SKY_E_NOT_READY = static_cast<HRESULT>(0x80040206u);   // no reply recorded for this call
constexpr HRESULT SKY_E_CANCELLED = static_cast<HRESULT>(0x80040207u);   // the poll was stopped

// The error a failed SkyLink method raises at its call site.
class ESkyLinkError : public std::runtime_error {
 public:
  explicit ESkyLinkError(HRESULT hr);
  HRESULT Code() const { return m_hr; }
  // The port refused the connection: skyhost is not running.
  bool Refused() const { return m_hr == SKY_E_REFUSED; }

 private:
  HRESULT m_hr;
};

// Raising forms of the four methods the tray calls.
CComPtr<ISkyCaller> SkyCreateCaller(ISkyPort* port);
CComPtr<ISkyParam> SkyCreateParam(ISkyPort* port);
void SkyCall(ISkyCaller* caller, const std::wstring& module, const std::wstring& action, ISkyParam* in,
             ISkyParam* out, int32_t n);
std::wstring SkyGetValue(ISkyParam* param, const std::wstring& name);
void SkySetValue(ISkyParam* param, const std::wstring& name, const std::wstring& value);

// A plain key/value set (first value of a key wins on parse; SetValue
// replaces). Every port hands these out.
CComPtr<ISkyParam> NewSkyParam();
// Sets every pair of `pairs` into `param`, as SetValue one by one would
// (into a set that NewSkyParam made, moved in place of copied).
void SetSkyPairs(ISkyParam* param, std::vector<std::pair<std::wstring, std::wstring>> pairs);
// The pairs of a set that NewSkyParam made, read in place (null for any
// other set: ask Pairs()). Valid until the set changes.
const std::vector<std::pair<std::wstring, std::wstring>>* SkyPairsOf(ISkyParam* param);
// The pairs of `param`, moved out of a set that NewSkyParam made (left
// empty) and copied from any other.
std::vector<std::pair<std::wstring, std::wstring>> TakeSkyPairs(ISkyParam* param);
// How many times the reply text put into `param` named `name` (ParseSkyReply
// keeps the first value; this keeps count). 1 for a value set otherwise, 0
// when absent.
int SkyValueCount(ISkyParam* param, const std::wstring& name);
// Most values one reply may put into a set. A listing of the most tasks the
// tray polls holds about a sixth of it; a reply of tiny pairs up to the reply
// cap would otherwise hold hundreds of MiB of keys and values at once.
inline constexpr size_t kMaxReplyPairs = 65536;
// Fills `out` from a reply text: split on '&', each piece on its first '=',
// raw values, the first of duplicate keys kept, a piece without '=' skipped;
// pieces past the first kMaxReplyPairs with '=' are dropped with a log line.
void ParseSkyReply(std::string_view reply, ISkyParam* out);
