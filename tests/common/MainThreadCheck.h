#pragma once
// The host's main thread, as a test host records it: every call the plug-in makes into the host
// is checked to come from the thread that made the check, and each one from another thread fails
// the test.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pulsetide::test {

class MainThreadCheck {
 public:
  MainThreadCheck() : mMain(std::this_thread::get_id()) {}
  void Check(const char* call) {
    ++calls;
    if (std::this_thread::get_id() != mMain) {
      ++offThread;
      ADD_FAILURE() << call << " called off the host's main thread";
    }
  }
  std::atomic<int> calls{0};
  std::atomic<int> offThread{0};

 private:
  std::thread::id mMain;
};

}  // namespace pulsetide::test
