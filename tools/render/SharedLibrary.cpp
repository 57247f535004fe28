/*
 * Wraps dynamic loading, the executable's path, the process id and the stderr terminal check for
 * Windows and POSIX. The branch is chosen at compile time. Both loaders make the path absolute
 * first, and both report a failure as one line of text.
 */
#include "SharedLibrary.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <vector>

namespace pulsetide::render {

#if defined(_WIN32)

void* LoadSharedLibrary(const std::string& path, std::string& error) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), ec);
  // With an absolute path, LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the module's
  // dependencies in its own directory.
  HMODULE module = ::LoadLibraryExW(full.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) error = "LoadLibrary failed with error " + std::to_string(::GetLastError());
  return module;
}

void* SharedLibrarySymbol(void* library, const char* name) {
  return library ? reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name))
                 : nullptr;
}

void CloseSharedLibrary(void* library) {
  if (library) ::FreeLibrary(static_cast<HMODULE>(library));
}

std::string ExecutablePath() {
  std::vector<wchar_t> name(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  // 32768 wide characters is the longest Windows path. A result that fills the buffer may be
  // truncated, so it yields an empty string.
  if (n == 0 || n >= name.size()) return {};
  return std::filesystem::path(std::wstring(name.data(), n)).string();
}

unsigned long CurrentProcessId() {
  return ::GetCurrentProcessId();
}

bool StderrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

#else

void* LoadSharedLibrary(const std::string& path, std::string& error) {
  std::error_code ec;
  const std::string full = std::filesystem::absolute(path, ec).string();
  // Clears any earlier error so the message read after a failed dlopen belongs to this call.
  dlerror();
  // RTLD_NOW resolves every symbol at load, so missing ones fail here and not at first use.
  void* handle = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    error = e ? e : "unknown error";
    // Line breaks in the loader's message are flattened so the reason stays on one line.
    for (char& c : error)
      if (c == '\n' || c == '\r') c = ' ';
  }
  return handle;
}

void* SharedLibrarySymbol(void* library, const char* name) {
  return library ? dlsym(library, name) : nullptr;
}

void CloseSharedLibrary(void* library) {
  if (library) dlclose(library);
}

std::string ExecutablePath() {
  std::error_code ec;
  // Linux-specific. Any error reading the link gives an empty string.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

unsigned long CurrentProcessId() {
  return static_cast<unsigned long>(::getpid());
}

bool StderrIsTerminal() {
  return ::isatty(STDERR_FILENO) != 0;
}

#endif

}  // namespace pulsetide::render
