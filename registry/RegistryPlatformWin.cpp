// Windows implementation of the registry's operating-system side: named file mappings backed by
// the paging file, in the session's local namespace. A mapping's default security admits only
// its creator (and the system); an object at the name that is not a file mapping, or whose
// owner is another user, is refused. Mappings have no modification time and vanish with their
// last handle, so removing one and its modification time are no-ops here.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <aclapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "RegistryPlatform.h"

namespace pulsetide::platform {

namespace {

std::wstring ObjectPath(const char* name) {
  std::wstring path = L"Local\\";
  for (const char* c = name; c != nullptr && *c != '\0'; ++c)
    path += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  return path;
}

HANDLE H(const ObjectHandle& object) {
  return reinterpret_cast<HANDLE>(object.Native());
}

// The user the process runs as; caller frees the buffer with LocalFree.
TOKEN_USER* ProcessUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD bytes = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &bytes);
  auto* user = static_cast<TOKEN_USER*>(::LocalAlloc(LMEM_FIXED, bytes));
  if (user != nullptr && !::GetTokenInformation(token, TokenUser, user, bytes, &bytes)) {
    ::LocalFree(user);
    user = nullptr;
  }
  ::CloseHandle(token);
  return user;
}

// The default owner of objects this process creates (for an administrator, the administrators'
// group rather than the user); caller frees the buffer with LocalFree.
TOKEN_OWNER* ProcessDefaultOwner() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD bytes = 0;
  ::GetTokenInformation(token, TokenOwner, nullptr, 0, &bytes);
  auto* owner = static_cast<TOKEN_OWNER*>(::LocalAlloc(LMEM_FIXED, bytes));
  if (owner != nullptr && !::GetTokenInformation(token, TokenOwner, owner, bytes, &bytes)) {
    ::LocalFree(owner);
    owner = nullptr;
  }
  ::CloseHandle(token);
  return owner;
}

// Whether the object's owner is the user this process runs as, or the owner this process gives
// the objects it creates (true when the system records no owner).
bool OwnedByThisUser(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  // No owner at all (Wine records none): access is left to the mapping's security alone.
  bool same = owner == nullptr;
  if (owner != nullptr) {
    if (TOKEN_USER* user = ProcessUser()) {
      same = ::EqualSid(owner, user->User.Sid) != 0;
      ::LocalFree(user);
    }
    if (TOKEN_OWNER* defaultOwner = ProcessDefaultOwner()) {
      same = same || ::EqualSid(owner, defaultOwner->Owner) != 0;
      ::LocalFree(defaultOwner);
    }
  }
  ::LocalFree(descriptor);
  return same;
}

}  // namespace

const char* Describe(ObjectStatus status) {
  switch (status) {
    case ObjectStatus::kOk:
      return "";
    case ObjectStatus::kMissing:
      return "no object carries the name";
    case ObjectStatus::kExists:
      return "the name is taken";
    case ObjectStatus::kNotRegular:
      return "the name is taken by something that is not a shared memory object";
    case ObjectStatus::kForeign:
      return "it belongs to another user";
    case ObjectStatus::kExposed:
      return "other users have access to it";
    case ObjectStatus::kError:
      break;
  }
  return "it cannot be opened";
}

void ObjectHandle::Close() {
  if (mNative >= 0 && mNative != 0) ::CloseHandle(reinterpret_cast<HANDLE>(mNative));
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
  void* address = ::MapViewOfFile(
      H(object), writable ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size);
  if (address == nullptr) return false;
  mAddress = address;
  mSize = size;
  return true;
}

ObjectStatus CreateObject(const char* name, std::size_t size, ObjectHandle& out) {
  out.Close();
  if (name == nullptr || name[0] == '\0') return ObjectStatus::kError;
  const uint64_t bytes = size;
  HANDLE h = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                  static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes),
                                  ObjectPath(name).c_str());
  const DWORD error = ::GetLastError();
  if (h == nullptr)
    return error == ERROR_INVALID_HANDLE ? ObjectStatus::kExists : ObjectStatus::kError;
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return ObjectStatus::kExists;
  }
  out.Reset(reinterpret_cast<intptr_t>(h));
  return ObjectStatus::kOk;
}

ObjectStatus OpenObject(const char* name, bool writable, ObjectHandle& out, bool allowExposed) {
  (void)allowExposed;  // a mapping's default security admits its creator only
  out.Close();
  if (name == nullptr || name[0] == '\0') return ObjectStatus::kError;
  const DWORD access = FILE_MAP_READ | (writable ? FILE_MAP_WRITE : 0) | READ_CONTROL;
  HANDLE h = ::OpenFileMappingW(access, FALSE, ObjectPath(name).c_str());
  if (h == nullptr) {
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
        return ObjectStatus::kMissing;
      case ERROR_INVALID_HANDLE:  // the name belongs to an object of another kind
        return ObjectStatus::kNotRegular;
      case ERROR_ACCESS_DENIED:
        return ObjectStatus::kForeign;
      default:
        return ObjectStatus::kError;
    }
  }
  if (!OwnedByThisUser(h)) {
    ::CloseHandle(h);
    return ObjectStatus::kForeign;
  }
  out.Reset(reinterpret_cast<intptr_t>(h));
  return ObjectStatus::kOk;
}

bool ObjectSize(const ObjectHandle& object, uint64_t& size) {
  // A mapping's size is only visible rounded up to whole pages: report the registry's size for
  // a mapping of exactly the pages it needs, the page-rounded size otherwise.
  if (!object.Valid()) return false;
  void* view = ::MapViewOfFile(H(object), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return false;
  MEMORY_BASIC_INFORMATION info{};
  const bool ok = ::VirtualQuery(view, &info, sizeof(info)) != 0;
  ::UnmapViewOfFile(view);
  if (!ok) return false;
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const uint64_t page = system.dwPageSize;
  const uint64_t registryPages = (kRegistrySize + page - 1) / page * page;
  size = info.RegionSize == registryPages ? kRegistrySize : info.RegionSize;
  return true;
}

bool ObjectModified(const ObjectHandle&, int64_t&) {
  return false;
}

bool SetObjectModified(const ObjectHandle&, int64_t) {
  return false;
}

bool StillNamed(const ObjectHandle&, const char*) {
  return true;  // a mapping keeps its name while any handle is open
}

void RemoveObject(const char*) {}

void PerUserName(const char* base, char (&out)[kNameSize]) {
  // The user's relative identifier, the last part of its security identifier.
  unsigned long rid = 0;
  if (TOKEN_USER* user = ProcessUser()) {
    PSID sid = user->User.Sid;
    const UCHAR* count = ::GetSidSubAuthorityCount(sid);
    if (count != nullptr && *count > 0) rid = *::GetSidSubAuthority(sid, *count - 1u);
    ::LocalFree(user);
  }
  char text[kNameSize * 2];
  std::snprintf(text, sizeof(text), "%s_u%lu", base != nullptr ? base : "", rid);
  CopyCallerName(out, text);
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(::GetCurrentProcessId());
}

bool ProcessGone(uint32_t pid) {
  if (pid == 0) return false;
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  const bool gone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

}  // namespace pulsetide::platform
