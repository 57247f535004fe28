#include "PulsetideSHM.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace pulsetide {

using namespace std::chrono_literals;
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
constexpr int kOfflineRetries = static_cast<int>(kOfflineLockWaitMs * 1000 / kOfflineWait.count());
constexpr int kUiRetries = 20;
constexpr std::chrono::microseconds kUiWait = 1ms;

// Validity probe of an existing segment: attempts and the sleep between them.
constexpr int kProbeAttempts = 100;
constexpr auto kProbeWait = 10ms;

// Heartbeat period: this many sleeps of kHeartbeatStep between ticks.
constexpr int kHeartbeatSteps = 30;
constexpr auto kHeartbeatStep = 100ms;

// Open: rounds of joining when the joined registry was removed meanwhile, and attempts at
// creating or opening the object within one round.
constexpr int kOpenRounds = 3;
constexpr int kCreateAttempts = 3;

constexpr float kClaimParams[kParamCount] = {0.5f, 5.0f, 80.0f, 0.0f};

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

// Whether an object is a valid registry: its size is kRegistrySize, and the magic and then the
// version appear within kProbeAttempts probes, kProbeWait apart, through a read-only mapping.
// An object of size 0 is one that its creator has not sized yet; it gets the same probing time
// to grow before it counts as broken.
bool ProbeValid(const platform::ObjectHandle& object) {
  platform::Mapping probeMapping;
  const SharedRegistry* probe = nullptr;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kProbeWait);
    if (probe == nullptr) {
      uint64_t size = 0;
      if (!platform::ObjectSize(object, size)) return false;
      if (size == 0) continue;
      if (size != kRegistrySize) return false;
      if (!probeMapping.Map(object, kRegistrySize, false)) return false;
      probe = static_cast<const SharedRegistry*>(probeMapping.Address());
    }
    if (LoadMagic(*probe) == kRegistryMagic && LoadVersion(*probe) == kRegistryVersion) {
      return true;
    }
  }
  return false;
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
  std::memcpy(mSegmentName, mRequestedName, kNameSize);
  mProcessId = platform::CurrentProcessId();
}

PulsetideSHM::~PulsetideSHM() {
  Close();
  // mMapping (unmaps) and mObject (closes the object) go with the members.
}

// ---- Lock protocol ----

bool PulsetideSHM::TryAcquireLock(int retries, std::chrono::microseconds wait,
                                  int64_t nowMs) const {
  if (mRegistry == nullptr) return false;
  try {
    for (int attempt = 0;; ++attempt) {
      if (TryLockRecorded(*mRegistry, mProcessId)) return true;
      if (TryRecoverLock(attempt == 0 && nowMs >= 0 ? nowMs : NowMs())) return true;
      if (attempt >= retries) return false;
      std::this_thread::sleep_for(wait);  // never while holding the lock
    }
  } catch (...) {
    return false;
  }
}

bool PulsetideSHM::TryRecoverLock(int64_t nowMs) const {
  const uint32_t holder = LoadLockHolder(*mRegistry);
  if (holder == 0 || holder == mProcessId) {
    // Released meanwhile, held by a build that records nothing, or held by this process.
    mBusyHolder.store(0, std::memory_order_relaxed);
    return false;
  }
  if (mBusyHolder.exchange(holder, std::memory_order_relaxed) != holder) {
    mBusySinceMs.store(nowMs, std::memory_order_relaxed);
    return false;
  }
  const int64_t since = mBusySinceMs.load(std::memory_order_relaxed);
  if (nowMs >= since && nowMs - since < kLockBreakMs) return false;
  // Held for a while by the same process: look again in kLockBreakMs unless it is gone.
  mBusySinceMs.store(nowMs, std::memory_order_relaxed);
  if (!platform::ProcessGone(holder)) return false;
  if (!TryBreakLock(*mRegistry, holder, mProcessId)) return false;
  mBusyHolder.store(0, std::memory_order_relaxed);
  return true;
}

bool PulsetideSHM::TryAcquireLockUnlessCancelled(const std::atomic<bool>* cancel) const {
  if (cancel == nullptr) return TryAcquireLock(kLongRetries, kLongWait);
  for (int attempt = 0;; ++attempt) {
    if (TryAcquireLock(kSingleTry, {})) return true;
    if (attempt >= kLongRetries || cancel->load()) return false;
    std::this_thread::sleep_for(kLongWait);
  }
}

void PulsetideSHM::ReleaseLock() const {
  if (mRegistry != nullptr) UnlockRecorded(*mRegistry);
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
    char perUser[kNameSize];
    platform::PerUserName(mRequestedName, perUser);
    mRequestedStatus = ObjectStatus::kOk;
    const char* names[2] = {mRequestedName, perUser};
    for (const char* name : names) {
      std::memcpy(mSegmentName, name, kNameSize);
      JoinResult result = JoinResult::kFailed;
      for (int round = 1; round <= kOpenRounds; ++round) {
        result = JoinRegistry(name);
        if (!mOpen || round == kOpenRounds || platform::StillNamed(mObject, name)) break;
        // Another process's stale check removed the registry between our look at it and our
        // claim (or removed the name after we created ours). Leave that orphan and join the
        // registry that carries the name now, so that instances starting together meet.
        Close();
      }
      if (result != JoinResult::kUnusable) break;
    }
  } catch (...) {
    // The init mutex could not be taken: stay detached.
    mOpen = false;
    mSlotIndex = -1;
    mRegistry = nullptr;
  }
}

PulsetideSHM::JoinResult PulsetideSHM::JoinRegistry(const char* name) {
  bool lockHeld = false;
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
      // registry. Opening never waits, whatever the object is.
      const ObjectStatus opened = platform::OpenObject(name, true, object);
      if (opened == ObjectStatus::kMissing) continue;  // removed meanwhile: create it
      if (opened == ObjectStatus::kNotRegular || opened == ObjectStatus::kForeign ||
          opened == ObjectStatus::kExposed) {
        if (std::strcmp(name, mRequestedName) == 0) mRequestedStatus = opened;
        return JoinResult::kUnusable;
      }
      if (opened != ObjectStatus::kOk) return JoinResult::kFailed;
      if (ProbeValid(object)) break;
      // This user's object, but not a registry: replace it.
      object.Close();
      platform::RemoveObject(name);
    }
    if (!object.Valid()) return JoinResult::kFailed;

    platform::Mapping mapping;
    if (!mapping.Map(object, kRegistrySize, true)) return JoinResult::kFailed;
    auto* registry = static_cast<SharedRegistry*>(mapping.Address());
    if (created) InitialiseRegistry(*registry);
    mObject = std::move(object);
    mMapping = std::move(mapping);

    mRegistry = registry;
    mMemberId = (static_cast<uint64_t>(mProcessId) << 32) ^
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));

    if (!TryAcquireLock(kLongRetries, kLongWait)) {
      mRegistry = nullptr;
      return JoinResult::kFailed;
    }
    lockHeld = true;

    const int64_t now = Now();
    auto findFree = [registry] {
      for (int i = 0; i < kSlotCount; ++i) {
        if (!SlotInUse(registry->slots[i])) return i;
      }
      return -1;
    };
    mSlotIndex = -1;
    int freeIndex = findFree();
    // Full: slots of members that crashed are only freed by a sweep.
    if (freeIndex < 0 && SweepLocked(now) > 0) freeIndex = findFree();
    if (freeIndex < 0) {
      ReleaseLock();
      mRegistry = nullptr;
      return JoinResult::kFailed;
    }

    mSlotIndex = freeIndex;
    RegistrySlot& slot = registry->slots[freeIndex];
    std::memset(static_cast<void*>(&slot), 0, sizeof(RegistrySlot));
    slot.active = 1;
    slot.memberId = mMemberId;
    slot.lastAlive = now;
    slot.envelopeRate = kEnvelopeRate;
    slot.role = mPublishedRole.load(std::memory_order_relaxed);
    std::memcpy(slot.params, kClaimParams, sizeof(kClaimParams));
    // A fresh slot holds the claim's values: whatever was published before goes out again.
    const uint32_t wanted = mWantedParamsSerial.load(std::memory_order_acquire);
    mWrittenParamsSerial = wanted == 0 ? 0 : wanted - 1;
    std::snprintf(slot.displayName, sizeof(slot.displayName), "%s", "Pulsetide");
    if (registry->slotHighWater <= freeIndex) registry->slotHighWater = freeIndex + 1;
    ReleaseLock();
    lockHeld = false;
    mOpen = true;
    return JoinResult::kJoined;
  } catch (...) {
    if (lockHeld) ReleaseLock();
    mOpen = false;
    mSlotIndex = -1;
    mRegistry = nullptr;
    return JoinResult::kFailed;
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
        const int64_t now = Now();
        if (RegistrySlot* slot = OwnSlot()) {
          slot->active = 1;
          CatchUpLocked(*slot);
          slot->lastAlive = now;
          // Members of crashed hosts are freed here too, not only by an open editor.
          if (now < mLastSweepSeconds || now - mLastSweepSeconds >= kHeartbeatSweepSeconds) {
            SweepLocked(now);
            mLastSweepSeconds = now;
          }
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

void PulsetideSHM::SetDisplayName(const char* name, const std::atomic<bool>* cancel) {
  if (name == nullptr || !Usable()) return;
  char bounded[kNameSize];
  CopyCallerName(bounded, name);
  if (!TryAcquireLockUnlessCancelled(cancel)) return;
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
  const float values[4] = {sensitivity, attackMs, releaseMs, mixDb};
  for (int i = 0; i < 4; ++i) mWantedParams[i].store(values[i], std::memory_order_relaxed);
  mWantedParamsSerial.fetch_add(1, std::memory_order_release);
  if (!Usable() || !TryAcquireLock(kSingleTry, {})) return;
  if (RegistrySlot* slot = OwnSlot()) CatchUpLocked(*slot);
  ReleaseLock();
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
  if (!Usable() || !TryAcquireLock(kSingleTry, {})) return;
  if (RegistrySlot* slot = OwnSlot()) slot->resetWord = 0;
  ReleaseLock();
}

void PulsetideSHM::ForceCleanIfStale(int maxAgeSeconds, const char* segmentName) {
  if (segmentName == nullptr) return;
  try {
    bool remove = false;
    {
      // Only this user's objects; one that others can access is looked at too (an older
      // build's), so that it goes when nobody uses it any more.
      platform::ObjectHandle object;
      const ObjectStatus opened = platform::OpenObject(segmentName, false, object, true);
      if (opened != ObjectStatus::kOk && opened != ObjectStatus::kExposed) return;
      uint64_t size = 0;
      if (!platform::ObjectSize(object, size)) return;
      // Size 0: its creator has not sized it yet. Open gives such an object time to grow.
      if (size == 0) return;
      if (size < kRegistrySize) {
        remove = true;
      } else {
        platform::Mapping mapping;
        if (!mapping.Map(object, kRegistrySize, false)) return;
        const auto* registry = static_cast<const SharedRegistry*>(mapping.Address());
        if (LoadMagic(*registry) != kRegistryMagic) return;
        // Live: in use and now - lastAlive <= maxAge. Written without the subtraction, which a
        // hostile lastAlive could overflow.
        const int64_t oldest = Now() - static_cast<int64_t>(maxAgeSeconds);
        for (const RegistrySlot& slot : registry->slots) {
          if (LoadActive(slot) != 0 && LoadLastAlive(slot) >= oldest) return;
        }
        // A registry in which no slot was ever claimed may be one whose creator is about to
        // claim: removing it would split instances that start together into registries that
        // never meet. Such a registry only counts as stale once left unchanged for maxAge.
        // (A registry that has had members is judged by them alone: a failed open writes
        // through its mapping and so refreshes the modification time.)
        int64_t modified = 0;
        if (!EverClaimed(*registry) &&
            (!platform::ObjectModified(object, modified) || modified >= oldest))
          return;
        remove = true;
      }
    }
    if (remove) platform::RemoveObject(segmentName);
  } catch (...) {
    // No registry, or it cannot be inspected: leave it alone.
  }
}

int PulsetideSHM::SweepLocked(int64_t nowSeconds) {
  const int64_t oldest = nowSeconds - kStaleSeconds;  // stale: now - lastAlive > kStaleSeconds
  int freed = 0;
  int32_t highWater = 0;
  for (int i = 0; i < kSlotCount; ++i) {
    RegistrySlot& slot = mRegistry->slots[i];
    if (SlotInUse(slot) && slot.memberId != mMemberId && slot.lastAlive < oldest) {
      slot.active = 0;
      ++freed;
    }
    if (SlotInUse(slot)) highWater = i + 1;
  }
  mRegistry->slotHighWater = highWater;
  return freed;
}

void PulsetideSHM::SweepStale(const std::atomic<bool>* cancel) {
  if (!mOpen || mRegistry == nullptr) return;
  const int64_t now = Now();
  if (!TryAcquireLockUnlessCancelled(cancel)) return;
  SweepLocked(now);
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
    if (SlotInUse(slot) && slot.memberId == target && slot.linkedId == 0) {
      slot.linkedId = mMemberId;
      return;
    }
  }
}

bool PulsetideSHM::PeerPresent(uint64_t memberId, int64_t nowSeconds) const {
  if (memberId == 0) return false;
  const int64_t oldest = nowSeconds - kStaleSeconds;
  for (const RegistrySlot& slot : mRegistry->slots) {
    if (SlotInUse(slot) && slot.memberId == memberId) return slot.lastAlive >= oldest;
  }
  return false;
}

uint64_t PulsetideSHM::FindByName(const char* wantedName, int64_t nowSeconds, uint64_t exclude,
                                  int64_t maxSilentSeconds, bool skipKnownSilent) const {
  char wanted[kNameSize];
  CopyCallerName(wanted, wantedName);
  if (wanted[0] == '\0') return 0;
  // Members silent for longer are left alone: after a host crash its dead member may still
  // carry the name that a live member carries too.
  const int64_t oldest = nowSeconds - maxSilentSeconds;
  for (const RegistrySlot& slot : mRegistry->slots) {
    if (!SlotInUse(slot) || slot.memberId == mMemberId || slot.memberId == exclude ||
        slot.memberId == 0 || slot.lastAlive < oldest ||
        (skipKnownSilent && KnownSilent(slot.memberId, slot.writeCount)))
      continue;
    char name[kNameSize];
    CopyName(name, slot.displayName);
    if (std::memcmp(name, wanted, kNameSize) == 0) return slot.memberId;
  }
  return 0;
}

void PulsetideSHM::NameMatch(const char* wantedName, int64_t nowSeconds) {
  const uint64_t found = FindByName(wantedName, nowSeconds, 0, kStaleSeconds, false);
  if (found != 0) LinkStep(found);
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
    const bool recent =
        lastAlive >= Seconds(nowMs) - kSuccessorSilentSeconds && !KnownSilent(peer, writeCount);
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

bool PulsetideSHM::TryAcquireAudioLock(int64_t nowMs) const {
  if (mBlockAudioMs.load(std::memory_order_relaxed) >= 0)
    return TryAcquireLock(kOfflineRetries, kOfflineWait, nowMs);
  return TryAcquireLock(kSingleTry, {}, nowMs);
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
  if (!TryAcquireAudioLock(nowMs)) return;
  if (RegistrySlot* own = OwnSlot()) {
    const int64_t nowSeconds = Seconds(nowMs);
    uint64_t peer = own->linkedId;
    if (peer != 0 && !PeerPresent(peer, nowSeconds)) {
      // The peer left, or its heartbeat stopped: forget it, so that binding by name finds
      // whoever carries the name now (the same Sender back again, or its successor).
      own->linkedId = 0;
      peer = 0;
    } else if (PeerSilent(peer, JudgeNowMs()) && wantedPeerName != nullptr) {
      // The peer stopped publishing (killed moments ago, frozen, or no longer processed) while
      // its slot still looks alive: another member that carries the wanted name is its
      // successor.
      const uint64_t successor =
          FindByName(wantedPeerName, nowSeconds, peer, kSuccessorSilentSeconds, true);
      if (successor != 0) {
        LinkStep(successor);
        peer = successor;
      }
    }
    mPeerId.exchange(peer);
    if (peer == 0 && wantedPeerName != nullptr && wantedPeerName[0] != '\0')
      NameMatch(wantedPeerName, nowSeconds);
  }
  ReleaseLock();
}

bool PulsetideSHM::PublishEnvelope(const float* points, int count, float fast, float slow,
                                   float strength, const EnvelopeStamp* stamp) {
  if (!Usable()) return false;
  const int64_t nowMs = AudioNowMs();  // read before taking the lock, to keep the hold short
  if (!TryAcquireAudioLock(nowMs)) return false;
  bool written = false;
  if (RegistrySlot* slot = OwnSlot()) {
    written = true;
    RingWrite(*slot, points, count);
    slot->fast = fast;
    slot->slow = slow;
    slot->strength = strength;
    slot->lastAlive = Seconds(nowMs);
    WriteStamp(*slot, stamp != nullptr ? *stamp : EnvelopeStamp{});
    CatchUpLocked(*slot);
  }
  ReleaseLock();
  return written;
}

bool PulsetideSHM::PeekPeer(uint32_t& writeCount, EnvelopeStamp& stamp) const {
  const uint64_t peer = mPeerId.load();
  if (!mOpen || mRegistry == nullptr || peer == 0) return false;
  if (!TryAcquireAudioLock(AudioNowMs())) return false;
  bool found = false;
  for (const RegistrySlot& slot : mRegistry->slots) {
    if (SlotInUse(slot) && slot.memberId == peer) {
      writeCount = slot.writeCount;
      stamp = ReadStamp(slot);
      found = true;
      break;
    }
  }
  ReleaseLock();
  return found;
}

const RegistrySlot* PulsetideSHM::PublishingPeerSlot(uint64_t peer, int64_t nowMs) const {
  // The peer's slot rarely moves: look where it was found last before scanning the others.
  const int hint = mPeerSlotHint.load(std::memory_order_relaxed);
  const RegistrySlot* found = nullptr;
  if (hint >= 0 && hint < kSlotCount && SlotInUse(mRegistry->slots[hint]) &&
      mRegistry->slots[hint].memberId == peer) {
    found = &mRegistry->slots[hint];
  } else {
    for (int i = 0; i < kSlotCount; ++i) {
      const RegistrySlot& slot = mRegistry->slots[i];
      if (SlotInUse(slot) && slot.memberId == peer) {
        found = &slot;
        mPeerSlotHint.store(i, std::memory_order_relaxed);
        break;
      }
    }
  }
  // A peer that stopped publishing (killed, frozen, or no longer processed) adds nothing.
  const int64_t timeline = mBlockTimelinePoint.load(std::memory_order_relaxed);
  const bool ahead = found != nullptr && timeline != kNoTimeline && [&] {
    const EnvelopeStamp stamp = ReadStamp(*found);
    return stamp.valid && stamp.next >= timeline;
  }();
  if (found != nullptr &&
      !PeerPublishing(peer, found->writeCount, found->lastAlive, nowMs, JudgeNowMs(), ahead))
    found = nullptr;
  return found;
}

bool PulsetideSHM::ReadRemoteSnapshot(float& fast, float& slow, float& strength) const {
  fast = 0.0f;
  slow = 0.0f;
  strength = 0.0f;
  const uint64_t peer = mPeerId.load();
  if (!mOpen || mRegistry == nullptr || peer == 0) return false;
  const int64_t nowMs = AudioNowMs();
  if (!TryAcquireLock(kSingleTry, {}, nowMs)) return false;
  const RegistrySlot* found = PublishingPeerSlot(peer, nowMs);
  if (found != nullptr) {
    fast = found->fast;
    slow = found->slow;
    strength = found->strength;
  }
  ReleaseLock();
  return found != nullptr;
}

PulsetideSHM::PeerRead PulsetideSHM::ReadPeerPoints(uint64_t knownPeer, uint32_t since,
                                                    float* points, uint32_t length,
                                                    PeerPoints& out) const {
  out = PeerPoints{};
  if (points == nullptr || length > static_cast<uint32_t>(kRingLength) || (length & (length - 1)))
    length = 0;  // copies nothing
  const uint64_t peer = mPeerId.load();
  if (!mOpen || mRegistry == nullptr || peer == 0) return PeerRead::kNoPeer;
  const int64_t nowMs = AudioNowMs();
  if (!TryAcquireAudioLock(nowMs)) return PeerRead::kBusy;
  const RegistrySlot* found = PublishingPeerSlot(peer, nowMs);
  if (found != nullptr) {
    out.memberId = peer;
    out.writeCount = found->writeCount;
    out.fast = found->fast;
    out.slow = found->slow;
    out.strength = found->strength;
    out.stamp = ReadStamp(*found);
    const uint32_t from = peer == knownPeer ? since : out.writeCount - length;
    out.copied = RingCopyRange(found->ring, from, out.writeCount, points, length);
  }
  ReleaseLock();
  return found != nullptr ? PeerRead::kRead : PeerRead::kNoPeer;
}

void PulsetideSHM::SetPeer(uint64_t memberId, const std::atomic<bool>* cancel) {
  mPeerId.exchange(memberId);
  if (!Usable() || !TryAcquireLockUnlessCancelled(cancel)) return;
  LinkStep(memberId);
  ReleaseLock();
}

bool PulsetideSHM::SnapshotForUI(UISnapshot& out, const char* wantedPeerName, float* localScope,
                                 int localCount, float* peerScope, int peerCount, bool singleTry) {
  if (!Usable()) return false;
  if (!(singleTry ? TryAcquireLock(kSingleTry, {}) : TryAcquireLock(kUiRetries, kUiWait)))
    return false;
  const RegistrySlot* own = OwnSlot();
  if (own == nullptr) {
    // The slot was swept and claimed by another member: this client is no longer a member.
    ReleaseLock();
    return false;
  }
  mPeerId.exchange(own->linkedId);
  if (wantedPeerName != nullptr && mPeerId.load() == 0 && wantedPeerName[0] != '\0') {
    NameMatch(wantedPeerName, Now());
  }
  const uint64_t peer = mPeerId.load();
  out.peerId = peer;
  int count = 0;
  for (const RegistrySlot& slot : mRegistry->slots) {
    if (!SlotInUse(slot) || slot.memberId == mMemberId) continue;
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
      if (SlotInUse(slot) && slot.memberId == peer) {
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
