#include "PulsetideSHM.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace pulsetide {

using namespace std::chrono_literals;
using platform::Liveness;
using platform::ObjectStatus;

namespace {

// A successor of a peer that stopped publishing, and a peer seen for the first time, must have
// written their slot within this many seconds.
constexpr int64_t kSuccessorSilentSeconds = 2;

// Lock policies: extra attempts after the first one, and the sleep between attempts.
constexpr int kSingleTry = 0;
constexpr int kLongRetries = 50;
constexpr std::chrono::microseconds kLongWait = 10ms;
constexpr std::chrono::microseconds kOfflineWait = 100us;
constexpr int kUiRetries = 20;
constexpr std::chrono::microseconds kUiWait = 1ms;

// Validity probe of an existing segment: attempts and the sleep between them.
constexpr int kProbeAttempts = 100;
constexpr auto kProbeWait = 10ms;
// Between the two looks at a registry whose lock is stuck before it is removed as stale.
constexpr auto kStaleRecheck = 50ms;

// Heartbeat period: this many sleeps of kHeartbeatStep between ticks.
constexpr int kHeartbeatSteps = 30;
constexpr auto kHeartbeatStep = 100ms;
// How often a lock seen busy is looked at again while it is watched.
constexpr auto kLockWatchStep = 2ms;

// Open: rounds of joining when the joined registry was removed meanwhile, and attempts at
// creating or opening the object within one round.
constexpr int kOpenRounds = 3;
constexpr int kCreateAttempts = 3;

constexpr float kClaimParams[kParamCount] = {0.5f, 5.0f, 80.0f, 0.0f};

// Serialises joining among the clients of this module in this process; taken before the
// registry lock.
std::mutex& InitMutex() {
  static std::mutex sInitMutex;
  return sInitMutex;
}

// Calendar time in milliseconds since 1970.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Calendar time in whole seconds since 1970.
int64_t Now() {
  return NowMs() / 1000;
}

// Seconds of a millisecond reading, rounded down also before 1970.
int64_t Seconds(int64_t ms) {
  return ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
}

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A value that differs between processes, also between processes that got the same process id
// and the same addresses (Windows under Wine, pid namespaces): the system's random source,
// mixed with both clocks in nanoseconds.
uint64_t ProcessSeed() {
  uint64_t seed = 0;
  try {
    std::random_device device;
    seed = (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No random source: the clocks below still differ from process to process.
  }
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto mono = std::chrono::steady_clock::now().time_since_epoch();
  seed ^= SplitMix(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()));
  seed ^= SplitMix(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count()) ^
      platform::ProcessStamp());
  return seed;
}

// A member id of this process that no member of it had before: the per-process seed mixed with
// a per-process count.
uint64_t NewMemberId(uint32_t stamp) {
  static const uint64_t sSeed = ProcessSeed();
  static std::atomic<uint64_t> sCount{0};
  const uint64_t x = SplitMix(sSeed + sCount.fetch_add(1) * 0xD1B54A32D192ED03ull);
  return MakeMemberId(stamp, static_cast<uint32_t>(x ^ (x >> 32)));
}

// Whether a slot, read without the lock, belongs to a member that is alive: in use, with a fresh
// heartbeat, and not of a process known to be gone.
bool SlotLive(const RegistrySlot& slot, int64_t nowSeconds, int64_t maxAgeSeconds) {
  if (LoadActive(slot) == 0 || !HeartbeatFresh(LoadLastAlive(slot), nowSeconds, maxAgeSeconds))
    return false;
  const uint32_t owner = MemberIdStamp(LoadMemberId(slot));
  return owner == 0 || platform::StampLiveness(owner) != Liveness::kGone;
}

// Whether any slot of a mapped object (which need not be a valid registry) belongs to a live
// member. Read without the lock.
bool HasLiveMembers(const SharedRegistry& registry, int64_t maxAgeSeconds) {
  const int64_t now = Now();
  for (const RegistrySlot& slot : registry.slots) {
    if (SlotLive(slot, now, maxAgeSeconds)) return true;
  }
  return false;
}

enum class Probe {
  kValid,    // a registry to join
  kInvalid,  // not a registry, and nobody uses it: it may be replaced
  kInUse,    // not a valid registry (its size, magic or version), yet members live in it
};

bool Pause(const StopFlag* stop, std::chrono::milliseconds duration) {
  if (stop != nullptr) return stop->WaitFor(duration);
  std::this_thread::sleep_for(duration);
  return false;
}

// Whether an object is a valid registry: its size is kRegistrySize, and the magic and then the
// version appear within kProbeAttempts probes, kProbeWait apart, through a read-only mapping.
// An object of size 0 is one that its creator has not sized yet; it gets the same probing time
// to grow before it counts as broken. One that is not valid but holds live members (a registry
// whose size or header was changed under its members) is never replaced.
Probe ProbeRegistry(const platform::ObjectHandle& object, const StopFlag* stop) {
  platform::Mapping probeMapping;
  const SharedRegistry* probe = nullptr;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    if (attempt > 0 && Pause(stop, kProbeWait)) break;
    if (probe == nullptr) {
      uint64_t size = 0;
      if (!platform::ObjectSize(object, size)) return Probe::kInvalid;
      if (size == 0) continue;
      if (size < kRegistrySize) return Probe::kInvalid;
      if (!probeMapping.Map(object, kRegistrySize, false)) return Probe::kInvalid;
      probe = static_cast<const SharedRegistry*>(probeMapping.Address());
      if (size != kRegistrySize) break;
    }
    if (LoadMagic(*probe) == kRegistryMagic && LoadVersion(*probe) == kRegistryVersion) {
      return Probe::kValid;
    }
  }
  return probe != nullptr && HasLiveMembers(*probe, kStaleSeconds) ? Probe::kInUse
                                                                   : Probe::kInvalid;
}

// Whether any slot of the registry was ever claimed. Read without the lock.
bool EverClaimed(const SharedRegistry& registry) {
  if (std::atomic_ref<int32_t>(const_cast<int32_t&>(registry.slotHighWater))
          .load(std::memory_order_relaxed) != 0)
    return true;
  for (const RegistrySlot& slot : registry.slots) {
    if (LoadMemberId(slot) != 0) return true;
  }
  return false;
}

}  // namespace

PulsetideSHM::PulsetideSHM(const char* segmentName) {
  CopyCallerName(mRequestedName, segmentName != nullptr ? segmentName : kRegistryName);
  std::memcpy(mSegmentName, mRequestedName, kNameSize);  // no other thread runs yet
  mStamp = platform::ProcessStamp();
}

PulsetideSHM::~PulsetideSHM() {
  Close();
  // mMapping (unmaps) and mObject (closes the object) go with the members.
}

// ---- Lock protocol ----

SharedRegistry* PulsetideSHM::TryAcquireLock(int retries, std::chrono::microseconds wait) const {
  SharedRegistry* registry = mRegistry.load();
  if (registry == nullptr) return nullptr;
  for (int attempt = 0;; ++attempt) {
    if (TryLockStamped(*registry, Stamp())) return registry;
    if (attempt >= retries) return nullptr;
    std::this_thread::sleep_for(wait);  // never while holding the lock
  }
}

SharedRegistry* PulsetideSHM::TryAcquireLockUnlessCancelled(const std::atomic<bool>* cancel) const {
  if (cancel == nullptr) return TryAcquireLock(kLongRetries, kLongWait);
  for (int attempt = 0;; ++attempt) {
    if (SharedRegistry* registry = TryAcquireLock(kSingleTry, {})) return registry;
    if (attempt >= kLongRetries || cancel->load()) return nullptr;
    std::this_thread::sleep_for(kLongWait);
  }
}

void PulsetideSHM::ReleaseLock(SharedRegistry* registry) const {
  if (registry != nullptr) UnlockStamped(*registry, Stamp());
}

namespace {

// What the members' writes change in the slots (ids, flags, heartbeats, ring positions,
// publications), read without the lock: a lock under which anything changed was not stuck.
uint64_t WorkFingerprint(const SharedRegistry& registry) {
  uint64_t sum = 0;
  for (const RegistrySlot& slot : registry.slots) {
    const uint64_t writes = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(slot.writeCount))
                                .load(std::memory_order_relaxed);
    const uint64_t serial = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(slot.paramSerial))
                                .load(std::memory_order_relaxed);
    sum = SplitMix(sum ^ LoadMemberId(slot) ^ (static_cast<uint64_t>(LoadActive(slot)) << 56) ^
                   static_cast<uint64_t>(LoadLastAlive(slot)) ^ (writes << 17) ^ (serial << 40));
  }
  return sum;
}

}  // namespace

bool PulsetideSHM::TakeOverStuckLock(SharedRegistry& registry, const StopFlag& stop) const {
  const int32_t seen = LockWord(registry).load(std::memory_order_acquire);
  if (seen == 0 || seen == Stamp()) return false;
  // Builds that hold the lock as 1 may record their process id beside it.
  const uint32_t record = seen == kUnstampedHolder ? LoadLockHolder(registry) : 0;
  Liveness holder = Liveness::kUnknown;
  if (seen == kUnstampedHolder) {
    if (record != 0) holder = platform::ProcessGone(record) ? Liveness::kGone : Liveness::kRunning;
  } else if (seen > 0) {
    holder = platform::StampLiveness(static_cast<uint32_t>(seen));
  }
  if (holder == Liveness::kRunning) return false;
  const auto limit =
      std::chrono::milliseconds(holder == Liveness::kGone ? kLockBreakMs : kStuckLockMs);
  // Held all along by the same holder: the word (and the record) never changed while watched,
  // and nobody wrote anything meanwhile (a holder that keeps taking the lock again between two
  // looks, and works under it, is not stuck). The slots are read without the lock, through a
  // read-only mapping of their own, as the validity probes read them.
  platform::Mapping view;
  const auto* viewed = view.Map(mObject, kRegistrySize, false)
                           ? static_cast<const SharedRegistry*>(view.Address())
                           : nullptr;
  const uint64_t work = viewed != nullptr ? WorkFingerprint(*viewed) : 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (stop.WaitFor(kLockWatchStep)) return false;
    if (LockWord(registry).load(std::memory_order_acquire) != seen) return false;
    if (seen == kUnstampedHolder && LoadLockHolder(registry) != record) return false;
  }
  if (viewed != nullptr && WorkFingerprint(*viewed) != work) return false;
  return TryTakeOverLock(registry, seen, record, Stamp(), platform::CurrentProcessId());
}

RegistrySlot* PulsetideSHM::OwnSlot(SharedRegistry& registry) const {
  const int32_t index = mSlotIndex.load();
  if (!mOpen.load() || index < 0 || index >= kSlotCount) return nullptr;
  RegistrySlot& slot = registry.slots[index];
  return slot.memberId == mMemberId.load() ? &slot : nullptr;
}

// ---- Membership ----

void PulsetideSHM::Open(const char* defaultNamePrefix) {
  Close();
  CopyCallerName(mDefaultNamePrefix, defaultNamePrefix);
  mWantMember.store(true);
  Join(nullptr);
}

void PulsetideSHM::Join(const StopFlag* stop) {
  try {
    std::lock_guard<std::mutex> initGuard(InitMutex());
    char perUser[platform::kPathSize];
    platform::PerUserName(mRequestedName, perUser);
    mRequestedStatus = ObjectStatus::kOk;
    const char* names[2] = {mRequestedName, perUser};
    for (const char* name : names) {
      {
        std::lock_guard<std::mutex> guard(mNameMutex);
        if (std::strcmp(mSegmentName, name) != 0)
          std::snprintf(mSegmentName, sizeof(mSegmentName), "%s", name);
      }
      JoinResult result = JoinResult::kFailed;
      for (int round = 1; round <= kOpenRounds; ++round) {
        result = JoinRegistry(name, stop);
        if (!mOpen.load() || round == kOpenRounds || platform::StillNamed(mObject, name)) break;
        // Another process's stale check removed the registry between our look at it and our
        // claim (or removed the name after we created ours). Leave that orphan and join the
        // registry that carries the name now, so that instances starting together meet.
        SharedRegistry* registry = TryAcquireLock(kLongRetries, kLongWait);
        if (registry != nullptr) {
          if (RegistrySlot* slot = OwnSlot(*registry)) slot->active = 0;
          ReleaseLock(registry);
        }
        mOpen.store(false);
        mSlotIndex.store(-1);
        mRegistry.store(nullptr);
      }
      if (result != JoinResult::kUnusable) break;
    }
  } catch (...) {
    // The init mutex could not be taken: stay detached.
    mOpen.store(false);
    mSlotIndex.store(-1);
    mRegistry.store(nullptr);
  }
}

PulsetideSHM::JoinResult PulsetideSHM::JoinRegistry(const char* name, const StopFlag* stop) {
  SharedRegistry* locked = nullptr;
  try {
    ForceCleanIfStale(kStaleSeconds, name);

    platform::ObjectHandle object;
    bool created = false;
    for (int attempt = 0; attempt < kCreateAttempts && !object.Valid(); ++attempt) {
      const ObjectStatus made = platform::CreateObject(name, kRegistrySize, object);
      if (made == ObjectStatus::kOk) {
        created = true;
        break;
      }
      if (made != ObjectStatus::kExists) return JoinResult::kFailed;
      // Something carries the name: join it only when it is this user's own, private, valid
      // registry. Opening never waits, whatever the object is. Anything else at the name that
      // cannot be opened as this user's registry sends the instances to the per-user one.
      const ObjectStatus opened = platform::OpenObject(name, true, object);
      if (opened == ObjectStatus::kMissing) continue;  // removed meanwhile: create it
      if (opened != ObjectStatus::kOk) {
        if (std::strcmp(name, mRequestedName) == 0) mRequestedStatus = opened;
        return JoinResult::kUnusable;
      }
      const Probe probe = ProbeRegistry(object, stop);
      if (probe == Probe::kValid) break;
      object.Close();
      if (probe == Probe::kInUse) {
        // Removing it would split its members from everyone who comes later.
        if (std::strcmp(name, mRequestedName) == 0) mRequestedStatus = ObjectStatus::kBroken;
        return JoinResult::kUnusable;
      }
      // This user's object, but not a registry, and nobody uses it: replace it.
      platform::RemoveObject(name);
    }
    if (!object.Valid()) return JoinResult::kFailed;

    // Storage for every byte before the first write: a memory file system that is nearly full
    // would otherwise kill the host at the first write into a page it cannot supply.
    if (!platform::ReserveObject(object, kRegistrySize)) {
      if (created) {
        object.Close();
        platform::RemoveObject(name);
      }
      return JoinResult::kFailed;
    }

    platform::Mapping mapping;
    if (!mapping.Map(object, kRegistrySize, true)) return JoinResult::kFailed;
    auto* registry = static_cast<SharedRegistry*>(mapping.Address());
    if (created) InitialiseRegistry(*registry);
    if (mMapping.Address() != nullptr) {
      // Another thread may still hold the address of the registry left behind.
      mRetired[mRetiredNext] = std::move(mMapping);
      mRetiredNext = (mRetiredNext + 1) % kRetiredMappings;
    }
    mObject = std::move(object);
    mMapping = std::move(mapping);
    mRegistry.store(registry);
    if (mMemberId.load() == 0) mMemberId.store(NewMemberId(mStamp));

    GoneOwners gone;
    FindGoneOwners(*registry, gone);
    locked = TryAcquireLock(stop != nullptr ? kSingleTry : kLongRetries, kLongWait);
    if (locked == nullptr && stop != nullptr && TakeOverStuckLock(*registry, *stop))
      locked = registry;
    if (locked == nullptr) {
      mRegistry.store(nullptr);
      return JoinResult::kFailed;
    }
    const bool claimed = ClaimLocked(*registry, Now(), gone);
    ReleaseLock(locked);
    locked = nullptr;
    if (!claimed) {
      mRegistry.store(nullptr);
      return JoinResult::kFailed;
    }
    return JoinResult::kJoined;
  } catch (...) {
    ReleaseLock(locked);
    mOpen.store(false);
    mSlotIndex.store(-1);
    mRegistry.store(nullptr);
    return JoinResult::kFailed;
  }
}

void PulsetideSHM::ClaimDefaultName(const SharedRegistry& registry, RegistrySlot& slot,
                                    int64_t nowSeconds) {
  std::memset(mDefaultName, 0, sizeof(mDefaultName));
  if (mDefaultNamePrefix[0] == '\0') return;
  // The other members alive by the rule binding by name follows: at most kSlotCount - 1 of
  // them, so one of the first kSlotCount numbers is free.
  const int64_t oldest = nowSeconds - kStaleSeconds;
  for (int n = 1; n <= kSlotCount; ++n) {
    char text[kNameSize + 16];
    std::snprintf(text, sizeof(text), "%s%d", mDefaultNamePrefix, n);
    char candidate[kNameSize];
    CopyCallerName(candidate, text);
    bool taken = false;
    for (const RegistrySlot& other : registry.slots) {
      if (&other == &slot || !SlotInUse(other) || other.lastAlive < oldest) continue;
      char name[kNameSize];
      CopyName(name, other.displayName);
      if (std::strcmp(name, candidate) == 0) {
        taken = true;
        break;
      }
    }
    if (!taken) {
      std::memcpy(mDefaultName, candidate, kNameSize);
      std::memcpy(slot.displayName, candidate, kNameSize);
      return;
    }
  }
}

bool PulsetideSHM::ClaimLocked(SharedRegistry& registry, int64_t nowSeconds,
                               const GoneOwners& gone) {
  auto findFree = [&registry] {
    for (int i = 0; i < kSlotCount; ++i) {
      if (!SlotInUse(registry.slots[i])) return i;
    }
    return -1;
  };
  int freeIndex = findFree();
  // Full: slots of members that crashed are only freed by a sweep.
  if (freeIndex < 0 && SweepLocked(registry, nowSeconds, gone) > 0) freeIndex = findFree();
  if (freeIndex < 0) {
    mOpen.store(false);
    mSlotIndex.store(-1);
    mMembership.store(Membership::kFull);
    return false;
  }
  // Ids differ between live members: one that another slot carries (planted there) is replaced.
  uint64_t id = mMemberId.load();
  for (bool taken = true; taken;) {
    taken = false;
    for (const RegistrySlot& slot : registry.slots) taken = taken || slot.memberId == id;
    if (taken) id = NewMemberId(mStamp);
  }
  mMemberId.store(id);

  RegistrySlot& slot = registry.slots[freeIndex];
  std::memset(static_cast<void*>(&slot), 0, sizeof(RegistrySlot));
  slot.active = 1;
  slot.memberId = id;
  slot.lastAlive = nowSeconds;
  slot.envelopeRate = kEnvelopeRate;
  slot.role = mPublishedRole.load(std::memory_order_relaxed);
  std::memcpy(slot.params, kClaimParams, sizeof(kClaimParams));
  std::snprintf(slot.displayName, sizeof(slot.displayName), "%s", "Pulsetide");
  // A slot claimed again carries what the member had published before: its name, its peer and
  // its parameters.
  char name[kNameSize];
  if (WantedName(name) != 0)
    std::memcpy(slot.displayName, name, kNameSize);
  else
    ClaimDefaultName(registry, slot, nowSeconds);
  slot.linkedId = mPeerId.load();
  const uint32_t wanted = mWantedParamsSerial.load(std::memory_order_acquire);
  mWrittenParamsSerial = wanted == 0 ? 0 : wanted - 1;
  CatchUpLocked(slot);
  if (registry.slotHighWater <= freeIndex) registry.slotHighWater = freeIndex + 1;
  mSlotIndex.store(freeIndex);
  mOpen.store(true);
  mMembership.store(Membership::kMember);
  return true;
}

void PulsetideSHM::Close() {
  mWantMember.store(false);
  if (Usable()) {
    if (SharedRegistry* registry = TryAcquireLock(kLongRetries, kLongWait)) {
      // A slot that was swept and claimed by another member meanwhile is not ours to free.
      if (RegistrySlot* slot = OwnSlot(*registry)) slot->active = 0;
      ReleaseLock(registry);
    }
  }
  mRegistry.store(nullptr);
  mOpen.store(false);
  mSlotIndex.store(-1);
  mMemberId.store(0);
  mMembership.store(Membership::kAlone);
  mPeerId.exchange(0);
}

uint32_t PulsetideSHM::WantedName(char (&out)[kNameSize]) const {
  std::lock_guard<std::mutex> guard(mNameMutex);
  std::memcpy(out, mWantedName, kNameSize);
  return mNameVersion.load();
}

void PulsetideSHM::Tick(const StopFlag& stop, int64_t& lastSweepSeconds) {
  SharedRegistry* registry = mRegistry.load();
  if (registry == nullptr || !mOpen.load()) return;
  char name[kNameSize];
  const uint32_t nameVersion = WantedName(name);
  const int64_t now = Now();
  const bool sweep = now < lastSweepSeconds || now - lastSweepSeconds >= kHeartbeatSweepSeconds;
  GoneOwners gone;
  if (sweep) FindGoneOwners(*registry, gone);
  SharedRegistry* locked = TryAcquireLock(kSingleTry, {});
  if (locked == nullptr && TakeOverStuckLock(*registry, stop)) locked = registry;
  if (locked == nullptr) return;
  if (RegistrySlot* slot = OwnSlot(*locked)) {
    slot->active = 1;
    CatchUpLocked(*slot);
    // The name again too: a write that met a busy lock, or anyone else's, is mended here.
    if (nameVersion != 0 && mNameVersion.load() == nameVersion)
      std::memcpy(slot->displayName, name, kNameSize);
    slot->lastAlive = now;
  } else {
    // The slot was taken by another member, or its id was changed under us: claim one again.
    ClaimLocked(*locked, now, gone);
  }
  // Members of crashed hosts are freed here too, not only by an open editor.
  if (sweep) {
    SweepLocked(*locked, now, gone);
    lastSweepSeconds = now;
  }
  ReleaseLock(locked);
}

void PulsetideSHM::HeartbeatLoop(const StopFlag& stop) {
  try {
    int64_t lastSweepSeconds = 0;
    while (!stop.load()) {
      if (mOpen.load()) {
        Tick(stop, lastSweepSeconds);
      } else if (mWantMember.load()) {
        // Opened without a slot (the registry was full, busy or could not be had): ask again.
        Join(&stop);
      }
      mHeartbeatTicks.fetch_add(1);
      for (int i = 0; i < kHeartbeatSteps; ++i) {
        if (stop.WaitFor(kHeartbeatStep)) return;
        // A lock held for long by a holder that is gone or stuck is taken over and released.
        SharedRegistry* registry = mRegistry.load();
        if (registry != nullptr && mOpen.load() && TakeOverStuckLock(*registry, stop))
          ReleaseLock(registry);
      }
    }
  } catch (...) {
    // Nothing to undo: the lock is never held across a sleep.
  }
}

void PulsetideSHM::SetDisplayName(const char* name, const std::atomic<bool>* cancel) {
  if (name == nullptr) return;
  char bounded[kNameSize];
  CopyCallerName(bounded, name);
  {
    std::lock_guard<std::mutex> guard(mNameMutex);
    std::memcpy(mWantedName, bounded, kNameSize);
    mNameVersion.fetch_add(1);
  }
  if (!Usable()) return;
  SharedRegistry* registry = TryAcquireLockUnlessCancelled(cancel);
  if (registry == nullptr) return;
  if (RegistrySlot* slot = OwnSlot(*registry)) std::memcpy(slot->displayName, bounded, kNameSize);
  ReleaseLock(registry);
}

void PulsetideSHM::SetRole(int role) {
  mPublishedRole.store(role, std::memory_order_relaxed);
  if (!Usable()) return;
  SharedRegistry* registry = TryAcquireLock(kSingleTry, {});
  if (registry == nullptr) return;
  if (RegistrySlot* slot = OwnSlot(*registry)) slot->role = role;
  ReleaseLock(registry);
}

void PulsetideSHM::PublishParams(float sensitivity, float attackMs, float releaseMs, float mixDb) {
  const float values[4] = {sensitivity, attackMs, releaseMs, mixDb};
  for (int i = 0; i < 4; ++i) mWantedParams[i].store(values[i], std::memory_order_relaxed);
  mWantedParamsSerial.fetch_add(1, std::memory_order_release);
  if (!Usable()) return;
  SharedRegistry* registry = TryAcquireLock(kSingleTry, {});
  if (registry == nullptr) return;
  if (RegistrySlot* slot = OwnSlot(*registry)) CatchUpLocked(*slot);
  ReleaseLock(registry);
}

void PulsetideSHM::CatchUpLocked(RegistrySlot& slot) {
  slot.role = mPublishedRole.load(std::memory_order_relaxed);
  const uint32_t wanted = mWantedParamsSerial.load(std::memory_order_acquire);
  if (wanted == mWrittenParamsSerial) return;
  float values[4];
  // Acquire loads: the serial is read again only after the values.
  for (int i = 0; i < 4; ++i) values[i] = mWantedParams[i].load(std::memory_order_acquire);
  // Changed while read: the newer values are caught up at the next chance.
  if (mWantedParamsSerial.load(std::memory_order_relaxed) != wanted) return;
  slot.paramSerial += 1;
  std::memcpy(slot.params, values, sizeof(values));
  mWrittenParamsSerial = wanted;
}

void PulsetideSHM::ClearResetWord() {
  if (!Usable()) return;
  SharedRegistry* registry = TryAcquireLock(kSingleTry, {});
  if (registry == nullptr) return;
  if (RegistrySlot* slot = OwnSlot(*registry)) slot->resetWord = 0;
  ReleaseLock(registry);
}

void PulsetideSHM::ForceCleanIfStale(int maxAgeSeconds, const char* segmentName) {
  if (segmentName == nullptr) return;
  try {
    bool remove = false;
    {
      // Only this user's objects; one that others can access is looked at too (an older
      // build's), so that it goes when nobody uses it any more.
      platform::ObjectHandle object;
      ObjectStatus opened = platform::OpenObject(segmentName, true, object, true);
      const bool writable = opened == ObjectStatus::kOk || opened == ObjectStatus::kExposed;
      if (!writable) opened = platform::OpenObject(segmentName, false, object, true);
      if (opened != ObjectStatus::kOk && opened != ObjectStatus::kExposed) return;
      uint64_t size = 0;
      if (!platform::ObjectSize(object, size)) return;
      // Size 0: its creator has not sized it yet. Open gives such an object time to grow.
      if (size == 0) return;
      if (size < kRegistrySize) {
        remove = true;
      } else {
        platform::Mapping mapping;
        if (!mapping.Map(object, kRegistrySize, writable)) return;
        auto* registry = static_cast<SharedRegistry*>(mapping.Address());
        if (LoadMagic(*registry) != kRegistryMagic) return;
        // Stale: no live member (in use, a heartbeat at most maxAge old and not from the future,
        // and not of a process known to be gone). A registry in which no slot was ever claimed
        // may be one whose creator is about to claim: removing it would split instances that start
        // together into registries that never meet. Such a registry only counts as stale once left
        // unchanged for maxAge. (A registry that has had members is judged by them alone: a failed
        // open writes through its mapping and so refreshes the modification time.)
        auto stale = [&] {
          if (HasLiveMembers(*registry, maxAgeSeconds)) return false;
          int64_t modified = 0;
          const int64_t oldest = Now() - static_cast<int64_t>(maxAgeSeconds);
          return EverClaimed(*registry) ||
                 (platform::ObjectModified(object, modified) && modified < oldest);
        };
        // The members are judged under the lock where it can be had: a member that claims its
        // slot holds it, and its slot read half-written (an id, no heartbeat yet) would look
        // like one that left. Removed while the lock is held, the registry is gone before that
        // member claims, and the member then joins the registry that carries the name.
        const auto stamp = static_cast<int32_t>(platform::ProcessStamp());
        if (writable && TryLockStamped(*registry, stamp)) {
          if (stale()) platform::RemoveObject(segmentName);
          UnlockStamped(*registry, stamp);
          return;
        }
        // Busy. A holder that runs may be writing: leave the registry to it. One that is gone,
        // or that cannot be told (a build that holds the lock as 1), may have left the lock
        // stuck: the registry is judged by two looks a moment apart, so that a claim seen half
        // done has finished by the second.
        const auto holder =
            static_cast<uint32_t>(LockWord(*registry).load(std::memory_order_acquire));
        if (holder > 1 && platform::StampLiveness(holder) == Liveness::kRunning) return;
        if (!stale()) return;
        std::this_thread::sleep_for(kStaleRecheck);
        if (!stale()) return;
        remove = true;
      }
    }
    if (remove) platform::RemoveObject(segmentName);
  } catch (...) {
    // No registry, or it cannot be inspected: leave it alone.
  }
}

void PulsetideSHM::FindGoneOwners(const SharedRegistry& registry, GoneOwners& out) const {
  const uint64_t self = mMemberId.load();
  for (int i = 0; i < kSlotCount; ++i) {
    out.ids[i] = 0;
    const RegistrySlot& slot = registry.slots[i];
    if (LoadActive(slot) == 0) continue;
    const uint64_t id = LoadMemberId(slot);
    const uint32_t owner = MemberIdStamp(id);
    if (id == self || owner == 0 || owner == mStamp) continue;
    if (platform::StampLiveness(owner) == Liveness::kGone) out.ids[i] = id;
  }
}

int PulsetideSHM::SweepLocked(SharedRegistry& registry, int64_t nowSeconds,
                              const GoneOwners& gone) {
  const uint64_t self = mMemberId.load();
  int freed = 0;
  int32_t highWater = 0;
  for (int i = 0; i < kSlotCount; ++i) {
    RegistrySlot& slot = registry.slots[i];
    if (SlotInUse(slot) && slot.memberId != self &&
        (!HeartbeatFresh(slot.lastAlive, nowSeconds, kStaleSeconds) ||
         (gone.ids[i] != 0 && slot.memberId == gone.ids[i]))) {
      slot.active = 0;
      ++freed;
    }
    if (SlotInUse(slot)) highWater = i + 1;
  }
  registry.slotHighWater = highWater;
  return freed;
}

void PulsetideSHM::SweepStale(const std::atomic<bool>* cancel) {
  SharedRegistry* mapped = mRegistry.load();
  if (!mOpen.load() || mapped == nullptr) return;
  GoneOwners gone;
  FindGoneOwners(*mapped, gone);
  SharedRegistry* registry = TryAcquireLockUnlessCancelled(cancel);
  if (registry == nullptr) return;
  // The clock is read once the lock is held: a heartbeat written while this waited is not
  // taken for one from the future.
  SweepLocked(*registry, Now(), registry == mapped ? gone : GoneOwners{});
  ReleaseLock(registry);
}

// ---- Peer binding and envelope exchange ----

void PulsetideSHM::LinkStep(SharedRegistry& registry, uint64_t target) {
  mPeerId.exchange(target);
  RegistrySlot* own = OwnSlot(registry);
  if (own == nullptr) return;
  own->linkedId = target;
  if (target == 0) return;
  const uint64_t self = mMemberId.load();
  for (RegistrySlot& slot : registry.slots) {
    if (SlotInUse(slot) && slot.memberId == target && slot.linkedId == 0) {
      slot.linkedId = self;
      return;
    }
  }
}

bool PulsetideSHM::PeerPresent(const SharedRegistry& registry, uint64_t memberId,
                               int64_t nowSeconds) const {
  if (memberId == 0) return false;
  for (const RegistrySlot& slot : registry.slots) {
    if (SlotInUse(slot) && slot.memberId == memberId)
      return HeartbeatFresh(slot.lastAlive, nowSeconds, kStaleSeconds);
  }
  return false;
}

uint64_t PulsetideSHM::FindByName(const SharedRegistry& registry, const char* wantedName,
                                  int64_t nowSeconds, uint64_t exclude, int64_t maxSilentSeconds,
                                  bool skipKnownSilent) const {
  char wanted[kNameSize];
  CopyCallerName(wanted, wantedName);
  if (wanted[0] == '\0') return 0;
  const uint64_t self = mMemberId.load();
  // Members silent for longer are left alone: after a host crash its dead member may still
  // carry the name that a live member carries too.
  for (const RegistrySlot& slot : registry.slots) {
    if (!SlotInUse(slot) || slot.memberId == self || slot.memberId == exclude ||
        slot.memberId == 0 || !HeartbeatFresh(slot.lastAlive, nowSeconds, maxSilentSeconds) ||
        (skipKnownSilent && KnownSilent(slot.memberId, slot.writeCount)))
      continue;
    char name[kNameSize];
    CopyName(name, slot.displayName);
    if (std::memcmp(name, wanted, kNameSize) == 0) return slot.memberId;
  }
  return 0;
}

void PulsetideSHM::NameMatch(SharedRegistry& registry, const char* wantedName, int64_t nowSeconds) {
  const uint64_t found = FindByName(registry, wantedName, nowSeconds, 0, kStaleSeconds, false);
  if (found != 0) LinkStep(registry, found);
}

bool PulsetideSHM::PeerSilent(uint64_t peer, int64_t judgeMs) const {
  return peer != 0 && peer == mWatchedPeer && judgeMs >= mWatchedSinceMs &&
         judgeMs - mWatchedSinceMs > kPublishTimeoutMs;
}

bool PulsetideSHM::PeerPublishing(uint64_t peer, uint32_t writeCount, int64_t lastAlive,
                                  int64_t nowMs, int64_t judgeMs, bool ahead) const {
  if (peer != mWatchedPeer) {
    // A peer not watched before: it counts as publishing when its slot was written within
    // kSuccessorSilentSeconds (a member killed or frozen a while ago was not) and it has not
    // been seen silent at this very ring position.
    mWatchedPeer = peer;
    mWatchedCount = writeCount;
    const bool recent = HeartbeatFresh(lastAlive, Seconds(nowMs), kSuccessorSilentSeconds) &&
                        !KnownSilent(peer, writeCount);
    mWatchedSinceMs = recent ? judgeMs : judgeMs - kPublishTimeoutMs - 1;
  } else if (writeCount != mWatchedCount || judgeMs < mWatchedSinceMs || ahead) {
    // The ring moved, the clock went back, or the peer's points reach this block's timeline
    // position: counts as a publication now.
    mWatchedCount = writeCount;
    mWatchedSinceMs = judgeMs;
  }
  const bool publishing = judgeMs - mWatchedSinceMs <= kPublishTimeoutMs;
  if (!publishing) RememberSilent(peer, writeCount);
  return publishing;
}

bool PulsetideSHM::KnownSilent(uint64_t peer, uint32_t writeCount) const {
  for (const SilentPeer& s : mSilent) {
    if (s.memberId == peer && peer != 0) return s.writeCount == writeCount;
  }
  return false;
}

void PulsetideSHM::RememberSilent(uint64_t peer, uint32_t writeCount) const {
  for (SilentPeer& s : mSilent) {
    if (s.memberId == peer) {
      s.writeCount = writeCount;
      return;
    }
  }
  mSilent[mSilentNext] = {peer, writeCount};
  mSilentNext = (mSilentNext + 1) % kSilentMemory;
}

int64_t PulsetideSHM::AudioNowMs() const {
  const int64_t block = mBlockNowMs.load(std::memory_order_relaxed);
  return block >= 0 ? block : NowMs();
}

int64_t PulsetideSHM::JudgeNowMs() const {
  const int64_t audio = mBlockAudioMs.load(std::memory_order_relaxed);
  return audio >= 0 ? audio : AudioNowMs();
}

SharedRegistry* PulsetideSHM::TryAcquireAudioLock() const {
  if (mBlockAudioMs.load(std::memory_order_relaxed) < 0) return TryAcquireLock(kSingleTry, {});
  // Offline: tries until a deadline on the clock, not a count of tries, since a sleep may be far
  // shorter than asked (where the system rounds it down to whole milliseconds) or longer.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kOfflineLockWaitMs);
  for (;;) {
    if (SharedRegistry* registry = TryAcquireLock(kSingleTry, {})) return registry;
    if (mRegistry.load() == nullptr || std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(kOfflineWait);  // never while holding the lock
  }
}

void PulsetideSHM::BeginBlock(bool offline, int64_t audioMs, int64_t timelinePoint) {
  mBlockNowMs.store(NowMs(), std::memory_order_relaxed);
  mBlockTimelinePoint.store(timelinePoint, std::memory_order_relaxed);
  offline = offline && audioMs >= 0;
  if (offline != mOfflineBlocks) {
    // The clock silence is judged by changed: the peer is watched afresh.
    mOfflineBlocks = offline;
    mWatchedPeer = 0;
  }
  mBlockAudioMs.store(offline ? audioMs : -1, std::memory_order_relaxed);
}

void PulsetideSHM::BindPeer(const char* wantedPeerName) {
  if (!Usable()) return;
  const int64_t nowMs = AudioNowMs();
  SharedRegistry* registry = TryAcquireAudioLock();
  if (registry == nullptr) return;
  if (RegistrySlot* own = OwnSlot(*registry)) {
    const int64_t nowSeconds = Seconds(nowMs);
    uint64_t peer = own->linkedId;
    if (peer != 0 && !PeerPresent(*registry, peer, nowSeconds)) {
      // The peer left, or its heartbeat stopped: forget it, so that binding by name finds
      // whoever carries the name now (the same Sender back again, or its successor).
      own->linkedId = 0;
      peer = 0;
    } else if (PeerSilent(peer, JudgeNowMs()) && wantedPeerName != nullptr) {
      // The peer stopped publishing (killed moments ago, frozen, or no longer processed) while
      // its slot still looks alive: another member that carries the wanted name is its
      // successor.
      const uint64_t successor =
          FindByName(*registry, wantedPeerName, nowSeconds, peer, kSuccessorSilentSeconds, true);
      if (successor != 0) {
        LinkStep(*registry, successor);
        peer = successor;
      }
    }
    mPeerId.exchange(peer);
    if (peer == 0 && wantedPeerName != nullptr && wantedPeerName[0] != '\0')
      NameMatch(*registry, wantedPeerName, nowSeconds);
  }
  ReleaseLock(registry);
}

bool PulsetideSHM::PublishEnvelope(const float* points, int count, float fast, float slow,
                                   float strength, const EnvelopeStamp* stamp) {
  if (!Usable()) return false;
  const int64_t nowMs = AudioNowMs();  // read before taking the lock, to keep the hold short
  SharedRegistry* registry = TryAcquireAudioLock();
  if (registry == nullptr) return false;
  bool written = false;
  if (RegistrySlot* slot = OwnSlot(*registry)) {
    written = true;
    RingWrite(*slot, points, count);
    slot->fast = fast;
    slot->slow = slow;
    slot->strength = strength;
    slot->lastAlive = Seconds(nowMs);
    WriteStamp(*slot, stamp != nullptr ? *stamp : EnvelopeStamp{});
    CatchUpLocked(*slot);
  }
  ReleaseLock(registry);
  return written;
}

bool PulsetideSHM::PeekPeer(uint32_t& writeCount, EnvelopeStamp& stamp) const {
  const uint64_t peer = mPeerId.load();
  if (!mOpen.load() || peer == 0) return false;
  SharedRegistry* registry = TryAcquireAudioLock();
  if (registry == nullptr) return false;
  bool found = false;
  for (const RegistrySlot& slot : registry->slots) {
    if (SlotInUse(slot) && slot.memberId == peer) {
      writeCount = slot.writeCount;
      stamp = PeerStamp(slot);
      found = true;
      break;
    }
  }
  ReleaseLock(registry);
  return found;
}

const RegistrySlot* PulsetideSHM::PublishingPeerSlot(const SharedRegistry& registry, uint64_t peer,
                                                     int64_t nowMs) const {
  // The peer's slot rarely moves: look where it was found last before scanning the others.
  const int hint = mPeerSlotHint.load(std::memory_order_relaxed);
  const RegistrySlot* found = nullptr;
  if (hint >= 0 && hint < kSlotCount && SlotInUse(registry.slots[hint]) &&
      registry.slots[hint].memberId == peer) {
    found = &registry.slots[hint];
  } else {
    for (int i = 0; i < kSlotCount; ++i) {
      const RegistrySlot& slot = registry.slots[i];
      if (SlotInUse(slot) && slot.memberId == peer) {
        found = &slot;
        mPeerSlotHint.store(i, std::memory_order_relaxed);
        break;
      }
    }
  }
  // A peer that stopped publishing (killed, frozen, or no longer processed) adds nothing.
  const int64_t timeline = mBlockTimelinePoint.load(std::memory_order_relaxed);
  if (found == nullptr) return nullptr;
  const EnvelopeStamp stamp = timeline != kNoTimeline ? PeerStamp(*found) : EnvelopeStamp{};
  const bool ahead = stamp.valid && stamp.next >= timeline;
  if (!PeerPublishing(peer, found->writeCount, found->lastAlive, nowMs, JudgeNowMs(), ahead))
    return nullptr;
  return found;
}

EnvelopeStamp PulsetideSHM::PeerStamp(const RegistrySlot& slot) const {
  if (MemberIdStamp(slot.memberId) != mStamp) return EnvelopeStamp{};
  return ReadStamp(slot);
}

bool PulsetideSHM::ReadRemoteSnapshot(float& fast, float& slow, float& strength) const {
  fast = 0.0f;
  slow = 0.0f;
  strength = 0.0f;
  const uint64_t peer = mPeerId.load();
  if (!mOpen.load() || peer == 0) return false;
  const int64_t nowMs = AudioNowMs();
  SharedRegistry* registry = TryAcquireLock(kSingleTry, {});
  if (registry == nullptr) return false;
  const RegistrySlot* found = PublishingPeerSlot(*registry, peer, nowMs);
  if (found != nullptr) {
    fast = found->fast;
    slow = found->slow;
    strength = found->strength;
  }
  ReleaseLock(registry);
  return found != nullptr;
}

PulsetideSHM::PeerRead PulsetideSHM::ReadPeerPoints(uint64_t knownPeer, uint32_t since,
                                                    float* points, uint32_t length,
                                                    PeerPoints& out) const {
  out = PeerPoints{};
  if (points == nullptr || length > static_cast<uint32_t>(kRingLength) || (length & (length - 1)))
    length = 0;  // copies nothing
  const uint64_t peer = mPeerId.load();
  if (!mOpen.load() || peer == 0) return PeerRead::kNoPeer;
  const int64_t nowMs = AudioNowMs();
  SharedRegistry* registry = TryAcquireAudioLock();
  if (registry == nullptr) return mRegistry.load() != nullptr ? PeerRead::kBusy : PeerRead::kNoPeer;
  const RegistrySlot* found = PublishingPeerSlot(*registry, peer, nowMs);
  if (found != nullptr) {
    out.memberId = peer;
    out.writeCount = found->writeCount;
    out.fast = found->fast;
    out.slow = found->slow;
    out.strength = found->strength;
    out.stamp = PeerStamp(*found);
    const uint32_t from = peer == knownPeer ? since : out.writeCount - length;
    out.copied = RingCopyRange(found->ring, from, out.writeCount, points, length);
  }
  ReleaseLock(registry);
  return found != nullptr ? PeerRead::kRead : PeerRead::kNoPeer;
}

void PulsetideSHM::SetPeer(uint64_t memberId, const std::atomic<bool>* cancel) {
  mPeerId.exchange(memberId);
  if (!Usable()) return;
  SharedRegistry* registry = TryAcquireLockUnlessCancelled(cancel);
  if (registry == nullptr) return;
  LinkStep(*registry, memberId);
  ReleaseLock(registry);
}

bool PulsetideSHM::SnapshotForUI(UISnapshot& out, const char* wantedPeerName, float* localScope,
                                 int localCount, float* peerScope, int peerCount, bool singleTry) {
  if (!Usable()) return false;
  SharedRegistry* registry =
      singleTry ? TryAcquireLock(kSingleTry, {}) : TryAcquireLock(kUiRetries, kUiWait);
  if (registry == nullptr) return false;
  const RegistrySlot* own = OwnSlot(*registry);
  if (own == nullptr) {
    // The slot was taken by another member: this client is no member until its heartbeat
    // claims a slot again.
    ReleaseLock(registry);
    return false;
  }
  mPeerId.exchange(own->linkedId);
  if (wantedPeerName != nullptr && mPeerId.load() == 0 && wantedPeerName[0] != '\0') {
    NameMatch(*registry, wantedPeerName, Now());
  }
  const uint64_t peer = mPeerId.load();
  const uint64_t self = mMemberId.load();
  out.peerId = peer;
  int count = 0;
  for (const RegistrySlot& slot : registry->slots) {
    if (!SlotInUse(slot) || slot.memberId == self) continue;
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
    for (const RegistrySlot& slot : registry->slots) {
      if (SlotInUse(slot) && slot.memberId == peer) {
        RingRead(slot, peerScope, peerCount);
        out.hasPeerScope = true;
        break;
      }
    }
  }
  ReleaseLock(registry);
  return true;
}

}  // namespace pulsetide
