#pragma once
// A plug-in of the tests' own for the VST3 wrapper tests: Pulsetide's configuration and
// parameters, with hooks that record what the wrapper calls, in a log that never allocates (so
// that it can be used on the audio path while allocations are counted).

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "IPluginBase.h"

namespace pulsetide::test {

enum class Hook {
  kParamChange,
  kReset,
  kMaxBlockSize,
  kProcess,
  kRestoreState,
  kSerialize,
  kUnserialize,
  kOpenWindow,
  kCloseWindow,
  kParentResize,
  kConstrain,
  kScreenScale,
  kDestroy,
};

struct Event {
  Hook hook;
  int i;
  double a;
  double b;
  size_t thread;  // hash of the calling thread's id
};

struct Spy {
  std::array<Event, 16384> events{};
  std::atomic<int> count{0};

  // Controls, set by a test before the call concerned.
  bool makePlugFails = false;
  bool serializeFails = false;
  bool openWindowFails = false;

  // What MakePlug was last given, and the plug-in it made.
  bool registryNameGiven = false;
  std::string registryName;
  iplug::IPluginBase* plug = nullptr;

  void Record(Hook hook, int i = 0, double a = 0.0, double b = 0.0) noexcept;
  std::vector<Event> Of(Hook hook) const;
  void Clear() { count.store(0); }
  void Reset() {
    Clear();
    makePlugFails = serializeFails = openWindowFails = false;
    registryNameGiven = false;
    registryName.clear();
  }
};

extern Spy gSpy;

}  // namespace pulsetide::test
