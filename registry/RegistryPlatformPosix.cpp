// POSIX implementation of the registry's operating-system side: POSIX shared memory objects
// (shm_open), and for the per-user registry a file in the user's runtime folder, both opened
// without following links and without ever waiting, and checked with fstat before use.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RegistryPlatform.h"

namespace pulsetide::platform {

namespace {

// Read and write for the owner only: the registry holds one user's track names and grooves.
constexpr mode_t kObjectMode = 0600;
constexpr mode_t kOthersBits = 0077;

// A name that starts with '/' is the path of a file (the per-user registry in the runtime
// folder); any other name is a shared memory object's, which shm_open wants with one leading
// slash.
bool IsFilePath(const char* name) {
  return name != nullptr && name[0] == '/';
}

bool ObjectPath(const char* name, char (&out)[kPathSize + 2]) {
  if (name == nullptr || name[0] == '\0') return false;
  const int n = std::snprintf(out, sizeof(out), IsFilePath(name) ? "%s" : "/%s", name);
  return n > 1 && n < static_cast<int>(sizeof(out));
}

int OpenPath(const char* name, const char* path, int flags, mode_t mode) {
  return IsFilePath(name) ? ::open(path, flags, mode) : ::shm_open(path, flags, mode);
}

int UnlinkPath(const char* name, const char* path) {
  return IsFilePath(name) ? ::unlink(path) : ::shm_unlink(path);
}

int Fd(const ObjectHandle& object) {
  return static_cast<int>(object.Native());
}

}  // namespace

void ObjectHandle::Close() {
  if (mNative >= 0) ::close(static_cast<int>(mNative));
  mNative = -1;
}

void Mapping::Unmap() {
  if (mAddress != nullptr) ::munmap(mAddress, mSize);
  mAddress = nullptr;
  mSize = 0;
}

bool Mapping::Map(const ObjectHandle& object, std::size_t size, bool writable) {
  Unmap();
  if (!object.Valid() || size == 0) return false;
  void* address = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                         Fd(object), 0);
  if (address == MAP_FAILED) return false;
  mAddress = address;
  mSize = size;
  return true;
}

ObjectStatus CreateObject(const char* name, std::size_t size, ObjectHandle& out) {
  out.Close();
  char path[kPathSize + 2];
  if (!ObjectPath(name, path)) return ObjectStatus::kError;
  const int fd = OpenPath(
      name, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kObjectMode);
  if (fd < 0) return errno == EEXIST ? ObjectStatus::kExists : ObjectStatus::kError;
  // The umask may have taken bits away; none are ever added beyond kObjectMode.
  if (::fchmod(fd, kObjectMode) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    UnlinkPath(name, path);
    return ObjectStatus::kError;
  }
  out.Reset(fd);
  return ObjectStatus::kOk;
}

bool ReserveObject(const ObjectHandle& object, std::size_t size) {
  if (!object.Valid()) return false;
  // Storage that is already there costs nothing more; a system without fallocate has the C
  // library write a byte into each block instead, which fails the same way when space runs out.
  int result = 0;
  do {
    result = ::posix_fallocate(Fd(object), 0, static_cast<off_t>(size));
  } while (result == EINTR);
  return result == 0;
}

ObjectStatus OpenObject(const char* name, bool writable, ObjectHandle& out, bool allowExposed) {
  out.Close();
  char path[kPathSize + 2];
  if (!ObjectPath(name, path)) return ObjectStatus::kError;
  // O_NONBLOCK: opening a FIFO must never wait for a writer. O_NOFOLLOW: never a link.
  const int fd =
      OpenPath(name, path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
        return ObjectStatus::kMissing;
      case ELOOP:
      case ENXIO:
      case ENODEV:
      case EISDIR:
      case EINVAL:  // glibc's shm_open reports a folder at the name so
        return ObjectStatus::kNotRegular;
      case EACCES:
      case EPERM:
        return ObjectStatus::kForeign;
      default:
        return ObjectStatus::kError;
    }
  }
  struct stat info {};
  ObjectStatus status = ObjectStatus::kOk;
  if (::fstat(fd, &info) != 0)
    status = ObjectStatus::kError;
  else if (!S_ISREG(info.st_mode))
    status = ObjectStatus::kNotRegular;
  else if (info.st_uid != ::geteuid())
    status = ObjectStatus::kForeign;
  else if ((info.st_mode & kOthersBits) != 0)
    status = ObjectStatus::kExposed;
  if (status == ObjectStatus::kOk || (status == ObjectStatus::kExposed && allowExposed)) {
    out.Reset(fd);
  } else {
    ::close(fd);
  }
  return status;
}

bool ObjectSize(const ObjectHandle& object, uint64_t& size) {
  struct stat info {};
  if (!object.Valid() || ::fstat(Fd(object), &info) != 0 || info.st_size < 0) return false;
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool ObjectModified(const ObjectHandle& object, int64_t& seconds) {
  struct stat info {};
  if (!object.Valid() || ::fstat(Fd(object), &info) != 0) return false;
  seconds = static_cast<int64_t>(info.st_mtime);
  return true;
}

bool SetObjectModified(const ObjectHandle& object, int64_t seconds) {
  if (!object.Valid()) return false;
  timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[1] = times[0];
  return ::futimens(Fd(object), times) == 0;
}

bool StillNamed(const ObjectHandle& object, const char* name) {
  struct stat mine {};
  if (!object.Valid() || ::fstat(Fd(object), &mine) != 0) return true;  // cannot tell
  char path[kPathSize + 2];
  if (!ObjectPath(name, path)) return true;
  const int fd = OpenPath(name, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return errno != ENOENT;
  struct stat named {};
  const bool same =
      ::fstat(fd, &named) != 0 || (mine.st_dev == named.st_dev && mine.st_ino == named.st_ino);
  ::close(fd);
  return same;
}

void RemoveObject(const char* name) {
  char path[kPathSize + 2];
  if (ObjectPath(name, path)) UnlinkPath(name, path);
}

void PerUserName(const char* base, char (&out)[kPathSize]) {
  if (base == nullptr) base = "";
  // The runtime folder only when it is this user's own and closed to everyone else: nobody
  // else can then create anything in it.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime != nullptr && runtime[0] == '/' && std::strchr(base, '/') == nullptr &&
      base[0] != '\0' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == ::geteuid() && (info.st_mode & kOthersBits) == 0) {
    const int n = std::snprintf(out, sizeof(out), "%s/%s", runtime, base);
    if (n > 0 && n < static_cast<int>(sizeof(out))) return;
  }
  char text[kNameSize * 2];
  std::snprintf(text, sizeof(text), "%s_u%u", base, static_cast<unsigned>(::geteuid()));
  char name[kNameSize];
  CopyCallerName(name, text);
  std::memcpy(out, name, sizeof(name));
  out[sizeof(out) - 1] = '\0';
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(::getpid());
}

bool ProcessGone(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // Still there: a process killed but not yet reaped by its parent runs no code any more. Read
  // with plain system calls, which allocate nothing (the audio thread may ask).
  char path[48];
  std::snprintf(path, sizeof(path), "/proc/%u/stat", static_cast<unsigned>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* end = std::strrchr(text, ')');
  if (end == nullptr || end[1] != ' ') return false;
  return end[2] == 'Z' || end[2] == 'X';
}

namespace {

// Process ids on Linux stay below 2^22 (the kernel's PID_MAX_LIMIT); the tag of the process id
// space takes the nine bits above them.
constexpr uint32_t kPidBits = 22;
constexpr uint32_t kPidMask = (1u << kPidBits) - 1;
constexpr uint32_t kTagCount = 511;

// The tag of this process's process id space (1..511): a number derived from the identity of
// its pid namespace. Without /proc every process gets the same tag.
uint32_t SpaceTag() {
  static const uint32_t sTag = [] {
    struct stat info {};
    if (::stat("/proc/self/ns/pid", &info) != 0) return 1u;
    const uint64_t id = static_cast<uint64_t>(info.st_ino) * 0x9E3779B97F4A7C15ull ^
                        static_cast<uint64_t>(info.st_dev);
    return 1u + static_cast<uint32_t>((id >> 32) % kTagCount);
  }();
  return sTag;
}

}  // namespace

uint32_t ProcessStamp() {
  return (SpaceTag() << kPidBits) | (static_cast<uint32_t>(::getpid()) & kPidMask);
}

Liveness StampLiveness(uint32_t stamp) {
  if ((stamp >> kPidBits) != SpaceTag()) return Liveness::kUnknown;
  const uint32_t pid = stamp & kPidMask;
  if (pid == 0) return Liveness::kUnknown;
  return ProcessGone(pid) ? Liveness::kGone : Liveness::kRunning;
}

}  // namespace pulsetide::platform
