#pragma once
// What the tests need from the operating system, on Linux and on Windows (where the tests run
// under Wine): the process id, loading a module, removing a registry segment, and a child
// process talked to over its stdin and stdout.

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <process.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <filesystem>
#else
extern char** environ;
#endif

namespace pulsetide::test {

#if defined(_WIN32)
// UTF-8 to UTF-16; for a path, with the separators Windows prefers.
inline std::wstring WidePath(const std::string& utf8, bool isPath = true) {
  std::wstring wide(utf8.size(), L'\0');
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      wide.data(), static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (isPath)
    for (wchar_t& c : wide)
      if (c == L'/') c = L'\\';
  return wide;
}
#endif

inline uint64_t ProcessId() {
#if defined(_WIN32)
  return static_cast<uint64_t>(::GetCurrentProcessId());
#else
  return static_cast<uint64_t>(::getpid());
#endif
}

// Removes a registry segment. On Windows Boost keeps the object as a file in its shared folder;
// a file that the removal leaves behind is deleted directly.
inline void RemoveSegment(const std::string& name) {
  namespace bip = boost::interprocess;
#if !defined(_WIN32)
  // A per-user registry in the user's runtime folder is a file named by its path.
  if (!name.empty() && name[0] == '/') {
    ::unlink(name.c_str());
    return;
  }
#endif
  bip::shared_memory_object::remove(name.c_str());
#if defined(_WIN32)
  try {
    std::string dir;
    bip::ipcdetail::get_shared_dir(dir);
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(dir) / name, ec);
  } catch (...) {
  }
#endif
}

// A module loaded into this process; it stays loaded for the whole test program.
class LoadedModule {
 public:
  explicit LoadedModule(const char* path) {
#if defined(_WIN32)
    // The path as the tests spell it (UTF-8, forward slashes allowed).
    mHandle = ::LoadLibraryExW(WidePath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!mHandle) mError = "LoadLibrary failed with error " + std::to_string(::GetLastError());
#else
    mHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!mHandle) mError = dlerror();
#endif
  }
  void* Handle() const {
    return mHandle;
  }
  const std::string& Error() const {
    return mError;
  }
  void* Symbol(const char* name) const {
    if (!mHandle) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(mHandle), name));
#else
    return dlsym(mHandle, name);
#endif
  }

 private:
  void* mHandle = nullptr;
  std::string mError;
};

// A child process with its stdin and stdout connected to pipes. Every read has a deadline;
// a child still running when this is destroyed is killed.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& args) {
#if defined(_WIN32)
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
#else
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
#endif
  }
  ~ChildProcess() {
    CloseStdin();
#if defined(_WIN32)
    if (mProcess && !mExited) {
      ::TerminateProcess(mProcess, 137);
      Wait();
    }
    if (mStdout) ::CloseHandle(mStdout);
    if (mProcess) ::CloseHandle(mProcess);
#else
    if (mPid > 0 && !mExited) {
      ::kill(mPid, SIGKILL);
      Wait();
    }
    if (mStdout >= 0) ::close(mStdout);
#endif
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

#if defined(_WIN32)
  bool Started() const {
    return mProcess != nullptr;
  }
#else
  bool Started() const {
    return mPid > 0;
  }
#endif

  // One line of the child's output without its line end, or nothing on timeout or end of output.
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
      if (std::chrono::steady_clock::now() >= deadline || !ReadSome(deadline)) return std::nullopt;
    }
  }

  // All remaining output until the child closes it.
  std::string ReadAll() {
    std::string all = std::move(mBuffer);
    mBuffer.clear();
    char chunk[4096];
#if defined(_WIN32)
    DWORD n = 0;
    while (mStdout && ::ReadFile(mStdout, chunk, sizeof(chunk), &n, nullptr) && n > 0)
      all.append(chunk, n);
#else
    ssize_t n;
    while (mStdout >= 0 && (n = ::read(mStdout, chunk, sizeof(chunk))) > 0)
      all.append(chunk, static_cast<std::size_t>(n));
#endif
    return all;
  }

  // Writes one line to the child's input.
  bool WriteLine(const std::string& line) {
    const std::string data = line + "\n";
#if defined(_WIN32)
    DWORD written = 0;
    return mStdin &&
           ::WriteFile(mStdin, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
           written == data.size();
#else
    if (mStdin < 0) return false;
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(mStdin, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
#endif
  }

  // Sends one line (none when empty) and reads the answer line.
  bool Ask(const std::string& command, std::string& answer) {
    if (!command.empty() && !WriteLine(command)) return false;
    std::optional<std::string> line = ReadLine();
    if (!line) return false;
    answer = std::move(*line);
    return true;
  }
  // Sends one command and waits for its "ok".
  bool Send(const std::string& command) {
    std::string answer;
    return Ask(command, answer) && answer == "ok";
  }

#if !defined(_WIN32)
  void Signal(int signal) {
    if (mPid > 0 && !mExited) ::kill(mPid, signal);
  }
#endif

  void CloseStdin() {
#if defined(_WIN32)
    if (mStdin) ::CloseHandle(mStdin);
    mStdin = nullptr;
#else
    if (mStdin >= 0) ::close(mStdin);
    mStdin = -1;
#endif
  }

  // Waits for the child and returns its exit status (on Linux -1 when it did not exit normally).
  int Wait() {
    if (!Started()) return -1;
    if (!mExited) {
#if defined(_WIN32)
      ::WaitForSingleObject(mProcess, INFINITE);
      DWORD code = 0;
      mStatus = ::GetExitCodeProcess(mProcess, &code) ? static_cast<int>(code) : -1;
#else
      int status = 0;
      while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
      }
      mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
      mExited = true;
    }
    return mStatus;
  }

 private:
  // Appends what the child wrote, waiting for it at most until the deadline. False once the
  // child has closed its output.
  bool ReadSome([[maybe_unused]] std::chrono::steady_clock::time_point deadline) {
    char chunk[256];
#if defined(_WIN32)
    if (!mStdout) return false;
    DWORD available = 0;
    if (!::PeekNamedPipe(mStdout, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) {
      ::Sleep(5);
      return true;
    }
    DWORD n = 0;
    if (!::ReadFile(mStdout, chunk, std::min<DWORD>(available, sizeof(chunk)), &n, nullptr) ||
        n == 0)
      return false;
    mBuffer.append(chunk, n);
#else
    if (mStdout < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{mStdout, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return true;
    const ssize_t n = ::read(mStdout, chunk, sizeof(chunk));
    if (n <= 0) return false;
    mBuffer.append(chunk, static_cast<std::size_t>(n));
#endif
    return true;
  }

#if defined(_WIN32)
  HANDLE mProcess = nullptr;
  HANDLE mStdin = nullptr;
  HANDLE mStdout = nullptr;
#else
  pid_t mPid = -1;
  int mStdin = -1;
  int mStdout = -1;
#endif
  bool mExited = false;
  int mStatus = -1;
  std::string mBuffer;
};

}  // namespace pulsetide::test
