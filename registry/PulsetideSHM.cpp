#include "PulsetideSHM.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <boost/interprocess/exceptions.hpp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace pulsetide {

namespace bip = boost::interprocess;
using namespace std::chrono_literals;

namespace {

// Lock policies: extra attempts after the first one, and the sleep between attempts.
constexpr int kSingleTry = 0;
constexpr int kLongRetries = 50;
constexpr std::chrono::microseconds kLongWait = 10ms;
constexpr int kUiRetries = 20;
constexpr std::chrono::microseconds kUiWait = 1ms;

// Validity probe of an existing segment: attempts and the sleep between them.
constexpr int kProbeAttempts = 100;
constexpr auto kProbeWait = 10ms;

// Heartbeat period: this many sleeps of kHeartbeatStep between ticks.
constexpr int kHeartbeatSteps = 30;
constexpr auto kHeartbeatStep = 100ms;

// Open: rounds of joining when the joined registry was removed meanwhile.
constexpr int kOpenRounds = 3;

// The registry holds one user's track names and grooves: other users may neither read nor
// write it.
constexpr unsigned kRegistryMode = 0600;

constexpr float kClaimParams[kParamCount] = {0.5f, 5.0f, 80.0f, 0.0f};

#if defined(_WIN32)
// A removal that has not completed after this many steps is left to complete later.
constexpr int kRemoveWaitSteps = 100;
constexpr auto kRemoveWaitStep = 10ms;
#endif

// ---- What differs between the platforms: the process id, the object's access rights, and
// the identity and last change of the object behind a mapping handle. On Windows Boost backs
// the named object with a file in its shared folder; the handle is that file's.
#if defined(_WIN32)
uint64_t ProcessId() {
  return static_cast<uint64_t>(::GetCurrentProcessId());
}

// The creator's default security: the object is open to its own user (and the system).
bip::permissions RegistryPermissions() {
  return bip::permissions();
}

struct ObjectIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  int64_t changed = 0;  // seconds since 1970: the last write
};

bool IdentifyObject(const bip::shared_memory_object& shm, ObjectIdentity& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(shm.get_mapping_handle().handle, &info)) return false;
  const auto seconds = [](const FILETIME& t) {
    const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    constexpr uint64_t kTicksPerSecond = 10000000;  // 100 ns units
    constexpr int64_t kEpochDelta = 11644473600;    // 1601-01-01 to 1970-01-01
    return static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDelta;
  };
  out.volume = info.dwVolumeSerialNumber;
  out.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.changed = seconds(info.ftLastWriteTime);  // creating and sizing the file set it too
  return true;
}

// Removes the name. Boost renames the object's file out of the way and marks it for deletion;
// Wine completes that a moment later, and until then the name still opens and cannot be
// created again. Waits (briefly) until the name is gone, as it is at once on Windows.
void RemoveObject(const char* name) {
  bip::shared_memory_object::remove(name);
  std::string path;
  bip::ipcdetail::shared_filepath(name, path);
  for (int i = 0; i < kRemoveWaitSteps; ++i) {
    if (::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    std::this_thread::sleep_for(kRemoveWaitStep);
  }
}
#else
uint64_t ProcessId() {
  return static_cast<uint64_t>(::getpid());
}

bip::permissions RegistryPermissions() {
  return bip::permissions(kRegistryMode);
}

struct ObjectIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  int64_t changed = 0;  // seconds since 1970: the last modification
};

bool IdentifyObject(const bip::shared_memory_object& shm, ObjectIdentity& out) {
  struct stat info {};
  if (::fstat(shm.get_mapping_handle().handle, &info) != 0) return false;
  out.volume = static_cast<uint64_t>(info.st_dev);
  out.index = static_cast<uint64_t>(info.st_ino);
  out.changed = static_cast<int64_t>(info.st_mtime);
  return true;
}

void RemoveObject(const char* name) {
  bip::shared_memory_object::remove(name);
}
#endif

// Calendar time in whole seconds since 1970.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Creates the named object, readable and writable by its owner only, and sizes it. Throws
// interprocess_exception when the object exists or when creating or sizing fails.
void CreateSized(bip::shared_memory_object& out, const char* name) {
  bip::shared_memory_object shm(bip::create_only, name, bip::read_write, RegistryPermissions());
  shm.truncate(static_cast<bip::offset_t>(kRegistrySize));
  out.swap(shm);
}

// Whether an existing object is a valid registry: its size is kRegistrySize, and the magic and
// then the version appear within kProbeAttempts probes, kProbeWait apart, through a read-only
// mapping. An object of size 0 is one that its creator has not sized yet; it gets the same
// probing time to grow before it counts as broken.
bool ProbeValid(const bip::shared_memory_object& shm) {
  bip::mapped_region probeRegion;
  const SharedRegistry* probe = nullptr;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kProbeWait);
    if (probe == nullptr) {
      bip::offset_t size = 0;
      if (!shm.get_size(size)) return false;
      if (size == 0) continue;
      if (size != static_cast<bip::offset_t>(kRegistrySize)) return false;
      bip::mapped_region region(shm, bip::read_only, 0, kRegistrySize);
      probeRegion.swap(region);
      probe = static_cast<const SharedRegistry*>(probeRegion.get_address());
    }
    if (LoadMagic(*probe) == kRegistryMagic && LoadVersion(*probe) == kRegistryVersion) {
      return true;
    }
  }
  return false;
}

// Whether the name still refers to the object that shm has open.
bool StillNamed(const bip::shared_memory_object& shm, const char* name) {
  ObjectIdentity mine;
  if (!IdentifyObject(shm, mine)) return true;  // cannot tell
  try {
    bip::shared_memory_object current(bip::open_only, name, bip::read_only);
    ObjectIdentity named;
    if (!IdentifyObject(current, named)) return true;
    return mine.volume == named.volume && mine.index == named.index;
  } catch (...) {
    return false;  // the name is gone
  }
}

}  // namespace

PulsetideSHM::PulsetideSHM(const char* segmentName) {
  CopyCallerName(mSegmentName, segmentName != nullptr ? segmentName : kRegistryName);
}

PulsetideSHM::~PulsetideSHM() {
  Close();
  // mRegion (unmaps) and mSharedMemory (closes the object) go with the members.
}

// ---- Lock protocol ----

bool PulsetideSHM::TryAcquireLock(int retries, std::chrono::microseconds wait) const {
  if (mRegistry == nullptr) return false;
  try {
    for (int attempt = 0;; ++attempt) {
      if (TryLockOnce(*mRegistry)) return true;
      if (attempt >= retries) return false;
      std::this_thread::sleep_for(wait);  // never while holding the lock
    }
  } catch (...) {
    return false;
  }
}

void PulsetideSHM::ReleaseLock() const {
  if (mRegistry != nullptr) UnlockWord(*mRegistry);
}

RegistrySlot* PulsetideSHM::OwnSlot() const {
  if (!Usable() || mSlotIndex >= kSlotCount) return nullptr;
  RegistrySlot& slot = mRegistry->slots[mSlotIndex];
  return slot.memberId == mMemberId ? &slot : nullptr;
}

// ---- Membership ----

void PulsetideSHM::Open() {
  Close();
  static std::mutex sInitMutex;
  try {
    std::lock_guard<std::mutex> initGuard(sInitMutex);
    for (int round = 1; round <= kOpenRounds; ++round) {
      JoinRegistry();
      if (!mOpen || round == kOpenRounds || StillNamed(mSharedMemory, mSegmentName)) break;
      // Another process's stale check removed the registry between our look at it and our
      // claim (or removed the name after we created ours). Leave that orphan and join the
      // registry that carries the name now, so that instances starting together meet.
      Close();
    }
  } catch (...) {
    // The init mutex could not be taken: stay detached.
    mOpen = false;
    mSlotIndex = -1;
    mRegistry = nullptr;
  }
}

void PulsetideSHM::JoinRegistry() {
  bool lockHeld = false;
  try {
    ForceCleanIfStale(kStaleSeconds, mSegmentName);

    bool created = false;
    try {
      CreateSized(mSharedMemory, mSegmentName);
      created = true;
    } catch (const bip::interprocess_exception&) {
      // Exists already (or creating or sizing failed): join it if it is valid.
      bip::shared_memory_object existing(bip::open_only, mSegmentName, bip::read_write);
      if (ProbeValid(existing)) {
        mSharedMemory.swap(existing);
      } else {
        bip::shared_memory_object().swap(mSharedMemory);
        bip::shared_memory_object().swap(existing);
        RemoveObject(mSegmentName);
        CreateSized(mSharedMemory, mSegmentName);
        created = true;
      }
    }

    bip::mapped_region region(mSharedMemory, bip::read_write, 0, kRegistrySize);
    mRegion.swap(region);
    auto* registry = static_cast<SharedRegistry*>(mRegion.get_address());
    if (created) InitialiseRegistry(*registry);

    mRegistry = registry;
    mMemberId = (ProcessId() << 32) ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));

    if (!TryAcquireLock(kLongRetries, kLongWait)) {
      mRegistry = nullptr;
      return;
    }
    lockHeld = true;

    mSlotIndex = -1;
    int freeIndex = -1;
    for (int i = 0; i < kSlotCount; ++i) {
      if (registry->slots[i].active == 0) {
        freeIndex = i;
        break;
      }
    }
    if (freeIndex < 0) {
      ReleaseLock();
      mRegistry = nullptr;
      return;
    }

    mSlotIndex = freeIndex;
    RegistrySlot& slot = registry->slots[freeIndex];
    std::memset(static_cast<void*>(&slot), 0, sizeof(RegistrySlot));
    slot.active = 1;
    slot.memberId = mMemberId;
    slot.lastAlive = Now();
    slot.envelopeRate = kEnvelopeRate;
    slot.role = mPublishedRole.load(std::memory_order_relaxed);
    std::memcpy(slot.params, kClaimParams, sizeof(kClaimParams));
    std::snprintf(slot.displayName, sizeof(slot.displayName), "%s", "Pulsetide");
    if (registry->slotHighWater <= freeIndex) registry->slotHighWater = freeIndex + 1;
    ReleaseLock();
    lockHeld = false;
    mOpen = true;
  } catch (...) {
    if (lockHeld) ReleaseLock();
    mOpen = false;
    mSlotIndex = -1;
    mRegistry = nullptr;
  }
}

void PulsetideSHM::Close() {
  if (Usable() && TryAcquireLock(kLongRetries, kLongWait)) {
    // A slot that was swept and claimed by another member meanwhile is not ours to free.
    if (RegistrySlot* slot = OwnSlot()) slot->active = 0;
    ReleaseLock();
  }
  mRegistry = nullptr;
  mOpen = false;
  mSlotIndex = -1;
  mMemberId = 0;
  mPeerId.exchange(0);
}

void PulsetideSHM::HeartbeatLoop(const StopFlag& stop) {
  try {
    while (!stop.load()) {
      if (Usable() && TryAcquireLock(kSingleTry, {})) {
        if (RegistrySlot* slot = OwnSlot()) {
          slot->active = 1;
          slot->role = mPublishedRole.load(std::memory_order_relaxed);
          slot->lastAlive = Now();
        }
        ReleaseLock();
      }
      mHeartbeatTicks.fetch_add(1);
      for (int i = 0; i < kHeartbeatSteps; ++i) {
        if (stop.WaitFor(kHeartbeatStep)) return;
      }
    }
  } catch (...) {
    // Nothing to undo: the lock is never held across a sleep.
  }
}

void PulsetideSHM::SetDisplayName(const char* name) {
  if (name == nullptr || !Usable()) return;
  char bounded[kNameSize];
  CopyCallerName(bounded, name);
  if (!TryAcquireLock(kLongRetries, kLongWait)) return;
  if (RegistrySlot* slot = OwnSlot()) std::memcpy(slot->displayName, bounded, kNameSize);
  ReleaseLock();
}

void PulsetideSHM::SetRole(int role) {
  mPublishedRole.store(role, std::memory_order_relaxed);
  if (!Usable() || !TryAcquireLock(kSingleTry, {})) return;
  if (RegistrySlot* slot = OwnSlot()) slot->role = role;
  ReleaseLock();
}

void PulsetideSHM::PublishParams(float sensitivity, float attackMs, float releaseMs, float mixDb) {
  if (!Usable() || !TryAcquireLock(kSingleTry, {})) return;
  if (RegistrySlot* slot = OwnSlot()) {
    slot->paramSerial += 1;
    slot->params[0] = sensitivity;
    slot->params[1] = attackMs;
    slot->params[2] = releaseMs;
    slot->params[3] = mixDb;
  }
  ReleaseLock();
}

void PulsetideSHM::ClearResetWord() {
  if (!Usable() || !TryAcquireLock(kSingleTry, {})) return;
  if (RegistrySlot* slot = OwnSlot()) slot->resetWord = 0;
  ReleaseLock();
}

void PulsetideSHM::ForceCleanIfStale(int maxAgeSeconds, const char* segmentName) {
  if (segmentName == nullptr) return;
  try {
    bool remove = false;
    {
      bip::shared_memory_object shm(bip::open_only, segmentName, bip::read_only);
      bip::offset_t size = 0;
      if (!shm.get_size(size)) return;
      // Size 0: its creator has not sized it yet. Open gives such an object time to grow.
      if (size == 0) return;
      if (size < static_cast<bip::offset_t>(kRegistrySize)) {
        remove = true;
      } else {
        bip::mapped_region region(shm, bip::read_only, 0, kRegistrySize);
        const auto* registry = static_cast<const SharedRegistry*>(region.get_address());
        if (LoadMagic(*registry) != kRegistryMagic) return;
        // Live: active and now - lastAlive <= maxAge. Written without the subtraction, which a
        // hostile lastAlive could overflow.
        const int64_t oldest = Now() - static_cast<int64_t>(maxAgeSeconds);
        for (const RegistrySlot& slot : registry->slots) {
          if (LoadActive(slot) != 0 && LoadLastAlive(slot) >= oldest) return;
        }
        // A registry created moments ago has no member yet because its creator is about to
        // claim a slot: removing it would split instances that start together into registries
        // that never meet. Only an object left unchanged for maxAgeSeconds counts as stale.
        ObjectIdentity info;
        if (IdentifyObject(shm, info) && info.changed >= oldest) return;
        remove = true;
      }
    }
    if (remove) RemoveObject(segmentName);
  } catch (...) {
    // No registry, or it cannot be inspected: leave it alone.
  }
}

void PulsetideSHM::SweepStale() {
  if (!mOpen || mRegistry == nullptr) return;
  const int64_t oldest = Now() - kStaleSeconds;  // stale: now - lastAlive > kStaleSeconds
  if (!TryAcquireLock(kLongRetries, kLongWait)) return;
  int32_t highWater = 0;
  for (int i = 0; i < kSlotCount; ++i) {
    RegistrySlot& slot = mRegistry->slots[i];
    if (slot.active == 1 && slot.memberId != mMemberId && slot.lastAlive < oldest) {
      slot.active = 0;
    }
    if (slot.active == 1) highWater = i + 1;
  }
  mRegistry->slotHighWater = highWater;
  ReleaseLock();
}

// ---- Peer binding and envelope exchange ----

void PulsetideSHM::LinkStep(uint64_t target) {
  mPeerId.exchange(target);
  RegistrySlot* own = OwnSlot();
  if (own == nullptr) return;
  own->linkedId = target;
  if (target == 0) return;
  for (RegistrySlot& slot : mRegistry->slots) {
    if (slot.active == 1 && slot.memberId == target && slot.linkedId == 0) {
      slot.linkedId = mMemberId;
      return;
    }
  }
}

void PulsetideSHM::NameMatch(const char* wantedName) {
  char wanted[kNameSize];
  CopyCallerName(wanted, wantedName);
  if (wanted[0] == '\0') return;
  for (const RegistrySlot& slot : mRegistry->slots) {
    if (slot.active != 1 || slot.memberId == mMemberId) continue;
    char name[kNameSize];
    CopyName(name, slot.displayName);
    if (std::memcmp(name, wanted, kNameSize) == 0) {
      LinkStep(slot.memberId);
      return;
    }
  }
}

void PulsetideSHM::BindPeer(const char* wantedPeerName) {
  if (!Usable()) return;
  if (TryAcquireLock(kSingleTry, {})) {
    if (RegistrySlot* own = OwnSlot()) mPeerId.exchange(own->linkedId);
    ReleaseLock();
  }
  if (wantedPeerName == nullptr || wantedPeerName[0] == '\0' || mPeerId.load() != 0) return;
  if (TryAcquireLock(kSingleTry, {})) {
    if (OwnSlot() != nullptr) NameMatch(wantedPeerName);
    ReleaseLock();
  }
}

void PulsetideSHM::PublishEnvelope(const float* points, int count, float fast, float slow,
                                   float strength) {
  if (!Usable()) return;
  const int64_t now = Now();  // read before taking the lock, to keep the hold short
  if (!TryAcquireLock(kSingleTry, {})) return;
  if (RegistrySlot* slot = OwnSlot()) {
    RingWrite(*slot, points, count);
    slot->fast = fast;
    slot->slow = slow;
    slot->strength = strength;
    slot->lastAlive = now;
  }
  ReleaseLock();
}

bool PulsetideSHM::ReadRemoteSnapshot(float& fast, float& slow, float& strength) const {
  fast = 0.0f;
  slow = 0.0f;
  strength = 0.0f;
  const uint64_t peer = mPeerId.load();
  if (!mOpen || mRegistry == nullptr || peer == 0) return false;
  if (!TryAcquireLock(kSingleTry, {})) return false;
  // The peer's slot rarely moves: look where it was found last before scanning the others.
  const int hint = mPeerSlotHint.load(std::memory_order_relaxed);
  const RegistrySlot* found = nullptr;
  if (hint >= 0 && hint < kSlotCount && mRegistry->slots[hint].active == 1 &&
      mRegistry->slots[hint].memberId == peer) {
    found = &mRegistry->slots[hint];
  } else {
    for (int i = 0; i < kSlotCount; ++i) {
      const RegistrySlot& slot = mRegistry->slots[i];
      if (slot.active == 1 && slot.memberId == peer) {
        found = &slot;
        mPeerSlotHint.store(i, std::memory_order_relaxed);
        break;
      }
    }
  }
  if (found != nullptr) {
    fast = found->fast;
    slow = found->slow;
    strength = found->strength;
  }
  ReleaseLock();
  return found != nullptr;
}

void PulsetideSHM::SetPeer(uint64_t memberId) {
  mPeerId.exchange(memberId);
  if (!Usable() || !TryAcquireLock(kLongRetries, kLongWait)) return;
  LinkStep(memberId);
  ReleaseLock();
}

bool PulsetideSHM::SnapshotForUI(UISnapshot& out, const char* wantedPeerName, float* localScope,
                                 int localCount, float* peerScope, int peerCount) {
  if (!Usable() || !TryAcquireLock(kUiRetries, kUiWait)) return false;
  const RegistrySlot* own = OwnSlot();
  if (own == nullptr) {
    // The slot was swept and claimed by another member: this client is no longer a member.
    ReleaseLock();
    return false;
  }
  mPeerId.exchange(own->linkedId);
  if (wantedPeerName != nullptr && mPeerId.load() == 0 && wantedPeerName[0] != '\0') {
    NameMatch(wantedPeerName);
  }
  const uint64_t peer = mPeerId.load();
  out.peerId = peer;
  int count = 0;
  for (const RegistrySlot& slot : mRegistry->slots) {
    if (slot.active != 1 || slot.memberId == mMemberId) continue;
    PTInstanceInfo& info = out.members[count++];
    info.memberId = slot.memberId;
    CopyName(info.name, slot.displayName);
    info.role = slot.role;
  }
  out.memberCount = count;
  if (localScope != nullptr && localCount > 0) {
    RingRead(*own, localScope, localCount);
    out.hasLocalScope = true;
  }
  if (peerScope != nullptr && peerCount > 0 && peer != 0) {
    for (const RegistrySlot& slot : mRegistry->slots) {
      if (slot.active == 1 && slot.memberId == peer) {
        RingRead(slot, peerScope, peerCount);
        out.hasPeerScope = true;
        break;
      }
    }
  }
  ReleaseLock();
  return true;
}

}  // namespace pulsetide
