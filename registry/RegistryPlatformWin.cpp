// Windows implementation of the registry's operating-system side, on the object that
// Boost.Interprocess's shared_memory_object uses on Windows: a file of the given name in Boost's
// shared folder (named after the boot, under the machine's common application data folder),
// opened with the same access and sharing as Boost opens it and mapped as a file mapping. Other
// Windows builds map that very file, so instances of all of them meet.
//
// This file calls KERNEL32 only. The modules' ADVAPI32 imports (RegOpenKeyExA, RegQueryValueExA,
// RegCloseKey, InitializeSecurityDescriptor, SetSecurityDescriptorDacl) come from
// Boost.Interprocess: it reads the boot time that names its shared folder from the registry and
// creates that folder with a security descriptor of its own. Nothing here reads or sets a file's
// security descriptor, so the file keeps the security it inherits from Boost's shared folder:
// full access for its creator, the system and the administrators, and at most read access for
// other users. An object another user created is therefore refused when it cannot be opened for
// writing (kForeign); whether one that other users may access was planted with wider rights
// cannot be told here, so kExposed is never reported on Windows. The per-user registry is the
// name with the user's name appended, in the same folder.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <boost/interprocess/detail/shared_dir_helpers.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "RegistryPlatform.h"

namespace pulsetide::platform {

namespace {

namespace bip = boost::interprocess;

// Boost opens the file with every sharing mode, so that the name can be removed while in use.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A removal that has not completed after this many steps is left to complete later: Wine
// deletes a removed file only a moment after the last handle on it closed.
constexpr int kRemoveWaitSteps = 100;
constexpr auto kRemoveWaitStep = std::chrono::milliseconds(10);

// The path of the file behind the name; with create, Boost's shared folder is created first
// (and the folders of earlier boots are cleaned, as Boost does when it creates an object).
bool ObjectPath(const char* name, std::string& path, bool create) {
  if (name == nullptr || name[0] == '\0') return false;
  // A name is one file in the shared folder, never a path.
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == '/' || *c == '\\' || *c == ':') return false;
  }
  try {
    if (create)
      bip::ipcdetail::create_shared_dir_cleaning_old_and_get_filepath(name, path);
    else
      bip::ipcdetail::shared_filepath(name, path);
    return true;
  } catch (...) {
    return false;
  }
}

HANDLE H(const ObjectHandle& object) {
  return reinterpret_cast<HANDLE>(object.Native());
}

// Whether the file's attributes say it is not a plain file (a folder, a link, a device).
bool NotPlainFile(DWORD attributes) {
  return (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0;
}

constexpr uint64_t kTicksPerSecond = 10000000;  // FILETIME counts 100 ns units
constexpr int64_t kEpochDelta = 11644473600;    // 1601-01-01 to 1970-01-01, in seconds

int64_t UnixSeconds(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDelta;
}

}  // namespace

void ObjectHandle::Close() {
  if (mNative >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(mNative));
  mNative = -1;
}

void Mapping::Unmap() {
  if (mAddress != nullptr) ::UnmapViewOfFile(mAddress);
  mAddress = nullptr;
  mSize = 0;
}

bool Mapping::Map(const ObjectHandle& object, std::size_t size, bool writable) {
  Unmap();
  if (!object.Valid() || size == 0) return false;
  // A mapping of the file's current size: a view beyond the end of a shorter file fails here
  // instead of faulting later. The view keeps the mapping alive once its handle is closed.
  HANDLE mapping = ::CreateFileMappingA(H(object), nullptr,
                                        writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  void* address = ::MapViewOfFile(
      mapping, writable ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size);
  ::CloseHandle(mapping);
  if (address == nullptr) return false;
  mAddress = address;
  mSize = size;
  return true;
}

ObjectStatus CreateObject(const char* name, std::size_t size, ObjectHandle& out) {
  out.Close();
  std::string path;
  if (!ObjectPath(name, path, true)) return ObjectStatus::kError;
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return ObjectStatus::kExists;
    // A folder at the name, or a file whose removal is still pending.
    if (::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return ObjectStatus::kExists;
    return ObjectStatus::kError;
  }
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    ::CloseHandle(h);
    ::DeleteFileA(path.c_str());
    return ObjectStatus::kError;
  }
  out.Reset(reinterpret_cast<intptr_t>(h));
  return ObjectStatus::kOk;
}

ObjectStatus OpenObject(const char* name, bool writable, ObjectHandle& out, bool allowExposed) {
  (void)allowExposed;  // exposure cannot be told here (see the head of the file)
  out.Close();
  std::string path;
  if (!ObjectPath(name, path, false)) return ObjectStatus::kError;
  // Never through a link: a link at the name opens as itself and is refused below. Opening a
  // file in a folder never waits.
  HANDLE h =
      ::CreateFileA(path.c_str(), writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, kShareAll,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return ObjectStatus::kMissing;
      case ERROR_ACCESS_DENIED: {
        // A folder opens only with backup semantics; a file whose removal is pending cannot
        // be opened at all. Anything else denied to us is another user's.
        const DWORD attributes = ::GetFileAttributesA(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return ObjectStatus::kMissing;
        return NotPlainFile(attributes) ? ObjectStatus::kNotRegular : ObjectStatus::kForeign;
      }
      default:
        return ObjectStatus::kError;
    }
  }
  BY_HANDLE_FILE_INFORMATION info{};
  ObjectStatus status = ObjectStatus::kOk;
  if (!::GetFileInformationByHandle(h, &info))
    status = ObjectStatus::kError;
  else if (NotPlainFile(info.dwFileAttributes) || ::GetFileType(h) != FILE_TYPE_DISK)
    status = ObjectStatus::kNotRegular;
  if (status != ObjectStatus::kOk) {
    ::CloseHandle(h);
    return status;
  }
  out.Reset(reinterpret_cast<intptr_t>(h));
  return ObjectStatus::kOk;
}

bool ObjectSize(const ObjectHandle& object, uint64_t& size) {
  LARGE_INTEGER bytes;
  if (!object.Valid() || !::GetFileSizeEx(H(object), &bytes) || bytes.QuadPart < 0) return false;
  size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}

bool ObjectModified(const ObjectHandle& object, int64_t& seconds) {
  FILETIME written;
  if (!object.Valid() || !::GetFileTime(H(object), nullptr, nullptr, &written)) return false;
  seconds = UnixSeconds(written);
  return true;
}

bool SetObjectModified(const ObjectHandle& object, int64_t seconds) {
  if (!object.Valid()) return false;
  const uint64_t ticks = static_cast<uint64_t>(seconds + kEpochDelta) * kTicksPerSecond;
  FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  return ::SetFileTime(H(object), nullptr, &t, &t) != 0;
}

bool StillNamed(const ObjectHandle& object, const char* name) {
  BY_HANDLE_FILE_INFORMATION mine{};
  if (!object.Valid() || !::GetFileInformationByHandle(H(object), &mine))
    return true;  // cannot tell
  std::string path;
  if (!ObjectPath(name, path, false)) return true;
  HANDLE h = ::CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION named{};
  const bool same =
      !::GetFileInformationByHandle(h, &named) ||
      (mine.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
       mine.nFileIndexHigh == named.nFileIndexHigh && mine.nFileIndexLow == named.nFileIndexLow);
  ::CloseHandle(h);
  return same;
}

void RemoveObject(const char* name) {
  std::string path;
  if (!ObjectPath(name, path, false)) return;
  // Boost renames a file in use out of the way and deletes it when its last user lets go, so
  // that the name is free at once, as other builds expect. Where that fails (Wine), the file is
  // deleted plainly; Wine frees the name a moment after the last handle closed.
  if (!bip::shared_memory_object::remove(name)) ::DeleteFileA(path.c_str());
  for (int i = 0; i < kRemoveWaitSteps; ++i) {
    if (::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    std::this_thread::sleep_for(kRemoveWaitStep);
  }
}

void PerUserName(const char* base, char (&out)[kPathSize]) {
  // The account name of the session's environment (the account calls live in advapi32): ASCII
  // letters, digits, '-' and '_' as they are, anything else as four hex digits, so that the
  // name stays one file name. Without a user name, the session's number.
  char user[kNameSize * 2] = {};
  std::size_t used = 0;
  wchar_t wide[128];
  const DWORD n = ::GetEnvironmentVariableW(L"USERNAME", wide, 128);
  if (n > 0 && n < 128) {
    for (DWORD i = 0; i < n && used + 5 < sizeof(user); ++i) {
      const wchar_t c = wide[i];
      if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
          c == L'-' || c == L'_') {
        user[used++] = static_cast<char>(c);
      } else {
        used += static_cast<std::size_t>(
            std::snprintf(user + used, sizeof(user) - used, "%04x", static_cast<unsigned>(c)));
      }
    }
  } else {
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    std::snprintf(user, sizeof(user), "s%lu", static_cast<unsigned long>(session));
  }
  char text[kNameSize * 3];
  std::snprintf(text, sizeof(text), "%s_u%s", base != nullptr ? base : "", user);
  char name[kNameSize];
  CopyCallerName(name, text);
  std::memcpy(out, name, sizeof(name));
  out[sizeof(out) - 1] = '\0';
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(::GetCurrentProcessId());
}

bool ProcessGone(uint32_t pid) {
  if (pid == 0) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // No process has the id (any more); a process we may not look at counts as running.
  if (h == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  // A process that ended but is still held open by someone has an exit code.
  const bool gone = ::GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
  ::CloseHandle(h);
  return gone;
}

namespace {
// The stamp of a process whose id does not fit: it names no process.
constexpr uint32_t kUncheckedStamp = 0x7FFFFFFF;
}  // namespace

uint32_t ProcessStamp() {
  // Windows has one process id space; its ids are multiples of 4, never 0 or 1.
  const DWORD pid = ::GetCurrentProcessId();
  return pid >= 2 && pid < kUncheckedStamp ? static_cast<uint32_t>(pid) : kUncheckedStamp;
}

Liveness StampLiveness(uint32_t stamp) {
  if (stamp < 2 || stamp >= kUncheckedStamp) return Liveness::kUnknown;
  return ProcessGone(stamp) ? Liveness::kGone : Liveness::kRunning;
}

bool ReserveObject(const ObjectHandle& object, std::size_t size) {
  // Setting the end of a file allocates its storage on Windows (CreateObject fails when the
  // space is missing): only the size needs checking.
  uint64_t have = 0;
  return ObjectSize(object, have) && have >= size;
}

}  // namespace pulsetide::platform
