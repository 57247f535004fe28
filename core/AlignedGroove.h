#pragma once
// The Aligned timing of a Receiver: its own audio delayed by the latency it reports, and the
// timeline arithmetic that finds, for each output frame, the peer's envelope point stamped with
// the same timeline position (EnvelopeStamp).
//
// A frame at timeline position t (in own samples) takes the newest timeline point complete by
// then: TimelinePoint(t) - 1. The Sender emits that point at t at the latest, so a Receiver
// whose output lags by one largest block finds it published whichever of the two the host
// processes first, on whichever thread. Both report kAlignedLatencyBlocks largest blocks: the
// second block is for a publication that met a busy lock at the end of a block and goes out
// with the Sender's next one. (A host that plays a latent track early runs the Sender ahead by
// its latency, and one that delays the other tracks runs the Receiver behind by its own: the
// margin has to be in both.)

#include <algorithm>
#include <cstdint>
#include <vector>

#include "SharedRegistry.h"

namespace pulsetide {

// The latency an Aligned instance reports, in largest blocks, and at most in frames.
inline constexpr int kAlignedLatencyBlocks = 2;
inline constexpr int kMaxAlignedLatency = 16384;
inline constexpr int64_t kEnvelopeRateInt = 4000;
static_assert(static_cast<float>(kEnvelopeRateInt) == kEnvelopeRate);

// floor(a / b) for b > 0.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The timeline point that covers timeline sample position pos at rate samples per second.
constexpr int64_t TimelinePoint(int64_t pos, int64_t rate) {
  return FloorDiv(pos * kEnvelopeRateInt, rate);
}
static_assert(TimelinePoint(0, 48000) == 0 && TimelinePoint(11, 48000) == 0 &&
              TimelinePoint(12, 48000) == 1 && TimelinePoint(-1, 48000) == -1);

// The first timeline position that point k covers.
constexpr int64_t PointStart(int64_t k, int64_t rate) {
  return -FloorDiv(-k * rate, kEnvelopeRateInt);  // ceil(k * rate / 4000)
}
static_assert(PointStart(1, 48000) == 12 && PointStart(1, 44100) == 12 &&
              PointStart(2, 44100) == 23 && PointStart(-1, 48000) == -12);

class AlignedGroove {
 public:
  // [host, not processing] Storage for a latency of up to maxFrames (at most
  // kMaxAlignedLatency). May allocate; the audio thread never does.
  void Prepare(int maxFrames);
  int Capacity() const { return static_cast<int>(mLeft.size()); }
  // [host, audio once] The latency to delay by (0 to Capacity()); the line starts silent.
  void Reset(int latency);
  int Latency() const { return mLatency; }

  // [audio] Feeds one frame and returns the frame of Latency() frames ago.
  void Step(float inL, float inR, float& outL, float& outR) {
    outL = mLeft[static_cast<size_t>(mPos)];
    outR = mRight[static_cast<size_t>(mPos)];
    mLeft[static_cast<size_t>(mPos)] = inL;
    mRight[static_cast<size_t>(mPos)] = inR;
    if (++mPos == mLatency) mPos = 0;
  }

  // The newest timeline point the frames at timeline positions first to first + frames - 1
  // take, counting only frames at or after rollStart (where the own transport last started or
  // jumped: the frames before carry audio from before it and take no groove). False when there
  // is no such frame.
  static bool NewestNeeded(int64_t first, int frames, int64_t rollStart, int64_t rate,
                           int64_t& newest);
  // The strength of every frame from timeline position first on: the peer's point numbered
  // writeCount - (stamp.next - k) for the frame's point k, from points (held at their numbers
  // masked by length - 1). 0 for frames before rollStart and for points the stamp's run does not
  // reach back to (before the peer's own start or jump), or older than the newest `held`.
  // The stamp must reach the newest point needed (NewestNeeded).
  static void FillStrengths(int64_t first, int frames, int64_t rollStart, int64_t rate,
                            const EnvelopeStamp& stamp, uint32_t held, uint32_t writeCount,
                            const float* points, uint32_t length, float* strengths);

 private:
  std::vector<float> mLeft;
  std::vector<float> mRight;
  int mLatency = 0;
  int mPos = 0;
};

}  // namespace pulsetide
