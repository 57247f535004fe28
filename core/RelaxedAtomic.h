#pragma once
// A value written whole by one thread and read by others without ordering: a relaxed atomic
// with the syntax of a plain field, so records that several threads touch read like plain
// records.

#include <atomic>

namespace pulsetide {

template <class T>
class RelaxedAtomic {
 public:
  constexpr RelaxedAtomic(T v = T{}) noexcept : mValue(v) {}  // NOLINT(google-explicit-constructor)
  RelaxedAtomic(const RelaxedAtomic& other) noexcept : mValue(other.load()) {}
  RelaxedAtomic& operator=(const RelaxedAtomic& other) noexcept {
    store(other.load());
    return *this;
  }
  RelaxedAtomic& operator=(T v) noexcept {
    store(v);
    return *this;
  }
  operator T() const noexcept { return load(); }  // NOLINT(google-explicit-constructor)
  T load() const noexcept { return mValue.load(std::memory_order_relaxed); }
  void store(T v) noexcept { mValue.store(v, std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<T>::is_always_lock_free);
  std::atomic<T> mValue;
};

}  // namespace pulsetide
