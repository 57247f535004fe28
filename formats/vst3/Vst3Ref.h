#pragma once
// Host-side helpers for holding the module's interfaces: a reference owner and a typed query.
// Used by our own hosts (the render tool, the test harness), never by the plug-in.

#include "Vst3Abi.h"

namespace pulsetide::vst3 {

// Owns one reference to an interface of the module and releases it when it goes.
template <class I>
class Ref {
 public:
  Ref() = default;
  explicit Ref(I* p) : mPtr(p) {}
  ~Ref() { Reset(); }
  Ref(Ref&& o) noexcept : mPtr(o.mPtr) { o.mPtr = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Reset();
      mPtr = o.mPtr;
      o.mPtr = nullptr;
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  I* get() const { return mPtr; }
  I* operator->() const { return mPtr; }
  explicit operator bool() const { return mPtr != nullptr; }
  const auto* vt() const { return mPtr->vtbl; }
  void Reset() {
    if (mPtr) mPtr->vtbl->release(mPtr);
    mPtr = nullptr;
  }

 private:
  I* mPtr = nullptr;
};

// Asks an interface for another one; empty when it is not offered.
template <class To, class From>
Ref<To> Query(From* from, const Uid& iid) {
  void* obj = nullptr;
  if (!from || from->vtbl->queryInterface(from, iid.bytes, &obj) != kResultOk || !obj) return {};
  return Ref<To>(static_cast<To*>(obj));
}

}  // namespace pulsetide::vst3
