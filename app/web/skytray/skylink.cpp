#include "app/web/skytray/skylink.h"

#include <unordered_map>

#include "platform/text.h"

namespace {

// Pairs in the order first set, with an index so that a listing of
// thousands of tasks reads in linear time.
class SkyParam : public ComObject<ISkyParam> {
 public:
  HRESULT GetValue(const std::wstring& name, std::wstring* value) override {
    if (!value) return E_POINTER;
    auto it = m_index.find(name);
    if (it == m_index.end()) {
      value->clear();
    } else {
      *value = m_pairs[it->second].second;
    }
    return S_OK;
  }
  HRESULT SetValue(const std::wstring& name, const std::wstring& value) override {
    auto [it, added] = m_index.emplace(name, m_pairs.size());
    if (added) {
      m_pairs.emplace_back(name, value);
    } else {
      m_pairs[it->second].second = value;
    }
    return S_OK;
  }
  std::vector<std::pair<std::wstring, std::wstring>> Pairs() override { return m_pairs; }
  // Parsing keeps the first of duplicate keys.
  void AddIfAbsent(std::wstring name, std::wstring value) {
    auto [it, added] = m_index.emplace(name, m_pairs.size());
    if (added) {
      m_pairs.emplace_back(std::move(name), std::move(value));
    } else {
      ++m_repeats[it->first];
    }
  }
  int Count(const std::wstring& name) const {
    if (!m_index.count(name)) return 0;
    auto it = m_repeats.find(name);
    return 1 + (it == m_repeats.end() ? 0 : it->second);
  }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> m_pairs;
  std::unordered_map<std::wstring, size_t> m_index;
  std::unordered_map<std::wstring, int> m_repeats;  // further values of a parsed key
};

}  // namespace

CComPtr<ISkyParam> NewSkyParam() { return CComPtr<ISkyParam>(new SkyParam); }

int SkyValueCount(ISkyParam* param, const std::wstring& name) {
  if (auto* p = dynamic_cast<SkyParam*>(param)) return p->Count(name);
  if (!param) return 0;
  for (const auto& kv : param->Pairs())
    if (kv.first == name) return 1;
  return 0;
}

void ParseSkyReply(std::string_view reply, ISkyParam* out) {
  auto* param = dynamic_cast<SkyParam*>(out);
  size_t pos = 0;
  while (pos <= reply.size()) {
    size_t amp = reply.find('&', pos);
    if (amp == std::string_view::npos) amp = reply.size();
    std::string_view piece = reply.substr(pos, amp - pos);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::wstring key = Utf8ToWide(piece.substr(0, eq));
      std::wstring value = Utf8ToWide(piece.substr(eq + 1));
      if (param) {
        param->AddIfAbsent(std::move(key), std::move(value));
      } else {
        bool present = false;
        for (const auto& kv : out->Pairs()) present = present || kv.first == key;
        if (!present) out->SetValue(key, value);
      }
    }
    pos = amp + 1;
  }
}

ESkyLinkError::ESkyLinkError(HRESULT hr) : std::runtime_error("SkyLink call failed"), m_hr(hr) {}

CComPtr<ISkyCaller> SkyCreateCaller(ISkyPort* port) {
  CComPtr<ISkyCaller> c;
  HRESULT hr = port ? port->CreateCaller(&c) : E_POINTER;
  if (FAILED(hr) || !c) throw ESkyLinkError(FAILED(hr) ? hr : E_FAIL);
  return c;
}

CComPtr<ISkyParam> SkyCreateParam(ISkyPort* port) {
  CComPtr<ISkyParam> p;
  HRESULT hr = port ? port->CreateParam(&p) : E_POINTER;
  if (FAILED(hr) || !p) throw ESkyLinkError(FAILED(hr) ? hr : E_FAIL);
  return p;
}

void SkyCall(ISkyCaller* caller, const std::wstring& module, const std::wstring& action, ISkyParam* in,
             ISkyParam* out, int32_t n) {
  HRESULT hr = caller ? caller->Call(module, action, in, out, n) : E_POINTER;
  if (FAILED(hr)) throw ESkyLinkError(hr);
}

std::wstring SkyGetValue(ISkyParam* param, const std::wstring& name) {
  std::wstring v;
  HRESULT hr = param ? param->GetValue(name, &v) : E_POINTER;
  if (FAILED(hr)) throw ESkyLinkError(hr);
  return v;
}

void SkySetValue(ISkyParam* param, const std::wstring& name, const std::wstring& value) {
  HRESULT hr = param ? param->SetValue(name, value) : E_POINTER;
  if (FAILED(hr)) throw ESkyLinkError(hr);
}
