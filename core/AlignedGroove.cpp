/*
 * Implements the stereo delay line that holds a Receiver's own audio back by its reported latency,
 * plus the arithmetic that gives each output frame the peer's envelope point for the same timeline
 * position. Prepare sizes the buffers, Reset sets the latency and silences them, and NewestNeeded
 * tells the caller how far the peer's stamp must reach before FillStrengths reads it.
 */
#include "AlignedGroove.h"

#include <limits>

namespace pulsetide {

void AlignedGroove::Prepare(int maxFrames) {
  const auto size = static_cast<size_t>(std::clamp(maxFrames, 0, kMaxAlignedLatency));
  // An unchanged size keeps the contents and the latency.
  if (size == mLeft.size()) return;
  mLeft.assign(size, 0.0f);
  mRight.assign(size, 0.0f);
  mLatency = std::min(mLatency, static_cast<int>(size));
  mPos = 0;
}

void AlignedGroove::Reset(int latency) {
  mLatency = std::clamp(latency, 0, Capacity());
  mPos = 0;
  std::fill(mLeft.begin(), mLeft.end(), 0.0f);
  std::fill(mRight.begin(), mRight.end(), 0.0f);
}

bool AlignedGroove::NewestNeeded(int64_t first, int frames, int64_t rollStart, int64_t rate,
                                 int64_t& newest) {
  const int64_t last = first + frames - 1;
  if (frames <= 0 || rate <= 0 || last < rollStart) return false;
  // At 48000, last = 23 takes TimelinePoint 1 minus 1, so point 0.
  newest = TimelinePoint(last, rate) - 1;
  return true;
}

void AlignedGroove::FillStrengths(int64_t first, int frames, int64_t rollStart, int64_t rate,
                                  const EnvelopeStamp& stamp, uint32_t held, uint32_t writeCount,
                                  const float* points, uint32_t length, float* strengths) {
  int i = 0;
  // Frames before the roll: no groove.
  if (first < rollStart) {
    const int until = static_cast<int>(std::min<int64_t>(rollStart - first, frames));
    std::fill(strengths, strengths + until, 0.0f);
    i = until;
  }
  // Oldest point both inside the stamp's run and among the newest held.
  const int64_t oldest = stamp.next - std::min<int64_t>(stamp.run, held);
  int64_t k = TimelinePoint(first + i, rate) - 1;
  while (i < frames) {
    // Frames up to the start of point k + 2 take point k.
    const int64_t end = PointStart(k + 2, rate) - first;
    const int until = static_cast<int>(std::min<int64_t>(end, frames));
    float v = 0.0f;
    if (stamp.valid && k >= oldest && k < stamp.next) {
      // Unsigned wraparound keeps the number right across count overflow; the mask needs length to
      // be a power of two.
      const uint32_t number = writeCount - static_cast<uint32_t>(stamp.next - k);
      v = points[number & (length - 1)];
      // Any process can write the registry: only finite, non-negative strengths count.
      if (!(v >= 0.0f && v <= std::numeric_limits<float>::max())) v = 0.0f;
    }
    for (; i < until; ++i) strengths[i] = v;
    ++k;
  }
}

}  // namespace pulsetide
