// The audio path: follow the block's transients and publish them, and ride the block's level on
// the peer's published strength.

#include <cmath>
#include <cstring>

#include "FlushDenormals.h"
#include "Pulsetide.h"

namespace pulsetide {

namespace {

constexpr float kModulationFactor = 7.0f;
constexpr float kModulationCap = 4.0f;

// The block's target gain from the peer's strength. The strength comes from a segment any
// process may write: one that is not a finite, non-negative number adds no modulation.
float TargetGain(bool ok, float strength, float sensitivity, float mixDb) {
  const float g0 = std::pow(10.0f, mixDb / 20.0f);
  float m = 0.0f;
  if (ok && std::isfinite(strength) && strength > 0.0f) {
    m = kModulationFactor * strength * sensitivity;
    if (!(m <= kModulationCap)) m = kModulationCap;  // also catches an overflow to infinity
    if (!(m >= 0.0f)) m = 0.0f;
  }
  return (1.0f + m) * g0;
}

}  // namespace

// Publishes a batch of envelope points with the follower's values. Only a non-finite input
// sample can make any of them infinite or not a number; peers only ever see finite values, so
// such values go out as silence. Once per batch, never per frame.
void Pulsetide::PublishBatch(float* points, int count, float fast, float slow) {
  for (int k = 0; k < count; ++k) {
    if (!std::isfinite(points[k])) points[k] = 0.0f;
  }
  if (!std::isfinite(fast)) fast = 0.0f;
  if (!std::isfinite(slow)) slow = 0.0f;
  const float d = fast - slow;
  const float strength = std::isfinite(d) && d > 0.0f ? d : 0.0f;
  mShm.PublishEnvelope(points, count, fast, slow, strength);
}

// One pass over the block: the follower when detecting, the gain stage when applying. The
// gain stage only depends on the block's target, so one pass gives the same samples as
// running the follower over the block first and the gain stage after it. Samples of either
// width give the same results: a 32-bit sample widened to 64 bits and back is unchanged.
// Kept out of line: inlined into ProcessBlock, the loop runs short of registers and keeps the
// follower state in memory, which adds a store and a load to every recursion step.
template <bool kDetect, bool kApply, class Sample>
[[gnu::noinline]] void Pulsetide::RunFrames(const Sample* inL, const Sample* inR, Sample* outL,
                                            Sample* outR, int nFrames, float target) {
  const FollowerCoeffs c = mProcessor.Coeffs();
  FollowerState s = mProcessor.State();
  const float rise = mProcessor.gainRise;
  const float fall = mProcessor.gainFall;
  float gain = mProcessor.gain;
  int batchCount = mBatchCount;

  for (int i = 0; i < nFrames; ++i) {
    const float left = static_cast<float>(inL[i]);
    const float right = static_cast<float>(inR[i]);
    if constexpr (kDetect) {
      float point;
      if (StepFollower(c, s, left, right, point)) {
        mBatch[batchCount++] = point;
        if (batchCount == kPublishBatch) {
          PublishBatch(mBatch, kPublishBatch, s.fastEnv, s.slowEnv);
          batchCount = 0;
        }
      }
    }
    if constexpr (kApply) {
      gain = StepGain(gain, target, rise, fall);
      outL[i] = static_cast<Sample>(gain * left);
      outR[i] = static_cast<Sample>(gain * right);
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
}

template <class Sample>
void Pulsetide::ProcessBlockT(Sample** inputs, Sample** outputs, int nFrames) {
  ScopedFlushDenormals flushDenormals;

  if (!mResetDone) {
    OnReset();
    mResetDone = true;
  }

  // The block's one clock reading for the registry steps below.
  mShm.BeginBlock();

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

  float target = 1.0f;
  if (apply) {
    float fast = 0.0f, slow = 0.0f, strength = 0.0f;
    const bool ok = mShm.ReadRemoteSnapshot(fast, slow, strength);
    target = TargetGain(ok, strength, mProcessor.sensitivity, mProcessor.mixDb);
  }

  mBatchCount = 0;
  if (detect && apply)
    RunFrames<true, true>(inL, inR, outL, outR, frames, target);
  else if (detect)
    RunFrames<true, false>(inL, inR, outL, outR, frames, target);
  else if (apply)
    RunFrames<false, true>(inL, inR, outL, outR, frames, target);

  if (detect) {
    PublishBatch(mBatch, mBatchCount, mProcessor.fastEnv, mProcessor.slowEnv);
    mBatchCount = 0;
  }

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
