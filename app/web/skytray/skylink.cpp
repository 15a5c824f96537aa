/*
 * Stores name and value pairs in order, fills them from replies of the form a=1&b=2, and turns
 * failed link calls into ESkyLinkError. The free functions first test whether an ISkyParam is the
 * SkyParam defined here; if so they work on its pairs directly, else they go through the
 * interface. Inside SkyParam the pairs, repeat counts, key bits and index describe the same
 * entries and have to change together.
 */
#include "app/web/skytray/skylink.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "platform/text.h"

namespace {

// Pairs in the order first set. A state reply has a handful of pairs and is
// searched in place; a listing of thousands of tasks gets an index, so it
// still reads in linear time.
class SkyParam : public ComObject<ISkyParam> {
 public:
  // A missing name is no error: it gives S_OK and an empty text, just like a name set to nothing.
  // Count tells the two apart.
  HRESULT GetValue(const std::wstring& name, std::wstring* value) override {
    if (!value) return E_POINTER;
    size_t i = Find(name);
    if (i == kNone) {
      value->clear();
    } else {
      *value = m_pairs[i].second;
    }
    return S_OK;
  }
  HRESULT SetValue(const std::wstring& name, const std::wstring& value) override {
    size_t i = Find(name);
    if (i == kNone) {
      Append(name, value);
    } else {
      // The pair keeps its place in the order, and its repeat count is left alone.
      m_pairs[i].second = value;
    }
    return S_OK;
  }
  std::vector<std::pair<std::wstring, std::wstring>> Pairs() override { return m_pairs; }
  // Parsing keeps the first of duplicate keys.
  void AddIfAbsent(std::wstring name, std::wstring value) {
    size_t i = Find(name);
    if (i == kNone) {
      Append(std::move(name), std::move(value));
    } else {
      // After a=1&a=2 the value is 1 and Count answers 2.
      ++m_repeats[i];
    }
  }
  int Count(const std::wstring& name) const {
    size_t i = Find(name);
    return i == kNone ? 0 : 1 + m_repeats[i];
  }
  void Reserve(size_t n) {
    const bool moves = n > m_pairs.capacity();
    m_pairs.reserve(n);
    m_repeats.reserve(n);
    // Growing the vector relocates the strings, which would leave the index with dangling views.
    if (moves) Reindex();
  }
  const std::vector<std::pair<std::wstring, std::wstring>>& View() const { return m_pairs; }
  std::vector<std::pair<std::wstring, std::wstring>> Take() {
    std::vector<std::pair<std::wstring, std::wstring>> out = std::move(m_pairs);
    m_pairs.clear();
    m_repeats.clear();
    // The keys now belong to the caller's vector, so no view of them may stay behind.
    m_index.clear();
    m_keyBits = 0;
    return out;
  }
  // Adds to what is already held, and the last of duplicate keys wins, the opposite of
  // AddIfAbsent.
  void SetAll(std::vector<std::pair<std::wstring, std::wstring>> pairs) {
    Reserve(pairs.size());
    for (auto& [k, v] : pairs) {
      size_t i = Find(k);
      if (i == kNone) {
        Append(std::move(k), std::move(v));
      } else {
        m_pairs[i].second = std::move(v);
      }
    }
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr size_t kSearchedInPlace = 16;

  // For "ab" the shape is 2*7 + 97*3 + 98 = 403, and 403 & 63 selects bit 19. Different keys can
  // share a bit, so a set bit only means that the key may be present.
  static uint64_t KeyBit(const std::wstring& key) {
    size_t shape = key.size() * 7;
    if (!key.empty()) shape += static_cast<size_t>(key.front()) * 3 + static_cast<size_t>(key.back());
    return uint64_t{1} << (shape & 63);
  }

  size_t Find(const std::wstring& name) const {
    if (m_pairs.size() <= kSearchedInPlace) {
      // Most keys asked of a small set, parsed or set, are new to it: a
      // bit per key shape settles those without comparing texts.
      if (!(m_keyBits & KeyBit(name))) return kNone;
      for (size_t i = 0; i < m_pairs.size(); ++i)
        if (m_pairs[i].first == name) return i;
      return kNone;
    }
    auto it = m_index.find(name);
    return it == m_index.end() ? kNone : it->second;
  }
  void Append(std::wstring name, std::wstring value) {
    m_keyBits |= KeyBit(name);
    // Has to be read before the insertion, which is what relocates the pairs when they are full.
    const bool moves = m_pairs.size() == m_pairs.capacity();
    m_pairs.emplace_back(std::move(name), std::move(value));
    m_repeats.push_back(0);
    if (m_pairs.size() <= kSearchedInPlace) return;
    // The 17th pair finds the index empty and builds it for the 16 before it as well.
    if (moves || m_index.empty()) {
      Reindex();
    } else {
      // The view is taken from the stored key, since the name argument has been moved from.
      m_index.emplace(m_pairs.back().first, m_pairs.size() - 1);
    }
  }
  // The index views the keys where the pairs hold them; a short key lives
  // inside its string, so it moves when the pairs do.
  void Reindex() {
    m_index.clear();
    if (m_pairs.size() <= kSearchedInPlace) return;
    m_index.reserve(2 * m_pairs.size());
    for (size_t i = 0; i < m_pairs.size(); ++i) m_index.emplace(m_pairs[i].first, i);
  }

  std::vector<std::pair<std::wstring, std::wstring>> m_pairs;
  std::vector<int> m_repeats;  // further values of a parsed key, by position
  // Only past kSearchedInPlace pairs; keys are views of the pairs' own, so a
  // listing of thousands of tasks does not hold each key twice.
  std::unordered_map<std::wstring_view, size_t> m_index;
  uint64_t m_keyBits = 0;  // KeyBit of every key held
};

}  // namespace

CComPtr<ISkyParam> NewSkyParam() { return CComPtr<ISkyParam>(new SkyParam); }

void SetSkyPairs(ISkyParam* param, std::vector<std::pair<std::wstring, std::wstring>> pairs) {
  if (auto* p = dynamic_cast<SkyParam*>(param)) return p->SetAll(std::move(pairs));
  if (!param) return;
  for (const auto& [k, v] : pairs) param->SetValue(k, v);
}

// The pointer leads into the param itself: it is valid only while the param lives and shows later
// changes.
const std::vector<std::pair<std::wstring, std::wstring>>* SkyPairsOf(ISkyParam* param) {
  auto* p = dynamic_cast<SkyParam*>(param);
  return p ? &p->View() : nullptr;
}

// Empties a SkyParam instead of copying it.
std::vector<std::pair<std::wstring, std::wstring>> TakeSkyPairs(ISkyParam* param) {
  if (auto* p = dynamic_cast<SkyParam*>(param)) return p->Take();
  return param ? param->Pairs() : std::vector<std::pair<std::wstring, std::wstring>>{};
}

// Other implementations keep no repeat count here, so for them the answer is at most 1.
int SkyValueCount(ISkyParam* param, const std::wstring& name) {
  if (auto* p = dynamic_cast<SkyParam*>(param)) return p->Count(name);
  if (!param) return 0;
  for (const auto& kv : param->Pairs())
    if (kv.first == name) return 1;
  return 0;
}

void ParseSkyReply(std::string_view reply, ISkyParam* out) {
  // Room is reserved for one pair more than there are ampersands, up to the limit, so the index is
  // not rebuilt while parsing.
  auto* param = dynamic_cast<SkyParam*>(out);
  if (param)
    param->Reserve(std::min(kMaxReplyPairs, static_cast<size_t>(std::count(reply.begin(), reply.end(), '&')) + 1));
  size_t pos = 0;
  size_t parsed = 0;
  // The last piece has no ampersand after it; its end is set to the reply's size, and the next pos
  // lies past it and ends the loop.
  while (pos <= reply.size()) {
    size_t amp = reply.find('&', pos);
    if (amp == std::string_view::npos) amp = reply.size();
    std::string_view piece = reply.substr(pos, amp - pos);
    size_t eq = piece.find('=');
    // A piece without an equals sign is skipped and does not count towards the limit; repeated
    // keys do count.
    if (eq != std::string_view::npos) {
      if (parsed++ == kMaxReplyPairs) {
        std::fprintf(stderr, "skytray: a reply of skyhost holds more than %zu values; the rest is dropped\n",
                     kMaxReplyPairs);
        break;
      }
      // Split at the first equals sign, so k=a=b gives the value a=b.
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

// A null port gives E_POINTER, and a call that succeeds without delivering an object gives E_FAIL,
// so the returned pointer is not null.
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
