#pragma once
// A flag that asks a thread to stop, and wakes it at once from its waits: a thread that waits
// in steps between ticks ends as soon as the flag is set instead of at the end of its step.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pulsetide {

class StopFlag {
 public:
  explicit StopFlag(bool set = false) : mSet(set) {}
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  StopFlag& operator=(bool set) {
    if (set) {
      Set();
    } else {
      mSet.store(false);
    }
    return *this;
  }

  // [any] Sets the flag and wakes every waiter.
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mSet.store(true);
    }
    mWake.notify_all();
  }

  bool load() const { return mSet.load(); }

  // Waits up to duration for the flag; true when it is set.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> duration) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mWake.wait_for(lock, duration, [this] { return mSet.load(); });
  }

 private:
  std::atomic<bool> mSet;
  mutable std::mutex mMutex;
  mutable std::condition_variable mWake;
};

}  // namespace pulsetide
