#include "GrooveFollower.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace pulsetide {

static_assert((GrooveFollower::kLength & (GrooveFollower::kLength - 1)) == 0);
static_assert(GrooveFollower::kLength <= static_cast<uint32_t>(kRingLength),
              "the follower copies from the registry's ring");

void GrooveFollower::Reset() {
  mPeer = 0;
  mNewest = 0;
  mSynced = false;
  mFed = false;
  mPos = 0.0;
  ForgetHistory();
}

void GrooveFollower::ForgetHistory() {
  mSpeedUp = 0.0;
  mBucketMin = std::numeric_limits<double>::infinity();
  mBucketElapsed = 0.0;
  mHistoryCount = 0;
}

void GrooveFollower::Sync(uint64_t peer, uint32_t writeCount, uint32_t copied, double need) {
  mPeer = peer;
  mNewest = writeCount;
  mSynced = true;
  // Only points it has written count (its write count starts at 0 with its slot); positions
  // older than those hold another peer's points, or none: silence.
  copied = std::min({copied, kLength, writeCount});
  for (uint32_t k = copied; k < kLength; ++k) mPoints[(writeCount - 1 - k) & (kLength - 1)] = 0.0f;
  // Start on the newest points, as many as the block consumes.
  mPos = -std::min(need, static_cast<double>(copied));
  mHeadroom = 0.0;
  mSinceSync = 0.0;
  ForgetHistory();
}

void GrooveFollower::Learn(double margin, double need, uint32_t fresh) {
  // How far the arrivals depart from the consumption: by up to a peer block when the peer's
  // blocks are the longer, by up to one when they are the shorter. While following begins
  // every read counts; afterwards a departure far beyond those seen is this side standing
  // still (the host skipped processing), a surplus to shed rather than to keep.
  const double departure = std::fabs(static_cast<double>(fresh) - need);
  mSinceSync += need;
  if (mSinceSync <= kBucketPoints || departure <= 4.0 * std::max(mHeadroom, need))
    mHeadroom = std::max(mHeadroom, std::min(departure, kMaxHeadroom));

  if (margin < 0.0) {
    // The block would run out of points: the delay grows by what is missing, and what was
    // learnt about a surplus no longer holds.
    ForgetHistory();
    return;
  }
  mBucketMin = std::min(mBucketMin, margin);
  mBucketElapsed += need;
  if (mBucketElapsed < kBucketPoints) return;

  for (int k = kBuckets - 1; k > 0; --k) mHistory[k] = mHistory[k - 1];
  mHistory[0] = mBucketMin;
  mHistoryCount = std::min(mHistoryCount + 1, kBuckets);
  mBucketMin = std::numeric_limits<double>::infinity();
  mBucketElapsed = 0.0;
  if (mHistoryCount < kBuckets) return;

  // Every block of the last 2 s had at least `least` points to spare.
  const double least = *std::min_element(mHistory, mHistory + kBuckets);
  const double surplus = least - kSlack - mHeadroom;
  if (surplus > kJumpSurplus) {
    // Far more than any arrival pattern needs (this side stood still while the peer went
    // on): rejoin the peer at once rather than over many seconds.
    mPos += surplus;
    ForgetHistory();
    return;
  }
  // Shed the surplus over the next 0.5 s, no faster than kMaxSpeedUp.
  mSpeedUp = surplus > 0.0 ? std::min(kMaxSpeedUp, surplus / kBucketPoints) : 0.0;
}

void GrooveFollower::SetRate(double rate) {
  mRate = rate;
  mInvRate = 1.0 / rate;
  mFed = true;
}

bool GrooveFollower::Begin(Read read, uint64_t peer, uint32_t writeCount, uint32_t copied,
                           int frames, double step) {
  mFed = false;
  if (read == Read::kNoPeer) {
    Reset();
    return false;
  }
  const double need = static_cast<double>(frames) * step;
  if (frames <= 0 || !(step > 0.0) || !(need <= kMaxBlockPoints)) return false;
  const double nominal = step * (1.0 + mSpeedUp);

  if (read == Read::kBusy) {
    // Nothing new this time: play on at the envelope rate, holding the newest point once
    // the held ones are used up, and catch up at the next read.
    // A lock that stays busy for longer than kMaxHold ends the hold.
    if (!mSynced || mPos > kMaxHold) return false;
    SetRate(nominal);
    return true;
  }

  if (!mSynced || peer != mPeer) {
    Sync(peer, writeCount, copied, need);
  } else {
    const uint32_t fresh = writeCount - mNewest;
    if (fresh > kLength || copied != fresh) {
      // The count went back or leapt past what can be held: a restarted or broken peer.
      Sync(peer, writeCount, copied, need);
    } else {
      mNewest = writeCount;
      mPos -= static_cast<double>(fresh);
      if (-mPos > static_cast<double>(kLength) - need) {
        // More behind than can be held (this side stood still): rejoin at the newest points.
        mPos = -need;
        ForgetHistory();
      } else {
        Learn(-mPos - need, need, fresh);
      }
    }
  }

  const double backlog = -mPos;
  if (!(backlog > 0.0)) {
    // Nothing left to play: the peer has not published since. Its next points are played
    // from their start, later by the time that passed.
    mPos = 0.0;
    return false;
  }
  // All of the block's points when they are there; otherwise what is there, spread over it.
  SetRate(std::min(nominal, backlog / static_cast<double>(frames)));
  return true;
}

float GrooveFollower::Strength(int64_t first, int64_t end) const {
  // Past the newest point (a busy read), the newest is held.
  first = std::clamp<int64_t>(first, -static_cast<int64_t>(kLength) + 1, -1);
  end = std::clamp<int64_t>(end, first + 1, 0);
  float best = 0.0f;
  for (int64_t i = first; i < end; ++i) {
    const float v = mPoints[(mNewest + static_cast<uint32_t>(i)) & (kLength - 1)];
    // Any process can write the registry: only finite strengths count.
    if (v > best && v <= std::numeric_limits<float>::max()) best = v;
  }
  return best;
}

double GrooveFollower::Advance(double frames) const {
  const double next = mPos + frames * mRate;
  // A position a rounding error short of a point's start is at it.
  const double whole = std::round(next);
  return std::fabs(next - whole) < 1e-9 ? whole : next;
}

int GrooveFollower::Plan(int frames, float* strengths, int capacity, GroovePlan& plan) {
  if (!mFed || strengths == nullptr || frames <= 0 || capacity < 2) return 0;
  const double first = std::floor(mPos);
  int n = frames;
  int count = 0;
  if (mRate <= 1.0) {
    // A strength per point, the frames stepping through them at the play rate. As many
    // frames as the strengths (and one more entry, which the last frame's step may reach)
    // fit into capacity.
    const double fit = (first + static_cast<double>(capacity - 1) - mPos) * mInvRate;
    if (static_cast<double>(n) >= fit) n = std::max(1, static_cast<int>(std::ceil(fit)) - 1);
    const double end = Advance(n);
    count = static_cast<int>(std::floor(end) - first) + 1;
    count = std::clamp(count, 1, capacity - 1);
    const auto from = static_cast<int64_t>(first);
    for (int k = 0; k < count; ++k) strengths[k] = Strength(from + k, from + k + 1);
    // Just above the position, so that a step that lands on a point's start counts as
    // reaching it despite rounding.
    plan = {mPos - first + 1e-9, mRate, count};
    mPos = end;
  } else {
    // Points go by faster than frames (an own rate under kEnvelopeRate): a strength per frame.
    n = std::min(n, capacity - 1);
    for (int i = 0; i < n; ++i) {
      const double here = std::floor(mPos);
      const double next = Advance(1.0);
      strengths[i] = Strength(static_cast<int64_t>(here),
                              static_cast<int64_t>(std::max(std::floor(next), here + 1.0)));
      mPos = next;
    }
    count = n;
    plan = {0.0, 1.0, count};
  }
  strengths[count] = strengths[count - 1];
  return n;
}

}  // namespace pulsetide
