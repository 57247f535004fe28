#pragma once
// Shared pieces of the registry tests: unique segment names, a raw view of a segment's bytes,
// a lock holder, and a child process driven through pipes.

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

#if defined(_WIN32)
// A child process with its stdin and stdout connected to pipes.
class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!::CreatePipe(&childIn, &mStdin, &inherit, 0)) return;
    if (!::CreatePipe(&mStdout, &childOut, &inherit, 0)) {
      ::CloseHandle(childIn);
      return;
    }
    ::SetHandleInformation(mStdin, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(mStdout, HANDLE_FLAG_INHERIT, 0);
    std::wstring commandLine;
    for (const std::string& a : args) {
      if (!commandLine.empty()) commandLine += L' ';
      commandLine += L'"' + WidePath(a, commandLine.empty()) + L'"';
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                         &startup, &info)) {
      mProcess = info.hProcess;
      ::CloseHandle(info.hThread);
    }
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
  }
  ~HelperProcess() {
    CloseStdin();
    if (mProcess && !mExited) {
      ::TerminateProcess(mProcess, 137);
      Wait();
    }
    if (mStdout) ::CloseHandle(mStdout);
    if (mProcess) ::CloseHandle(mProcess);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool Started() const { return mProcess != nullptr; }

  // One line of the child's output without its newline, or nothing on timeout or end of output.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t nl = mBuffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = mBuffer.substr(0, nl);
        mBuffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (std::chrono::steady_clock::now() >= deadline || !mStdout) return std::nullopt;
      DWORD available = 0;
      if (!::PeekNamedPipe(mStdout, nullptr, 0, nullptr, &available, nullptr))
        return std::nullopt;  // the child closed its output
      if (available == 0) {
        ::Sleep(5);
        continue;
      }
      char chunk[256];
      DWORD n = 0;
      if (!::ReadFile(mStdout, chunk, std::min<DWORD>(available, sizeof(chunk)), &n, nullptr) ||
          n == 0)
        return std::nullopt;
      mBuffer.append(chunk, n);
    }
  }

  // All remaining output until the child closes it.
  std::string ReadAll() {
    std::string all = mBuffer;
    mBuffer.clear();
    if (!mStdout) return all;
    char chunk[4096];
    DWORD n = 0;
    while (::ReadFile(mStdout, chunk, sizeof(chunk), &n, nullptr) && n > 0) all.append(chunk, n);
    return all;
  }

  void CloseStdin() {
    if (mStdin) ::CloseHandle(mStdin);
    mStdin = nullptr;
  }

  // Waits for the child and returns its exit status.
  int Wait() {
    if (!mProcess) return -1;
    if (!mExited) {
      ::WaitForSingleObject(mProcess, INFINITE);
      DWORD code = 0;
      mStatus = ::GetExitCodeProcess(mProcess, &code) ? static_cast<int>(code) : -1;
      mExited = true;
    }
    return mStatus;
  }

 private:
  HANDLE mProcess = nullptr;
  HANDLE mStdin = nullptr;
  HANDLE mStdout = nullptr;
  bool mExited = false;
  int mStatus = -1;
  std::string mBuffer;
};
#else
// A child process with its stdin and stdout connected to pipes.
class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& args) {
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    mStdin = toChild[1];
    mStdout = fromChild[0];
  }
  ~HelperProcess() {
    CloseStdin();
    if (mPid > 0 && !mExited) {
      ::kill(mPid, SIGKILL);
      Wait();
    }
    if (mStdout >= 0) ::close(mStdout);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool Started() const { return mPid > 0; }

  // One line of the child's output without its newline, or nothing on timeout or end of output.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t nl = mBuffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = mBuffer.substr(0, nl);
        mBuffer.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || mStdout < 0) return std::nullopt;
      pollfd p{mStdout, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(mStdout, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      mBuffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // All remaining output until the child closes it.
  std::string ReadAll() {
    std::string all = mBuffer;
    mBuffer.clear();
    if (mStdout < 0) return all;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(mStdout, chunk, sizeof(chunk))) > 0)
      all.append(chunk, static_cast<std::size_t>(n));
    return all;
  }

  void Signal(int signal) {
    if (mPid > 0 && !mExited) ::kill(mPid, signal);
  }

  void CloseStdin() {
    if (mStdin >= 0) ::close(mStdin);
    mStdin = -1;
  }

  // Waits for the child and returns its exit status (-1 when it did not exit normally).
  int Wait() {
    if (mPid <= 0) return -1;
    if (!mExited) {
      int status = 0;
      while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
      }
      mExited = true;
      mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return mStatus;
  }

 private:
  pid_t mPid = -1;
  int mStdin = -1;
  int mStdout = -1;
  bool mExited = false;
  int mStatus = -1;
  std::string mBuffer;
};
#endif

}  // namespace pulsetide::test
