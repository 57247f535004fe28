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

// One pass over the block: the follower when detecting, the gain stage when applying. The
// gain stage only depends on the block's target, so one pass gives the same samples as
// running the follower over the block first and the gain stage after it.
// Kept out of line: inlined into ProcessBlock, the loop runs short of registers and keeps the
// follower state in memory, which adds a store and a load to every recursion step.
template <bool kDetect, bool kApply>
[[gnu::noinline]] void Pulsetide::RunFrames(const double* inL, const double* inR, double* outL,
                                            double* outR, int nFrames, float target) {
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
          const float d = s.fastEnv - s.slowEnv;
          mShm.PublishEnvelope(mBatch, kPublishBatch, s.fastEnv, s.slowEnv, d > 0.0f ? d : 0.0f);
          batchCount = 0;
        }
      }
    }
    if constexpr (kApply) {
      gain = StepGain(gain, target, rise, fall);
      outL[i] = static_cast<double>(gain * left);
      outR[i] = static_cast<double>(gain * right);
    }
  }

  if constexpr (kDetect) mProcessor.SetState(s);
  if constexpr (kApply) mProcessor.gain = gain;
  mBatchCount = batchCount;
}

void Pulsetide::ProcessBlock(double** inputs, double** outputs, int nFrames) {
  ScopedFlushDenormals flushDenormals;

  if (!mResetDone) {
    OnReset();
    mResetDone = true;
  }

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
  const double* inL = haveAudio ? inputs[0] : nullptr;
  const double* inR = haveAudio ? inputs[1] : nullptr;
  double* outL = haveAudio ? outputs[0] : nullptr;
  double* outR = haveAudio ? outputs[1] : nullptr;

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
    mShm.PublishEnvelope(mBatch, mBatchCount, mProcessor.fastEnv, mProcessor.slowEnv,
                         mProcessor.transient());
    mBatchCount = 0;
  }

  if (!apply && frames > 0) {
    // A Sender passes its audio through untouched.
    if (outL != inL) std::memmove(outL, inL, sizeof(double) * static_cast<size_t>(frames));
    if (outR != inR) std::memmove(outR, inR, sizeof(double) * static_cast<size_t>(frames));
  }
}

}  // namespace pulsetide
