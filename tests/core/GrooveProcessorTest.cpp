/*
 * Checks how GrooveProcessor turns a sample rate and attack and release times into follower
 * coefficients, and how its followers, transient strength and point decimator behave sample by
 * sample. Tuned builds each processor by calling reset with the rate, then setAttackRelease.
 * CoefficientFor computes the expected one-pole coefficient, so expectations can be given as time
 * constants in milliseconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "GrooveProcessor.h"

namespace pulsetide {
namespace {

// Returns by value after reset then setAttackRelease, the same order the reference processors in
// ProcessBlockTest use.
GrooveProcessor Tuned(float rate, float attack = 5.0f, float release = 80.0f) {
  GrooveProcessor p;
  p.reset(rate);
  p.setAttackRelease(attack, release);
  return p;
}

// A time constant of tauMs spans tauMs * 0.001 * rate samples; at 1 ms and 48 kHz that is 48
// samples, so the coefficient is 1 - e^(-1/48), about 0.0206178.
float CoefficientFor(float tauMs, float rate) {
  return 1.0f - std::exp(-1.0f / (tauMs * 0.001f * rate));
}

// The table's expectations: fast rise is attack / 5 with a 0.1 ms floor, fast fall is attack with
// a 1 ms floor, slow rise is release / 2 with a 5 ms floor, and slow fall is release with a 20 ms
// floor.
struct CoefficientCase {
  float attack, release;
  float fastRiseMs, fastFallMs, slowRiseMs, slowFallMs;
};

TEST(GrooveProcessor, CoefficientsFollowTheTimeConstantsAndTheirFloors) {
  const CoefficientCase cases[] = {
      {5.0f, 80.0f, 1.0f, 5.0f, 40.0f, 80.0f},             // defaults
      {0.5f, 10.0f, 0.1f, 1.0f, 5.0f, 20.0f},              // every floor reached exactly
      {0.1f, 5.0f, 0.1f, 1.0f, 5.0f, 20.0f},               // below every floor
      {1.0f, 20.0f, 0.2f, 1.0f, 10.0f, 20.0f},             // fast fall and slow fall at the floor
      {100.0f, 2000.0f, 20.0f, 100.0f, 1000.0f, 2000.0f},  // range maxima
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "attack " << c.attack << " release " << c.release);
    const GrooveProcessor p = Tuned(48000.0f, c.attack, c.release);
    EXPECT_FLOAT_EQ(p.fastRise, CoefficientFor(c.fastRiseMs, 48000.0f));
    EXPECT_FLOAT_EQ(p.fastFall, CoefficientFor(c.fastFallMs, 48000.0f));
    EXPECT_FLOAT_EQ(p.slowRise, CoefficientFor(c.slowRiseMs, 48000.0f));
    EXPECT_FLOAT_EQ(p.slowFall, CoefficientFor(c.slowFallMs, 48000.0f));
    // The requested times are stored as given even when a floor applies, as the case with attack
    // 0.1 shows.
    EXPECT_FLOAT_EQ(p.attackMs, c.attack);
    EXPECT_FLOAT_EQ(p.releaseMs, c.release);
  }
  // A 1 ms time constant at 48 kHz: one minus e^(-1/48).
  EXPECT_NEAR(Tuned(48000.0f).fastRise, 0.0206178f, 1e-6f);
}

TEST(GrooveProcessor, ResetSetsPointStepAndGainSmoother) {
  const GrooveProcessor p = Tuned(48000.0f);
  // Points are due 4000 times a second, so each frame adds 1/12 at 48 kHz.
  EXPECT_FLOAT_EQ(p.pointStep, 4000.0f / 48000.0f);
  EXPECT_FLOAT_EQ(p.gainRise, CoefficientFor(2.0f, 48000.0f));
  EXPECT_FLOAT_EQ(p.gainFall, CoefficientFor(50.0f, 48000.0f));
  EXPECT_EQ(p.gain, 1.0f);
}

TEST(GrooveProcessor, SampleRateZeroMakesFollowersTrackTheDetectorAndEmitsNothing) {
  // At rate 0 every coefficient is 1, so both followers copy the detector each sample, their
  // difference stays 0 and no point ever comes due.
  GrooveProcessor p = Tuned(0.0f);
  EXPECT_EQ(p.fastRise, 1.0f);
  EXPECT_EQ(p.fastFall, 1.0f);
  EXPECT_EQ(p.slowRise, 1.0f);
  EXPECT_EQ(p.slowFall, 1.0f);
  EXPECT_EQ(p.pointStep, 0.0f);
  EXPECT_EQ(p.gainRise, 1.0f);
  EXPECT_EQ(p.gainFall, 1.0f);
  float point = -1.0f;
  for (int i = 0; i < 1000; ++i) {
    const float v = (i % 7) * 0.1f;
    ASSERT_FALSE(p.processSample(v, v, point));
    ASSERT_EQ(p.fastEnv, v);
    ASSERT_EQ(p.slowEnv, v);
    ASSERT_EQ(p.transient(), 0.0f);
  }
}

TEST(GrooveProcessor, StepResponseAt48kHz) {
  GrooveProcessor p = Tuned(48000.0f);
  float point;
  for (int i = 0; i < 48; ++i) p.processSample(1.0f, 1.0f, point);
  // 48 frames are 1 ms: one fast-rise time constant gives 1 - e^-1, and 1/40 of the 40 ms slow
  // rise gives 1 - e^-0.025.
  EXPECT_NEAR(p.fastEnv, 1.0f - std::exp(-1.0f), 2e-3f);    // about 0.63 after 1 ms
  EXPECT_NEAR(p.slowEnv, 1.0f - std::exp(-0.025f), 5e-4f);  // about 0.025
  // The strength rises steeply, then falls back to 0 as the slow follower catches up.
  float peak = p.transient();
  for (int i = 0; i < 48 * 10; ++i) {
    p.processSample(1.0f, 1.0f, point);
    peak = std::max(peak, p.transient());
  }
  EXPECT_GT(peak, 0.8f);
  for (int i = 0; i < 48000 * 2; ++i) p.processSample(1.0f, 1.0f, point);
  EXPECT_LT(p.transient(), 1e-4f);
}

struct SignalCase {
  const char* name;
  float left, right;
};

TEST(GrooveProcessor, SignalsWithoutTransientsGiveNoStrength) {
  const SignalCase cases[] = {
      {"silence", 0.0f, 0.0f},
      {"out of phase", 0.8f, -0.8f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrooveProcessor p = Tuned(48000.0f);
    float point;
    // The sign flips every frame, and with left equal to minus right both followers are expected
    // to stay at exactly 0.
    for (int i = 0; i < 4800; ++i) {
      const float sign = (i % 2) ? -1.0f : 1.0f;
      if (p.processSample(sign * c.left, sign * c.right, point)) {
        ASSERT_EQ(point, 0.0f);
      }
      ASSERT_EQ(p.fastEnv, 0.0f);
      ASSERT_EQ(p.slowEnv, 0.0f);
    }
  }
}

TEST(GrooveProcessor, SteadySignalSettlesBothFollowersAndTheStrengthDecays) {
  GrooveProcessor p = Tuned(48000.0f);
  float point;
  for (int i = 0; i < 48000 * 3; ++i) p.processSample(0.5f, 0.5f, point);
  EXPECT_NEAR(p.fastEnv, 0.5f, 1e-4f);
  EXPECT_NEAR(p.slowEnv, 0.5f, 1e-4f);
  EXPECT_LT(p.transient(), 1e-4f);
}

// Frame indices (0-based) at which points are emitted.
std::vector<int> EmittingFrames(float rate, int frames) {
  // A constant 0.1 on both channels, so only the decimator decides which frames emit.
  GrooveProcessor p = Tuned(rate);
  std::vector<int> at;
  float point;
  for (int i = 0; i < frames; ++i)
    if (p.processSample(0.1f, 0.1f, point)) at.push_back(i);
  return at;
}

TEST(GrooveProcessor, DecimatorSpacing) {
  {
    const auto at = EmittingFrames(48000.0f, 48000);
    ASSERT_FALSE(at.empty());
    // Twelve float additions of 1/12 fall just short of 1, so the first point lands on frame 12
    // rather than 11.
    EXPECT_EQ(at.front(), 12);  // the 13th frame: the float accumulator stays just below 1
    for (size_t i = 1; i < at.size(); ++i) ASSERT_EQ(at[i] - at[i - 1], 12) << i;
    EXPECT_NEAR(static_cast<double>(at.size()), 4000.0, 1.0);
  }
  {
    const auto at = EmittingFrames(44100.0f, 44100);
    for (size_t i = 1; i < at.size(); ++i) {
      const int gap = at[i] - at[i - 1];
      ASSERT_TRUE(gap == 11 || gap == 12) << gap;
    }
    EXPECT_NEAR(static_cast<double>(at.size()), 4000.0, 1.0);
  }
  // Here the step is at least 1, so a point is due on every frame, and processSample reports at
  // most one per call.
  for (float rate : {2000.0f, 3999.0f}) {
    const auto at = EmittingFrames(rate, 500);
    ASSERT_EQ(at.size(), 500u) << rate;  // one point on every frame, never two
  }
}

TEST(GrooveProcessor, PointIsThePeakSinceThePreviousPoint) {
  GrooveProcessor p = Tuned(48000.0f);
  float point = 0.0f, peak = 0.0f;
  int emitted = 0;
  for (int i = 0; i < 480; ++i) {
    const float v = (i == 30 || i == 200) ? 1.0f : 0.0f;
    const bool due = p.processSample(v, v, point);
    peak = std::max(peak, p.transient());
    if (due) {
      ASSERT_EQ(point, peak) << i;
      peak = 0.0f;
      ++emitted;
    }
  }
  // Points fall on frames 12, 24, ... 468 of the 480, which is 39 points.
  EXPECT_EQ(emitted, 39);
}

TEST(GrooveProcessor, ChangingAttackKeepsTheFollowerStates) {
  GrooveProcessor p = Tuned(48000.0f);
  float point;
  for (int i = 0; i < 100; ++i) p.processSample(0.9f, 0.9f, point);
  const float fast = p.fastEnv, slow = p.slowEnv, phase = p.pointPhase, hold = p.peakHold;
  // Attack 50 makes fast rise 50 / 5 = 10 ms, checked below, while the follower, phase and
  // peak-hold state stay as they were.
  p.setAttackRelease(50.0f, 80.0f);
  EXPECT_EQ(p.fastEnv, fast);
  EXPECT_EQ(p.slowEnv, slow);
  EXPECT_EQ(p.pointPhase, phase);
  EXPECT_EQ(p.peakHold, hold);
  EXPECT_FLOAT_EQ(p.fastRise, CoefficientFor(10.0f, 48000.0f));
}

}  // namespace
}  // namespace pulsetide
