// Minimal COM-style object model: interface ids, IUnknown, a reference
// counting base and a CComPtr-like smart pointer.
//
// The design's objects are reference counted, found by QueryInterface with a
// 16-byte interface id and report HRESULTs. There is no apartment, registry
// or marshalling here: objects live in one process and are called directly.
// Every interface declares its id as `static constexpr IID iid`.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "wintypes.h"

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

struct IUnknown {
  static constexpr IID iid{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  virtual HRESULT QueryInterface(const IID& riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// Implements IUnknown for a class that derives from one or more interfaces.
// QueryInterface answers IUnknown (through the first interface) and every
// listed interface; a null result pointer gives E_POINTER. The last Release
// deletes the object. Objects start with a count of 0: the creator AddRefs.
template <class First, class... Rest>
class ComObject : public First, public Rest... {
 public:
  HRESULT QueryInterface(const IID& riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IUnknown::iid) {
      *ppv = static_cast<First*>(this);
    } else if (!FindInterface<First, Rest...>(riid, ppv)) {
      return QueryOtherInterface(riid, ppv);
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_lRef; }
  ULONG Release() override {
    ULONG n = --m_lRef;
    if (n == 0) delete this;
    return n;
  }

 protected:
  ComObject() = default;
  ~ComObject() override = default;
  // For objects that answer further interfaces by hand (must AddRef).
  virtual HRESULT QueryOtherInterface(const IID&, void**) { return E_NOINTERFACE; }

 private:
  template <class I, class... More>
  bool FindInterface(const IID& riid, void** ppv) {
    if (riid == I::iid) {
      *ppv = static_cast<I*>(this);
      return true;
    }
    if constexpr (sizeof...(More) > 0) return FindInterface<More...>(riid, ppv);
    return false;
  }
  std::atomic<ULONG> m_lRef{0};
};

// Owning pointer to a COM-style interface: AddRef on copy, Release on reset.
template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(T* p) : p_(p) {  // NOLINT: implicit like the original
    if (p_) p_->AddRef();
  }
  CComPtr(const CComPtr& o) : CComPtr(o.p_) {}
  CComPtr(CComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~CComPtr() { Release(); }
  CComPtr& operator=(const CComPtr& o) {
    if (this != std::addressof(o)) {
      T* old = p_;
      p_ = o.p_;
      if (p_) p_->AddRef();
      if (old) old->Release();
    }
    return *this;
  }
  CComPtr& operator=(CComPtr&& o) noexcept {
    if (this != std::addressof(o)) {
      Release();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  CComPtr& operator=(T* p) { return *this = CComPtr(p); }

  void Release() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Takes over a reference the caller already owns.
  void Attach(T* p) {
    Release();
    p_ = p;
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  // Out-parameter: the pointer must be empty.
  T** operator&() { return &p_; }
  T* operator->() const { return p_; }
  operator T*() const { return p_; }  // NOLINT
  T* get() const { return p_; }
  bool operator!() const { return p_ == nullptr; }

  // QueryInterface for another interface into `out`.
  template <class Q>
  HRESULT QueryInterface(Q** out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(Q::iid, reinterpret_cast<void**>(out));
  }

 private:
  T* p_ = nullptr;
};
