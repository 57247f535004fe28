#pragma once
// The operating-system side of the groove registry: opening, creating, reserving, mapping and
// removing the named shared object, telling whether an existing object may be used at all, the
// per-user fallback name, and whether a process is still running. Everything here is platform
// specific; RegistryPlatformPosix.cpp implements it for POSIX systems and another file beside it
// can implement it for another system. Nothing here ever blocks: an object that could make an open
// wait (a FIFO, a device) is refused, not waited on.

#include <cstddef>
#include <cstdint>

#include "SharedRegistry.h"

namespace pulsetide::platform {

// Room for a registry name: a shared memory object's name, or (for the per-user registry) the
// absolute path of a file, which starts with '/'.
inline constexpr int kPathSize = 256;

// What an attempt to open or create a named object found.
enum class ObjectStatus {
  kOk,          // opened (or created)
  kMissing,     // nothing carries the name
  kExists,      // creation only: something carries the name already
  kNotRegular,  // the name is taken by something that is not a shared memory object
  kForeign,     // owned by another user
  kExposed,     // ours, but other users have access to it
  kBroken,      // not a valid registry (its size or header), yet members still use it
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

// Makes sure that the first size bytes of the object have storage behind them, so that writing
// them through a mapping never faults (a sparse object on a nearly full memory file system
// would). False when the space cannot be had.
bool ReserveObject(const ObjectHandle& object, std::size_t size);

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

// The per-user registry for base: where this user's instances meet when base is taken by an
// object they may not use. On Linux, a file named base in the user's runtime folder
// ($XDG_RUNTIME_DIR, when it is set and is a folder of this user that nobody else may enter), so
// that no other user can take it; otherwise the name base + "_u" + the user. Always terminated.
void PerUserName(const char* base, char (&out)[kPathSize]);

// This process's id as builds that hold the lock as 1 record it (never 0).
uint32_t CurrentProcessId();
// False only when the process certainly no longer runs (gone, or a zombie waiting for its
// parent). A process of another user, or one that cannot be checked, counts as running.
bool ProcessGone(uint32_t pid);

// This process's stamp: the value it holds the registry lock with and that its member ids
// carry. Never 0 or 1, below 2^31, and different for every running process that shares the
// registry with this one. On Linux it is the process id with a tag of its process id space
// (pid namespace) in bits 22..30, so that a process id is only ever checked in the space it
// belongs to.
uint32_t ProcessStamp();

// What a stamp says about its process.
enum class Liveness {
  kRunning,  // it runs, or it cannot be checked (another user's, say)
  kGone,     // it certainly runs no more
  kUnknown,  // the stamp names no process this one can check (another process id space)
};
Liveness StampLiveness(uint32_t stamp);

}  // namespace pulsetide::platform
