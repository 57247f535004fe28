#pragma once
// The per-sample state of one instance: a fast and a slow one-pole follower on the mono
// detector, their transient strength, the peak hold and fractional decimator that reduce it to
// envelope points at kEnvelopeRate, and the gain smoother of the groove stage.
//
// Threads: the state fields (fastEnv, slowEnv, pointPhase, peakHold, gain) belong to the audio
// thread and to reset. The fields derived from parameters and the sample rate may be rewritten
// by any thread while the audio thread runs, so each is stored whole (a relaxed atomic); there
// is no ordering across them.

#include <cmath>

#include "RelaxedAtomic.h"
#include "SharedRegistry.h"

namespace pulsetide {

// The follower's coefficients as one block sees them.
struct FollowerCoeffs {
  float fastRise;
  float fastFall;
  float slowRise;
  float slowFall;
  float pointStep;
};

// The follower's state carried from frame to frame.
struct FollowerState {
  float fastEnv;
  float slowEnv;
  float pointPhase;
  float peakHold;
};

// One frame of the follower. Returns true when an envelope point is due and stores it in point.
// Shared by GrooveProcessor::processSample and the block loop so both give identical results.
inline bool StepFollower(const FollowerCoeffs& c, FollowerState& s, float left, float right,
                         float& point) {
  const float x = std::fabs(left + right) * 0.5f;
  s.fastEnv += (x > s.fastEnv ? c.fastRise : c.fastFall) * (x - s.fastEnv);
  s.slowEnv += (x > s.slowEnv ? c.slowRise : c.slowFall) * (x - s.slowEnv);
  const float d = s.fastEnv - s.slowEnv;
  const float t = d > 0.0f ? d : 0.0f;
  if (t > s.peakHold) s.peakHold = t;
  s.pointPhase += c.pointStep;
  if (s.pointPhase >= 1.0f) {
    s.pointPhase -= 1.0f;
    point = s.peakHold;
    s.peakHold = 0.0f;
    return true;
  }
  return false;
}

// One frame of the gain smoother towards target. Near the target a step becomes smaller than
// the float resolution and would leave the gain short of it for good: a step that no longer
// changes the gain lands on the target.
inline float StepGain(float gain, float target, float rise, float fall) {
  const float next = gain + (target > gain ? rise : fall) * (target - gain);
  return next == gain ? target : next;
}

// Whether the follower state holds finite numbers only (a non-finite input sample makes it
// infinite or not a number).
inline bool FollowerFinite(const FollowerState& s) {
  return std::isfinite(s.fastEnv) && std::isfinite(s.slowEnv) && std::isfinite(s.peakHold);
}

// Forgets what a non-finite input did to the follower: the envelopes start again from silence.
// The point phase never depends on the input and is kept.
inline void RecoverFollower(FollowerState& s) {
  s.fastEnv = 0.0f;
  s.slowEnv = 0.0f;
  s.peakHold = 0.0f;
}

struct GrooveProcessor {
  RelaxedAtomic<float> sampleRate{44100.0f};
  RelaxedAtomic<float> attackMs{5.0f};
  RelaxedAtomic<float> releaseMs{80.0f};
  RelaxedAtomic<float> sensitivity{0.5f};
  RelaxedAtomic<float> mixDb{0.0f};
  float fastEnv = 0.0f;
  float slowEnv = 0.0f;
  RelaxedAtomic<float> fastRise{0.0f};
  RelaxedAtomic<float> fastFall{0.0f};
  RelaxedAtomic<float> slowRise{0.0f};
  RelaxedAtomic<float> slowFall{0.0f};
  RelaxedAtomic<float> pointStep{0.0f};
  float pointPhase = 0.0f;
  float peakHold = 0.0f;
  float gain = 1.0f;
  RelaxedAtomic<float> gainRise{0.0f};
  RelaxedAtomic<float> gainFall{0.0f};

  // One minus the per-sample decay of a one-pole filter with time constant tauMs.
  static float Coefficient(float tauMs, float rate) {
    return 1.0f - std::exp(-1.0f / (tauMs * 0.001f * rate));
  }

  void setAttackRelease(float attack, float release) {
    attackMs = attack;
    releaseMs = release;
    const float rate = sampleRate;
    if (!(rate > 0.0f)) {
      fastRise = 1.0f;
      fastFall = 1.0f;
      slowRise = 1.0f;
      slowFall = 1.0f;
      return;
    }
    const float fr = 0.2f * attack;
    const float sr = 0.5f * release;
    fastRise = Coefficient(fr > 0.1f ? fr : 0.1f, rate);
    fastFall = Coefficient(attack > 1.0f ? attack : 1.0f, rate);
    slowRise = Coefficient(sr > 5.0f ? sr : 5.0f, rate);
    slowFall = Coefficient(release > 20.0f ? release : 20.0f, rate);
  }

  void reset(float rate) {
    sampleRate = rate;
    fastEnv = slowEnv = 0.0f;
    pointPhase = 0.0f;
    peakHold = 0.0f;
    gain = 1.0f;
    if (rate > 0.0f) {
      pointStep = kEnvelopeRate / rate;
      gainRise = 1.0f - std::exp(-1.0f / (0.002f * rate));
      gainFall = 1.0f - std::exp(-1.0f / (0.05f * rate));
    } else {
      pointStep = 0.0f;
      gainRise = 1.0f;
      gainFall = 1.0f;
    }
  }

  FollowerCoeffs Coeffs() const { return {fastRise, fastFall, slowRise, slowFall, pointStep}; }
  FollowerState State() const { return {fastEnv, slowEnv, pointPhase, peakHold}; }
  void SetState(const FollowerState& s) {
    fastEnv = s.fastEnv;
    slowEnv = s.slowEnv;
    pointPhase = s.pointPhase;
    peakHold = s.peakHold;
  }

  // Advances the follower by one stereo frame; returns true with the point when one is due.
  bool processSample(float left, float right, float& point) {
    const FollowerCoeffs c = Coeffs();
    FollowerState s = State();
    const bool due = StepFollower(c, s, left, right, point);
    SetState(s);
    return due;
  }

  float transient() const {
    const float d = fastEnv - slowEnv;
    return d > 0.0f ? d : 0.0f;
  }
};

}  // namespace pulsetide
