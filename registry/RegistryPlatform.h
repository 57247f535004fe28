#pragma once
// The operating-system side of the groove registry: opening, creating, mapping and removing the
// named shared object, telling whether an existing object may be used at all, the per-user
// fallback name, and whether a process is still running. Everything here is platform specific;
// RegistryPlatformPosix.cpp implements it for POSIX systems and another file beside it can
// implement it for another system. Nothing here ever blocks: an object that could make an open
// wait (a FIFO, a device) is refused, not waited on.

#include <cstddef>
#include <cstdint>

#include "SharedRegistry.h"

namespace pulsetide::platform {

// What an attempt to open or create a named object found.
enum class ObjectStatus {
  kOk,          // opened (or created)
  kMissing,     // nothing carries the name
  kExists,      // creation only: something carries the name already
  kNotRegular,  // the name is taken by something that is not a shared memory object
  kForeign,     // owned by another user
  kExposed,     // ours, but other users have access to it
  kError,       // any other failure
};

// Why an object was refused, as the tools print it ("" for kOk).
const char* Describe(ObjectStatus status);

// An open named object. Closes itself.
class ObjectHandle {
 public:
  ObjectHandle() = default;
  ~ObjectHandle() { Close(); }
  ObjectHandle(const ObjectHandle&) = delete;
  ObjectHandle& operator=(const ObjectHandle&) = delete;
  ObjectHandle(ObjectHandle&& other) noexcept : mNative(other.mNative) { other.mNative = -1; }
  ObjectHandle& operator=(ObjectHandle&& other) noexcept {
    if (this != &other) {
      Close();
      mNative = other.mNative;
      other.mNative = -1;
    }
    return *this;
  }
  bool Valid() const { return mNative >= 0; }
  void Close();
  intptr_t Native() const { return mNative; }
  void Reset(intptr_t native) {
    Close();
    mNative = native;
  }

 private:
  intptr_t mNative = -1;
};

// A mapping of the first `size` bytes of an object. Unmaps itself.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { Unmap(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& other) noexcept : mAddress(other.mAddress), mSize(other.mSize) {
    other.mAddress = nullptr;
    other.mSize = 0;
  }
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      Unmap();
      mAddress = other.mAddress;
      mSize = other.mSize;
      other.mAddress = nullptr;
      other.mSize = 0;
    }
    return *this;
  }
  void* Address() const { return mAddress; }
  void Unmap();
  // Maps the object; false (and no mapping) when that fails.
  bool Map(const ObjectHandle& object, std::size_t size, bool writable);

 private:
  void* mAddress = nullptr;
  std::size_t mSize = 0;
};

// Creates the named object for this user only (no access for anyone else), sized to size bytes.
// kExists when anything carries the name already.
ObjectStatus CreateObject(const char* name, std::size_t size, ObjectHandle& out);

// Opens an existing object without ever waiting, and only when it is a shared memory object
// of the effective user that no other user may access. Otherwise out stays closed and the
// status says why. With allowExposed, an object of this user that others may access is
// opened too (status kExposed), so that a stale one can be recognised and removed.
ObjectStatus OpenObject(const char* name, bool writable, ObjectHandle& out,
                        bool allowExposed = false);

// The object's size in bytes; false when it cannot be read.
bool ObjectSize(const ObjectHandle& object, uint64_t& size);
// Seconds since 1970 of the object's last modification; false when it cannot be read.
bool ObjectModified(const ObjectHandle& object, int64_t& seconds);
// Whether the name refers to the very object that object has open (true when it cannot tell).
bool StillNamed(const ObjectHandle& object, const char* name);
// Removes the name. An object in use stays mapped by its users until they let it go.
void RemoveObject(const char* name);
// Sets the object's modification time to the given seconds since 1970 (tests and tools).
bool SetObjectModified(const ObjectHandle& object, int64_t seconds);

// The per-user name derived from base: the name this user's instances meet under when base is
// taken by an object they may not use. Always terminated; cut to kNameSize-1 bytes.
void PerUserName(const char* base, char (&out)[kNameSize]);

// This process's id as the lock-holder record stores it (never 0).
uint32_t CurrentProcessId();
// False only when the process certainly no longer runs (gone, or a zombie waiting for its
// parent). A process of another user, or one that cannot be checked, counts as running.
bool ProcessGone(uint32_t pid);

}  // namespace pulsetide::platform
