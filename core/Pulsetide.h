#pragma once
// The plug-in: one object per instance a host creates. It registers the parameters, keeps the
// values the audio path needs, owns the follower, the registry client and the heartbeat thread,
// and brings them up and down in a fixed order. Both modules use this class unchanged.

#include <atomic>
#include <thread>

#include "AlignedGroove.h"
#include "EditorFactory.h"
#include "GrooveFollower.h"
#include "GrooveProcessor.h"
#include "IPluginBase.h"
#include "PulsetideConfig.h"
#include "PulsetideSHM.h"
#include "RelaxedAtomic.h"
#include "SharedName.h"

namespace pulsetide {

// Envelope points gathered in a block before they are published.
inline constexpr int kPublishBatch = 256;
// Points held back while publications meet a busy registry lock, offered again with the next
// batch: as many as the registry's ring holds, about 2 s. Beyond that the oldest go.
inline constexpr int kPendingPoints = kRingLength;
// Frames the groove stage plans at a time, and room for their target gains: one per point
// (or per frame, below kEnvelopeRate), and one more.
inline constexpr int kGrooveFrames = 2048;
inline constexpr int kGrooveTargets = kGrooveFrames + 2;

class Pulsetide final : public iplug::IPluginBase {
 public:
  explicit Pulsetide(const iplug::InstanceInfo& info);
  ~Pulsetide() override;

  // ---- Framework hooks ----
  void OnParamChange(int index) override;                              // [host, audio, ui]
  bool ConstrainEditorResize(int& width, int& height) const override;  // [host]
  // [host] Opens the editor in parent (the host's native window) through the module's editor
  // factory and returns parent once its window exists; null when no editor could be opened
  // there. A module without an editor opens none.
  void* OpenWindow(void* parent) override;
  // [host] Closes and destroys the open editor, if any; returns once its thread has ended.
  void CloseWindow() override;
  // [host] The host's scale for the editor; 0 or less forgets it.
  void SetScreenScale(float scale) override;
  // [host] True when a display to open the editor on can be reached; reads its scale.
  bool EditorAvailable() override;
  // [host] The stored size; an editor at the design size 720 by 320 opens scaled.
  void GetEditorOpenSize(int& width, int& height) const override;
  // [any] The scale the editor opens with: the host's, else the display's, else 1.
  float EditorScale() const;
  // [host] Frames the open editor has shown so far; 0 without one.
  uint64_t EditorFramesPresented() const;
  bool SerializeState(iplug::IByteChunk& chunk) const override;                   // [host]
  int UnserializeState(const iplug::IByteChunk& chunk, int startPos) override;    // [host]
  void ProcessBypassed(double** inputs, double** outputs, int nFrames) override;  // [audio]
  void ProcessBlock(double** inputs, double** outputs, int nFrames) override;     // [audio]
  bool ProcessBlock32(float** inputs, float** outputs, int nFrames) override;     // [audio]
  void OnReset() override;                                                // [host, audio once]
  void OnMaxBlockSizeChanged() override;                                  // [host, not processing]
  bool SerializeStateExtension(iplug::IByteChunk& chunk) const override;  // [host]
  void UnserializeStateExtension(const iplug::IByteChunk& chunk, int pos) override;  // [host]

  // [host, ui] Null does nothing; longer names are cut to 63 bytes. Publishes the display name,
  // waiting for the registry lock until *cancel is set (an editor that is closing).
  void SetInstanceName(const char* name, const std::atomic<bool>* cancel = nullptr);
  // [host] A key the host passes to the editor (VST3 onKeyDown/onKeyUp): true when the editor
  // takes it, which it does only while the instance is being renamed.
  bool OnHostKey(uint32_t character, int virtualKey, bool down) override;
  // [host, ui] Null or "" forgets the peer. Takes effect at the next peer binding.
  void SetPersistedPeerName(const char* name);

  // ---- Read by the editor, the formats and tests ----
  void GetInstanceName(char (&out)[SharedName::kSize]) const { mInstanceName.Load(out); }
  void GetPersistedPeerName(char (&out)[SharedName::kSize]) const { mPersistedPeerName.Load(out); }
  bool NameIsSet() const { return mNameIsSet.load(); }
  int GetRole() const { return mRole; }
  // The timing chosen (Timing parameter), and the one in effect since the last reset.
  int GetTiming() const { return mTiming; }
  int ActiveTiming() const { return mActiveTiming; }
  // [audio] Receiving blocks of an Aligned Receiver that played the peer at the timeline
  // position, and those that fell back to Live.
  uint32_t AlignedBlocks() const { return mAlignedBlocks; }
  uint32_t AlignedFallbacks() const { return mAlignedFallbacks; }
  // [audio] Offline waits for the peer that ended at their deadline.
  uint32_t OfflineWaitsTimedOut() const { return mOfflineWaitsTimedOut; }
  const GrooveProcessor& Processor() const { return mProcessor; }
  PulsetideSHM& Shm() { return mShm; }
  // [audio] Receiving blocks whose single read of the peer met a busy registry lock.
  uint32_t BusyPeerReads() const { return mBusyPeerReads; }
  // [audio] Envelope points detected but not yet in the registry: their publication met a busy
  // lock, and they go out with the next one.
  int PendingPoints() const { return mBatchCount; }
  const PulsetideSHM& Shm() const { return mShm; }

  static constexpr int kStateMagic = 0x50545047;
  static constexpr int kStateVersion = 1;
  static constexpr int kStateSize = 184;
  // The state extension (SerializeStateExtension): magic "PTXT", the length of what follows,
  // then the Timing value as float64.
  static constexpr int kStateExtMagic = 0x50545854;
  static constexpr int kStateExtSize = 16;

 private:
  void PublishCachedParams();
  // A state read whole from startPos and checked (ParseState), then applied (ApplyState).
  struct StateRecord;
  bool ParseState(const iplug::IByteChunk& chunk, int startPos, StateRecord& out) const;
  void ApplyState(const StateRecord& state);

  template <class Sample>
  void ProcessBlockT(Sample** inputs, Sample** outputs, int nFrames);
  template <bool kDetect, bool kApply, class Sample>
  void RunFrames(const Sample* inL, const Sample* inR, Sample* outL, Sample* outR, int nFrames,
                 const float* targets, GroovePlan plan);
  // True when the points were published; false leaves them pending. emitted: points the
  // follower emitted in this block so far (the stamp goes with the newest of them).
  bool PublishBatch(float* points, int count, float fast, float slow, int emitted);
  // [audio] The Sender's envelope grid at a timeline start or jump, and the stamp bookkeeping.
  void FollowTransport(int frames);
  // [audio] Offline: waits (bounded) until the peer has published the points the block needs.
  void WaitForPeer(int64_t first, int frames, int64_t rate);
  template <class Sample>
  void ProcessAligned(const Sample* inL, const Sample* inR, Sample* outL, Sample* outR, int frames,
                      bool detect, bool perPoint, bool alignedBlock, int64_t first, int64_t rate,
                      float blockTarget, float sensitivity, float mixGain);
  // [audio] The block's last publication and its audio time.
  void FinishBlock(bool detect, int frames);
  template <class Sample>
  void ApplyDelayed(const Sample* inL, const Sample* inR, Sample* outL, Sample* outR, int n,
                    const float* targets);
  // The frames' own audio of the latency ago, unchanged (a Sender or a bypass that reports
  // latency).
  template <class Sample>
  void DelayThrough(const Sample* inL, const Sample* inR, Sample* outL, Sample* outR, int n);
  // After a publication that failed: makes room for the next batch by dropping the oldest
  // pending points when the buffer would overflow.
  void TrimPending(int& count);

  SharedName mInstanceName;
  std::atomic<bool> mNameIsSet{false};
  GrooveProcessor mProcessor;
  RelaxedAtomic<double> mSensitivity{0.5};
  RelaxedAtomic<double> mAttackMs{5.0};
  RelaxedAtomic<double> mReleaseMs{80.0};
  RelaxedAtomic<double> mMixDb{0.0};
  RelaxedAtomic<int> mRole{Both};
  RelaxedAtomic<int> mTiming{Live};
  RelaxedAtomic<int> mActiveTiming{Live};  // the timing in effect since the last reset
  PulsetideSHM mShm;
  std::atomic<iplug::IEditor*> mUI{nullptr};  // the open editor, when there is one
  std::atomic<float> mHostScale{0.0f};        // 0: the host gave none
  std::atomic<float> mDisplayScale{0.0f};     // 0: the display has none
  SharedName mPersistedPeerName;
  bool mResetDone = false;
  bool mFirstBlockReset = false;  // OnReset runs for ProcessBlock's first block
  std::thread mHeartbeat;
  StopFlag mStopHeartbeat;

  // Audio-thread only: the wanted peer name as last read whole, and the pending batch.
  char mAudioPeerName[SharedName::kSize] = {};
  uint32_t mAudioPeerNameVersion = ~0u;
  // Points not yet published, oldest first (kept across blocks while the lock is busy), and
  // how many of them came since the last publication attempt.
  float mBatch[kPendingPoints] = {};
  int mBatchCount = 0;
  int mSinceAttempt = 0;
  // Audio-thread only: frames processed since the last reset, the instance's own audio time.
  int64_t mAudioFrames = 0;
  // Audio-thread only: the timeline as the Sender stamps its points: whether the last block
  // played, where the next block would start, the timeline point of the next point emitted,
  // and how many points were emitted back to back since the start or the last jump.
  bool mStampPlaying = false;
  int64_t mStampExpected = 0;
  int64_t mStampNext = 0;
  uint32_t mStampRun = 0;
  int64_t mRollStart = 0;  // where the transport last started or jumped
  // Aligned timing: the delay and per-frame targets; offline, a peer whose points stopped
  // (not waited for again until its count moves) and one that never stamped its points.
  AlignedGroove mAligned;
  float mFrameTargets[kGrooveFrames] = {};
  uint64_t mStalledPeer = 0;
  uint32_t mStalledCount = 0;
  uint64_t mUnstampedPeer = 0;
  // A peer that only runs while this instance does not (on its thread, after it), found by two
  // waits in a row that it moved before and not during; not waited for until the next reset
  // or render.
  uint64_t mSerialPeer = 0;
  int mSerialStrikes = 0;
  uint64_t mSeenPeer = 0;
  uint32_t mSeenCount = 0;
  uint32_t mOfflineWaitsTimedOut = 0;
  bool mWasOffline = false;
  EnvelopeStamp mAlignedStamp;
  uint32_t mAlignedBlocks = 0;
  uint32_t mAlignedFallbacks = 0;
  // Audio-thread only: the peer's envelope as the groove stage follows it, and one block's runs
  // of constant target gain.
  GrooveFollower mFollower;
  float mTargets[kGrooveTargets] = {};
  uint32_t mBusyPeerReads = 0;
};

}  // namespace pulsetide
