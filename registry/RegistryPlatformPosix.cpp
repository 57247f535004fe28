// POSIX implementation of the registry's operating-system side: POSIX shared memory objects
// (shm_open), opened without following links and without ever waiting, and checked with fstat
// before use.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "RegistryPlatform.h"

namespace pulsetide::platform {

namespace {

// Read and write for the owner only: the registry holds one user's track names and grooves.
constexpr mode_t kObjectMode = 0600;
constexpr mode_t kOthersBits = 0077;

// shm_open wants one leading slash.
bool ObjectPath(const char* name, char (&out)[kNameSize + 2]) {
  if (name == nullptr || name[0] == '\0') return false;
  const int n = std::snprintf(out, sizeof(out), "/%s", name);
  return n > 1 && n < static_cast<int>(sizeof(out));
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
  char path[kNameSize + 2];
  if (!ObjectPath(name, path)) return ObjectStatus::kError;
  const int fd = ::shm_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                            kObjectMode);
  if (fd < 0) return errno == EEXIST ? ObjectStatus::kExists : ObjectStatus::kError;
  // The umask may have taken bits away; none are ever added beyond kObjectMode.
  if (::fchmod(fd, kObjectMode) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    ::shm_unlink(path);
    return ObjectStatus::kError;
  }
  out.Reset(fd);
  return ObjectStatus::kOk;
}

ObjectStatus OpenObject(const char* name, bool writable, ObjectHandle& out, bool allowExposed) {
  out.Close();
  char path[kNameSize + 2];
  if (!ObjectPath(name, path)) return ObjectStatus::kError;
  // O_NONBLOCK: opening a FIFO must never wait for a writer. O_NOFOLLOW: never a link.
  const int fd =
      ::shm_open(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
        return ObjectStatus::kMissing;
      case ELOOP:
      case ENXIO:
      case ENODEV:
      case EISDIR:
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
  char path[kNameSize + 2];
  if (!ObjectPath(name, path)) return true;
  const int fd = ::shm_open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return errno != ENOENT;
  struct stat named {};
  const bool same =
      ::fstat(fd, &named) != 0 || (mine.st_dev == named.st_dev && mine.st_ino == named.st_ino);
  ::close(fd);
  return same;
}

void RemoveObject(const char* name) {
  char path[kNameSize + 2];
  if (ObjectPath(name, path)) ::shm_unlink(path);
}

void PerUserName(const char* base, char (&out)[kNameSize]) {
  char text[kNameSize * 2];
  std::snprintf(text, sizeof(text), "%s_u%u", base != nullptr ? base : "",
                static_cast<unsigned>(::geteuid()));
  CopyCallerName(out, text);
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

}  // namespace pulsetide::platform
