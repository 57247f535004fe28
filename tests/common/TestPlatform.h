#pragma once
// What the tests need from the operating system, on Linux and on Windows (where the tests run
// under Wine): the process id, loading a module, removing a registry segment, and a child
// process talked to over its stdin and stdout.

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <boost/interprocess/shared_memory_object.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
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

// A child process talked to over its stdin and stdout, one line per command.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
#if defined(_WIN32)
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, toChild = nullptr, fromChild = nullptr, childOut = nullptr;
    if (!::CreatePipe(&childIn, &toChild, &inherit, 0)) return;
    if (!::CreatePipe(&fromChild, &childOut, &inherit, 0)) {
      ::CloseHandle(childIn);
      ::CloseHandle(toChild);
      return;
    }
    ::SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);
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
    mIn = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(toChild), _O_WRONLY), "w");
    mOut = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(fromChild), _O_RDONLY), "r");
#else
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0) return;
    if (pipe(fromChild) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    mIn = fdopen(toChild[1], "w");
    mOut = fdopen(fromChild[0], "r");
#endif
  }
  ~ChildProcess() {
    if (mIn) std::fclose(mIn);
    if (mOut) std::fclose(mOut);
#if defined(_WIN32)
    if (mProcess) {
      ::WaitForSingleObject(mProcess, INFINITE);
      ::CloseHandle(mProcess);
    }
#else
    if (mPid > 0) waitpid(mPid, nullptr, 0);
#endif
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running() const {
#if defined(_WIN32)
    return mProcess && mIn && mOut;
#else
    return mPid > 0 && mIn && mOut;
#endif
  }
  // Sends one line (none when empty) and reads the answer line, without its newline.
  bool Ask(const std::string& command, std::string& answer) {
    if (!mIn || !mOut) return false;
    if (!command.empty()) {
      std::fprintf(mIn, "%s\n", command.c_str());
      std::fflush(mIn);
    }
    char line[256];
    if (!std::fgets(line, sizeof(line), mOut)) return false;
    answer = line;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return true;
  }
  // Sends one command and waits for its "ok".
  bool Send(const std::string& command) {
    std::string answer;
    return Ask(command, answer) && answer == "ok";
  }

 private:
#if defined(_WIN32)
  HANDLE mProcess = nullptr;
#else
  pid_t mPid = -1;
#endif
  FILE* mIn = nullptr;
  FILE* mOut = nullptr;
};

}  // namespace pulsetide::test
