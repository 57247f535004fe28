#pragma once
// Shared pieces of the registry tests: unique segment names, a raw view of a segment's bytes,
// and a lock holder.

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <atomic>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SharedRegistry.h"
#include "TestPlatform.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace pulsetide::test {

namespace bip = boost::interprocess;

// A segment name no other test (or test process) uses. Registry clients keep at most 63 bytes
// of a name, so the tag is cut to keep the whole name well below that.
inline std::string UniqueSegmentName(const char* tag) {
  static std::atomic<int> sCounter{0};
  return "pt_test_" + std::to_string(ProcessId()) + "_" + std::to_string(sCounter.fetch_add(1)) +
         "_" + std::string(tag).substr(0, 24);
}

inline bool SegmentExists(const std::string& name) {
  try {
    bip::shared_memory_object shm(bip::open_only, name.c_str(), bip::read_only);
    return true;
  } catch (...) {
    return false;
  }
}

// Whether the segment exists once a removal has had time to complete: Windows completes it at
// once, Wine a moment after the last handle closed.
inline bool SegmentExistsOnceSettled(const std::string& name) {
#if defined(_WIN32)
  for (int i = 0; i < 50 && SegmentExists(name); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
#endif
  return SegmentExists(name);
}

inline int64_t SegmentSize(const std::string& name) {
  try {
    bip::shared_memory_object shm(bip::open_only, name.c_str(), bip::read_only);
    bip::offset_t size = -1;
    shm.get_size(size);
    return static_cast<int64_t>(size);
  } catch (...) {
    return -1;
  }
}

// Creates an object of the given size, filled with zero bytes, private to this user as the
// registry's own objects are.
inline void CreateObject(const std::string& name, std::size_t size) {
#if defined(_WIN32)
  // The security the file inherits from Boost's shared folder, as the registry's own files.
  bip::shared_memory_object shm(bip::create_only, name.c_str(), bip::read_write);
#else
  bip::shared_memory_object shm(bip::create_only, name.c_str(), bip::read_write,
                                bip::permissions(0600));
#endif
  shm.truncate(static_cast<bip::offset_t>(size));
}

// Changes an object's size (a registry one byte too long, say).
inline void ResizeObject(const std::string& name, std::size_t size) {
  bip::shared_memory_object shm(bip::open_only, name.c_str(), bip::read_write);
  shm.truncate(static_cast<bip::offset_t>(size));
}

// Makes an object look untouched for the given number of seconds: the stale check leaves
// registries alone that were created or written moments ago.
inline void BackdateSegment(const std::string& name, int seconds = 3600) {
  bip::shared_memory_object shm(bip::open_only, name.c_str(), bip::read_write);
#if defined(_WIN32)
  // Boost's file behind the object: its creation and last write time, in 100 ns units.
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= static_cast<ULONGLONG>(seconds) * 10000000ULL;
  FILETIME then{t.LowPart, t.HighPart};
  ::SetFileTime(shm.get_mapping_handle().handle, &then, &then, &then);
#else
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  futimens(shm.get_mapping_handle().handle, times);
#endif
}

// Removes the segment when the test ends, whatever happens.
class SegmentCleaner {
 public:
  explicit SegmentCleaner(std::string name) : mName(std::move(name)) { Remove(); }
  ~SegmentCleaner() { Remove(); }
  SegmentCleaner(const SegmentCleaner&) = delete;
  SegmentCleaner& operator=(const SegmentCleaner&) = delete;
  void Remove() const { RemoveSegment(mName); }
  const std::string& Name() const { return mName; }
  const char* CName() const { return mName.c_str(); }

 private:
  std::string mName;
};

// A read-write mapping of a whole segment, for looking at and planting raw bytes.
class RawSegment {
 public:
  explicit RawSegment(const std::string& name)
      : mShm(bip::open_only, name.c_str(), bip::read_write), mRegion(mShm, bip::read_write) {}

  uint8_t* Bytes() { return static_cast<uint8_t*>(mRegion.get_address()); }
  std::size_t Size() const { return mRegion.get_size(); }
  SharedRegistry& Registry() { return *static_cast<SharedRegistry*>(mRegion.get_address()); }
  RegistrySlot& Slot(int i) { return Registry().slots[i]; }

  template <typename T>
  T Read(std::size_t offset) {
    T value;
    std::memcpy(&value, Bytes() + offset, sizeof(T));
    return value;
  }
  template <typename T>
  void Write(std::size_t offset, T value) {
    std::memcpy(Bytes() + offset, &value, sizeof(T));
  }

  int32_t LockValue() { return LockWord(Registry()).load(); }

 private:
  bip::shared_memory_object mShm;
  bip::mapped_region mRegion;
};

// Holds the registry lock word for its lifetime, as another process would.
class LockHolder {
 public:
  explicit LockHolder(RawSegment& segment) : mRegistry(segment.Registry()) {
    mHeld = TryLockOnce(mRegistry);
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool Held() const { return mHeld; }
  void Release() {
    if (mHeld) UnlockWord(mRegistry);
    mHeld = false;
  }

 private:
  SharedRegistry& mRegistry;
  bool mHeld = false;
};

inline int64_t NowSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace pulsetide::test
