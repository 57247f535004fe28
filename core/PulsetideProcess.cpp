// The audio path: follow the block's transients and publish them, and ride the block's level on
// the peer's published envelope, point by point, or on its latest strength when no new points
// come.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "FlushDenormals.h"
#include "Pulsetide.h"

namespace pulsetide {

namespace {

constexpr float kModulationFactor = 7.0f;
constexpr float kModulationCap = 4.0f;

// A target gain from the peer's latest strength. The strength comes from a segment any
// process may write: one that is not a finite, non-negative number adds no modulation.
float TargetGain(float strength, float sensitivity, float mixGain) {
  float m = 0.0f;
  if (std::isfinite(strength) && strength > 0.0f) {
    m = kModulationFactor * strength * sensitivity;
    if (!(m <= kModulationCap)) m = kModulationCap;  // also catches an overflow to infinity
    if (!(m >= 0.0f)) m = 0.0f;
  }
  return (1.0f + m) * mixGain;
}

// The same for strengths the follower gives, which are finite and not negative, in place.
void TargetGains(float* strengths, int count, float sensitivity, float mixGain) {
  for (int k = 0; k < count; ++k) {
    const float m = kModulationFactor * strengths[k] * sensitivity;
    strengths[k] = (1.0f + (m < kModulationCap ? m : kModulationCap)) * mixGain;
  }
}

}  // namespace

// Publishes a batch of envelope points with the follower's values. Only a non-finite input
// sample can make any of them infinite or not a number; peers only ever see finite values, so
// such values go out as silence. Once per batch, never per frame.
bool Pulsetide::PublishBatch(float* points, int count, float fast, float slow, int emitted) {
  for (int k = 0; k < count; ++k) {
    if (!std::isfinite(points[k])) points[k] = 0.0f;
  }
  if (!std::isfinite(fast)) fast = 0.0f;
  if (!std::isfinite(slow)) slow = 0.0f;
  const float d = fast - slow;
  const float strength = std::isfinite(d) && d > 0.0f ? d : 0.0f;
  // Without a registry there is nobody to publish to: nothing is held back.
  if (!mShm.IsOpen()) return true;
  EnvelopeStamp stamp;
  if (mStampPlaying) {
    stamp.valid = true;
    stamp.next = mStampNext + emitted;
    stamp.run = static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(mStampRun) + emitted,
                                                        static_cast<int64_t>(kMaxStampRun)));
  }
  return mShm.PublishEnvelope(points, count, fast, slow, strength, &stamp);
}

void Pulsetide::FollowTransport(int frames) {
  const Transport& transport = GetTransport();
  const auto rate = static_cast<int64_t>(std::llround(static_cast<double>(mProcessor.sampleRate)));
  if (!transport.playing || rate <= 0) {
    mStampPlaying = false;
    return;
  }
  if (!mStampPlaying || transport.samplePos != mStampExpected) {
    mRollStart = transport.samplePos;
    // The transport started or jumped: the envelope grid follows the timeline position, so
    // that every point covers the same stretch of the timeline however many blocks came before.
    const int64_t pos = transport.samplePos;
    const int64_t point = TimelinePoint(pos, rate);
    mProcessor.pointPhase = static_cast<float>(
        static_cast<double>(pos * kEnvelopeRateInt - point * rate) / static_cast<double>(rate));
    mProcessor.peakHold = 0.0f;
    mStampNext = point;
    mStampRun = 0;
  }
  mStampPlaying = true;
  mStampExpected = transport.samplePos + frames;
}

void Pulsetide::WaitForPeer(int64_t first, int frames, int64_t rate) {
  const uint64_t peer = mShm.PeerId();
  int64_t needed = 0;
  if (peer == 0 || !AlignedGroove::NewestNeeded(first, frames, mRollStart, rate, needed)) return;
  if (peer == mSerialPeer) return;  // it only runs while this instance does not: waiting is vain
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kOfflineLockWaitMs);
  bool started = false;
  bool movedSinceLastBlock = false;
  uint32_t startCount = 0;
  for (;;) {
    uint32_t count = 0;
    EnvelopeStamp stamp;
    if (!mShm.PeekPeer(count, stamp)) return;
    if (!started) {
      started = true;
      startCount = count;
      movedSinceLastBlock = peer == mSeenPeer && count != mSeenCount;
    }
    // What the peer had published when this instance last looked, for the next wait.
    mSeenPeer = peer;
    mSeenCount = count;
    if (peer == mStalledPeer && count == mStalledCount) return;  // gave up on it before
    if (stamp.valid) {
      if (stamp.next - 1 >= needed) {
        mSerialStrikes = 0;
        return;
      }
    } else if (count != 0 || peer == mUnstampedPeer) {
      // A peer that publishes without a timeline is played Live, without waiting; one that
      // has not published yet is waited for once.
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ++mOfflineWaitsTimedOut;
      if (stamp.valid) {
        mStalledPeer = peer;
        mStalledCount = count;
        // A peer that moves between this instance's blocks but never while it waits runs on
        // this thread, after it (a host that renders on one thread): it cannot reach the
        // position as long as this instance waits. Twice in a row, and it is not waited for
        // again in this render.
        if (count == startCount && movedSinceLastBlock) {
          if (++mSerialStrikes >= 2) mSerialPeer = peer;
        } else {
          mSerialStrikes = 0;
        }
      } else {
        mUnstampedPeer = peer;
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The frames' own audio of Latency() frames ago, unchanged.
template <class Sample>
void Pulsetide::DelayThrough(const Sample* inL, const Sample* inR, Sample* outL, Sample* outR,
                             int n) {
  for (int i = 0; i < n; ++i) {
    float left;
    float right;
    mAligned.Step(static_cast<float>(inL[i]), static_cast<float>(inR[i]), left, right);
    outL[i] = static_cast<Sample>(left);
    outR[i] = static_cast<Sample>(right);
  }
}

void Pulsetide::ProcessBypassed(double** inputs, double** outputs, int nFrames) {
  if (nFrames <= 0 || !inputs || !outputs || !inputs[0] || !inputs[1] || !outputs[0] || !outputs[1])
    return;
  // Through the same delay line as processing, so that a bypass switched on or off while
  // playing joins the audio without a gap or a repeat.
  if (mAligned.Latency() > 0) {
    DelayThrough<double>(inputs[0], inputs[1], outputs[0], outputs[1], nFrames);
  } else {
    IPluginBase::ProcessBypassed(inputs, outputs, nFrames);
  }
}

// The Aligned gain stage: the frames' own audio of Latency() frames ago, at the targets given.
template <class Sample>
void Pulsetide::ApplyDelayed(const Sample* inL, const Sample* inR, Sample* outL, Sample* outR,
                             int n, const float* targets) {
  const float rise = mProcessor.gainRise;
  const float fall = mProcessor.gainFall;
  float gain = mProcessor.gain;
  for (int i = 0; i < n; ++i) {
    float left;
    float right;
    mAligned.Step(static_cast<float>(inL[i]), static_cast<float>(inR[i]), left, right);
    gain = StepGain(gain, targets[i], rise, fall);
    outL[i] = static_cast<Sample>(gain * left);
    outR[i] = static_cast<Sample>(gain * right);
  }
  mProcessor.gain = gain;
}

namespace {
// The targets of n frames as RunFrames steps through them.
void ExpandPlan(const float* targets, GroovePlan plan, int n, float* out) {
  double phase = plan.phase;
  int k = 0;
  float target = targets[0];
  for (int i = 0; i < n; ++i) {
    out[i] = target;
    phase += plan.step;
    if (phase >= 1.0) {
      phase -= 1.0;
      if (k < plan.count) ++k;
      target = targets[k];
    }
  }
}
}  // namespace

void Pulsetide::TrimPending(int& count) {
  const int excess = count - (kPendingPoints - kPublishBatch);
  if (excess <= 0) return;
  std::memmove(mBatch, mBatch + excess, sizeof(float) * static_cast<size_t>(count - excess));
  count -= excess;
}

// One pass over the frames: the follower when detecting, the gain stage when applying. The
// gain stage steps through the targets as the plan says (GroovePlan), one target when the
// step is 0. It only depends on the targets, so one pass gives the same samples as running
// the follower over the frames first and the gain stage after it. Samples of either width give
// the same results: a 32-bit sample widened to 64 bits and back is unchanged.
// Kept out of line: inlined into ProcessBlock, the loop runs short of registers and keeps the
// follower state in memory, which adds a store and a load to every recursion step.
template <bool kDetect, bool kApply, class Sample>
[[gnu::noinline]] void Pulsetide::RunFrames(const Sample* inL, const Sample* inR, Sample* outL,
                                            Sample* outR, int nFrames, const float* targets,
                                            GroovePlan plan) {
  const FollowerCoeffs c = mProcessor.Coeffs();
  FollowerState s = mProcessor.State();
  const float rise = mProcessor.gainRise;
  const float fall = mProcessor.gainFall;
  float gain = mProcessor.gain;
  int batchCount = mBatchCount;
  int sinceAttempt = mSinceAttempt;
  int emitted = 0;

  double phase = plan.phase;
  const double step = plan.step;
  int k = 0;
  float target = targets[0];
  for (int i = 0; i < nFrames; ++i) {
    const float left = static_cast<float>(inL[i]);
    const float right = static_cast<float>(inR[i]);
    if constexpr (kDetect) {
      float point;
      if (StepFollower(c, s, left, right, point)) {
        mBatch[batchCount++] = point;
        ++emitted;
        if (++sinceAttempt == kPublishBatch) {
          // A batch that meets a busy lock stays pending and goes out with the next one.
          if (PublishBatch(mBatch, batchCount, s.fastEnv, s.slowEnv, emitted))
            batchCount = 0;
          else
            TrimPending(batchCount);
          sinceAttempt = 0;
        }
      }
    }
    if constexpr (kApply) {
      gain = StepGain(gain, target, rise, fall);
      outL[i] = static_cast<Sample>(gain * left);
      outR[i] = static_cast<Sample>(gain * right);
      phase += step;
      if (phase >= 1.0) {
        phase -= 1.0;
        if (k < plan.count) ++k;
        target = targets[k];
      }
    }
  }

  if constexpr (kDetect) {
    // A non-finite input sample affects this block only: the follower starts again from
    // silence. Checked once per block, so the loop above stays as it is.
    if (!FollowerFinite(s)) RecoverFollower(s);
    mProcessor.SetState(s);
    mStampNext += emitted;
    mStampRun = static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(mStampRun) + emitted,
                                                        static_cast<int64_t>(kMaxStampRun)));
  }
  if constexpr (kApply) mProcessor.gain = gain;
  mBatchCount = batchCount;
  mSinceAttempt = sinceAttempt;
}

template <class Sample>
void Pulsetide::ProcessBlockT(Sample** inputs, Sample** outputs, int nFrames) {
  ScopedFlushDenormals flushDenormals;

  if (!mResetDone) {
    mFirstBlockReset = true;
    OnReset();
    mFirstBlockReset = false;
    mResetDone = true;
  }

  // The block's one clock reading for the registry steps below. Offline, the steps wait for
  // the lock and judge the peer by this instance's own audio time.
  const double rate = mProcessor.sampleRate;
  const bool offline = IsRenderingOffline() && rate > 0.0;
  if (offline && !mWasOffline) mSerialPeer = 0;  // a new render: the tracks may run otherwise
  mWasOffline = offline;
  const Transport& transport = GetTransport();
  const auto blockRate = static_cast<int64_t>(std::llround(rate));
  mShm.BeginBlock(
      offline,
      offline ? static_cast<int64_t>(static_cast<double>(mAudioFrames) * 1000.0 / rate) : -1,
      transport.playing && blockRate > 0
          ? TimelinePoint(transport.samplePos - mAligned.Latency(), blockRate)
          : PulsetideSHM::kNoTimeline);

  // The wanted peer's name, copied only when it changed and only when it was read whole.
  const uint32_t nameVersion = mPersistedPeerName.Version();
  if (nameVersion != mAudioPeerNameVersion && mPersistedPeerName.TryLoad(mAudioPeerName))
    mAudioPeerNameVersion = nameVersion;
  mShm.BindPeer(mAudioPeerName);

  const int role = mRole;
  const bool detect = role == Sender || role == Both;
  const bool apply = role == Receiver || role == Both;

  const bool haveAudio =
      nFrames > 0 && inputs && outputs && inputs[0] && inputs[1] && outputs[0] && outputs[1];
  const int frames = haveAudio ? nFrames : 0;
  FollowTransport(frames);
  // Aligned: the output is the own audio of `latency` frames ago, at the timeline position
  // that audio had, ridden on the peer's points stamped with that position.
  const int latency = mAligned.Latency();
  const bool aligned = apply && mActiveTiming.load() == Aligned && latency > 0;
  const auto rateInt = static_cast<int64_t>(std::llround(rate));
  const bool timeline = aligned && GetTransport().playing && rateInt > 0;
  const int64_t first = GetTransport().samplePos - latency;  // timeline of the first output frame
  const Sample* inL = haveAudio ? inputs[0] : nullptr;
  const Sample* inR = haveAudio ? inputs[1] : nullptr;
  Sample* outL = haveAudio ? outputs[0] : nullptr;
  Sample* outR = haveAudio ? outputs[1] : nullptr;

  // The groove: the peer's points since the last block, and its latest strength, in one read.
  // While its points come, the targets follow them (GrooveFollower); a block they do not feed
  // takes one target from the latest strength, none when the read failed.
  bool perPoint = false;
  float blockTarget = 1.0f;
  float mixGain = 1.0f;
  const float sensitivity = mProcessor.sensitivity;
  bool alignedBlock = false;
  if (apply) {
    if (timeline && offline && frames > 0) WaitForPeer(first, frames, rateInt);
    PulsetideSHM::PeerPoints peer;
    const PulsetideSHM::PeerRead read = mShm.ReadPeerPoints(
        mFollower.Peer(), mFollower.Newest(), mFollower.Points(), GrooveFollower::kLength, peer);
    const GrooveFollower::Read seen =
        read == PulsetideSHM::PeerRead::kRead   ? GrooveFollower::Read::kFresh
        : read == PulsetideSHM::PeerRead::kBusy ? GrooveFollower::Read::kBusy
                                                : GrooveFollower::Read::kNoPeer;
    if (read == PulsetideSHM::PeerRead::kBusy) ++mBusyPeerReads;
    const double pointsPerFrame = kEnvelopeRate / static_cast<double>(mProcessor.sampleRate);
    perPoint =
        mFollower.Begin(seen, peer.memberId, peer.writeCount, peer.copied, frames, pointsPerFrame);
    mixGain = std::pow(10.0f, mProcessor.mixDb / 20.0f);
    blockTarget = read == PulsetideSHM::PeerRead::kRead
                      ? TargetGain(peer.strength, sensitivity, mixGain)
                      : mixGain;
    // The points by their numbers are there when the follower holds the peer up to the count
    // just read; their stamp says where they lie on the timeline.
    // A block whose frames all lie before the own roll takes no groove, whatever the peer.
    int64_t newest = 0;
    const bool needs = AlignedGroove::NewestNeeded(first, frames, mRollStart, rateInt, newest);
    // A read that met a busy lock changes nothing the follower holds: the stamp of the last
    // read still says where its points lie, and they may reach far enough.
    const bool busy = read == PulsetideSHM::PeerRead::kBusy;
    const EnvelopeStamp stamp = busy ? mAlignedStamp : peer.stamp;
    const bool held = stamp.valid && (busy || (read == PulsetideSHM::PeerRead::kRead &&
                                               mFollower.Peer() == peer.memberId &&
                                               mFollower.Newest() == peer.writeCount));
    alignedBlock = timeline && (!needs || (held && newest <= stamp.next - 1));
    mAlignedStamp = held ? stamp : EnvelopeStamp{};
    if (aligned && frames > 0) ++(alignedBlock ? mAlignedBlocks : mAlignedFallbacks);
  }

  if (aligned) {
    ProcessAligned(inL, inR, outL, outR, frames, detect, perPoint, alignedBlock, first, rateInt,
                   blockTarget, sensitivity, mixGain);
    FinishBlock(detect, frames);
    return;
  }

  for (int done = 0; done < frames;) {
    GroovePlan plan{0.0, 0.0, 0};
    int n = perPoint ? mFollower.Plan(std::min(frames - done, kGrooveFrames), mTargets,
                                      kGrooveTargets, plan)
                     : 0;
    if (n > 0) {
      TargetGains(mTargets, plan.count + 1, sensitivity, mixGain);
    } else {
      n = frames - done;
      mTargets[0] = blockTarget;
      plan = {0.0, 0.0, 0};
    }
    if (detect && apply)
      RunFrames<true, true>(inL + done, inR + done, outL + done, outR + done, n, mTargets, plan);
    else if (detect)
      RunFrames<true, false>(inL + done, inR + done, outL + done, outR + done, n, mTargets, plan);
    else if (apply)
      RunFrames<false, true>(inL + done, inR + done, outL + done, outR + done, n, mTargets, plan);
    done += n;
  }

  FinishBlock(detect, frames);

  if (!apply && frames > 0) {
    if (mAligned.Latency() > 0) {
      // A Sender that reports latency (its Timing is Aligned) delays its audio by as much, or
      // the host's compensation would move its track ahead of the others.
      DelayThrough(inL, inR, outL, outR, frames);
    } else {
      // A Sender passes its audio through untouched.
      if (outL != inL) std::memmove(outL, inL, sizeof(Sample) * static_cast<size_t>(frames));
      if (outR != inR) std::memmove(outR, inR, sizeof(Sample) * static_cast<size_t>(frames));
    }
  }
}

void Pulsetide::FinishBlock(bool detect, int frames) {
  if (detect) {
    if (PublishBatch(mBatch, mBatchCount, mProcessor.fastEnv, mProcessor.slowEnv, 0))
      mBatchCount = 0;
    else
      TrimPending(mBatchCount);
    mSinceAttempt = 0;
  } else {
    // An instance that stopped detecting has nothing more to publish.
    mBatchCount = 0;
    mSinceAttempt = 0;
  }
  mAudioFrames += frames;
}

template <class Sample>
void Pulsetide::ProcessAligned(const Sample* inL, const Sample* inR, Sample* outL, Sample* outR,
                               int frames, bool detect, bool perPoint, bool alignedBlock,
                               int64_t first, int64_t rate, float blockTarget, float sensitivity,
                               float mixGain) {
  // The own envelope first, from the block's input as it is (the output may overwrite it).
  if (detect) {
    for (int done = 0; done < frames;) {
      const int n = std::min(frames - done, kGrooveFrames);
      RunFrames<true, false>(inL + done, inR + done, outL + done, outR + done, n, mTargets,
                             GroovePlan{0.0, 0.0, 0});
      done += n;
    }
  }
  for (int done = 0; done < frames;) {
    const int n = std::min(frames - done, kGrooveFrames);
    if (alignedBlock) {
      AlignedGroove::FillStrengths(first + done, n, mRollStart, rate, mAlignedStamp,
                                   GrooveFollower::kLength - 1, mFollower.Newest(),
                                   mFollower.Points(), GrooveFollower::kLength, mFrameTargets);
      TargetGains(mFrameTargets, n, sensitivity, mixGain);
    }
    // The Live follower goes on in every block, so that a fall back finds it in step; its
    // targets serve only when the block is not aligned.
    int filled = 0;
    while (filled < n) {
      GroovePlan plan{0.0, 0.0, 0};
      const int m = perPoint ? mFollower.Plan(n - filled, mTargets, kGrooveTargets, plan) : 0;
      if (m <= 0) {
        if (!alignedBlock) std::fill(mFrameTargets + filled, mFrameTargets + n, blockTarget);
        break;
      }
      if (!alignedBlock) {
        TargetGains(mTargets, plan.count + 1, sensitivity, mixGain);
        ExpandPlan(mTargets, plan, m, mFrameTargets + filled);
      }
      filled += m;
    }
    ApplyDelayed(inL + done, inR + done, outL + done, outR + done, n, mFrameTargets);
    done += n;
  }
}

void Pulsetide::ProcessBlock(double** inputs, double** outputs, int nFrames) {
  ProcessBlockT(inputs, outputs, nFrames);
}

bool Pulsetide::ProcessBlock32(float** inputs, float** outputs, int nFrames) {
  ProcessBlockT(inputs, outputs, nFrames);
  return true;
}

}  // namespace pulsetide
