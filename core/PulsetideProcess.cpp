// The audio path: follow the block's transients and publish them, and ride the block's level on
// the peer's published envelope, point by point, or on its latest strength when no new points
// come.

#include <algorithm>
#include <cmath>
#include <cstring>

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
bool Pulsetide::PublishBatch(float* points, int count, float fast, float slow) {
  for (int k = 0; k < count; ++k) {
    if (!std::isfinite(points[k])) points[k] = 0.0f;
  }
  if (!std::isfinite(fast)) fast = 0.0f;
  if (!std::isfinite(slow)) slow = 0.0f;
  const float d = fast - slow;
  const float strength = std::isfinite(d) && d > 0.0f ? d : 0.0f;
  // Without a registry there is nobody to publish to: nothing is held back.
  if (!mShm.IsOpen()) return true;
  return mShm.PublishEnvelope(points, count, fast, slow, strength);
}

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
        if (++sinceAttempt == kPublishBatch) {
          // A batch that meets a busy lock stays pending and goes out with the next one.
          if (PublishBatch(mBatch, batchCount, s.fastEnv, s.slowEnv))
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
  }
  if constexpr (kApply) mProcessor.gain = gain;
  mBatchCount = batchCount;
  mSinceAttempt = sinceAttempt;
}

template <class Sample>
void Pulsetide::ProcessBlockT(Sample** inputs, Sample** outputs, int nFrames) {
  ScopedFlushDenormals flushDenormals;

  if (!mResetDone) {
    OnReset();
    mResetDone = true;
  }

  // The block's one clock reading for the registry steps below. Offline, the steps wait for
  // the lock and judge the peer by this instance's own audio time.
  const double rate = mProcessor.sampleRate;
  const bool offline = IsRenderingOffline() && rate > 0.0;
  mShm.BeginBlock(
      offline,
      offline ? static_cast<int64_t>(static_cast<double>(mAudioFrames) * 1000.0 / rate) : -1);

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
  if (apply) {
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

  if (detect) {
    if (PublishBatch(mBatch, mBatchCount, mProcessor.fastEnv, mProcessor.slowEnv))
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

  if (!apply && frames > 0) {
    // A Sender passes its audio through untouched.
    if (outL != inL) std::memmove(outL, inL, sizeof(Sample) * static_cast<size_t>(frames));
    if (outR != inR) std::memmove(outR, inR, sizeof(Sample) * static_cast<size_t>(frames));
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
