#pragma once
// A registry segment of a test's own: unique per process and per call, removed when the
// fixture goes away, so tests never touch the registry real hosts use and can run in parallel.

#include <atomic>
#include <string>

#include "TestPlatform.h"

namespace pulsetide::test {

inline std::string UniqueRegistryName(const char* tag) {
  static std::atomic<int> sCounter{0};
  return std::string("pt_test_") + tag + "_" + std::to_string(ProcessId()) + "_" +
         std::to_string(sCounter.fetch_add(1));
}

class ScopedRegistry {
 public:
  explicit ScopedRegistry(const char* tag) : mName(UniqueRegistryName(tag)) { Remove(); }
  ~ScopedRegistry() { Remove(); }
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;
  const char* Name() const { return mName.c_str(); }
  void Remove() const { RemoveSegment(mName); }

 private:
  std::string mName;
};

}  // namespace pulsetide::test
