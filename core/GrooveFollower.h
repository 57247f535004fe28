#pragma once
// Follows a peer's published envelope point by point, so that a Receiver's gain traces the
// peer's strength at the envelope rate instead of taking one value per block.
//
// Every instance publishes kEnvelopeRate points per second of its own audio, and the follower
// consumes them at the same rate in its own sample time: kEnvelopeRate / own rate points per
// own frame. So it follows a peer with another block size, another sample rate or in another
// process alike. Each block's read copies the points the peer wrote since the last read into a
// ring of the follower's own, numbered as the peer numbers them; a read that met a busy lock
// is caught up from the registry's ring at the next block, and the play position goes on in
// the meantime.
//
// The play position trails the newest point held. That delay holds still while both sides
// play, at the least that the observed arrivals need (at most one peer block plus one own
// block). It grows only when a block would otherwise run out of points, by spreading the
// points left over that block (none is repeated or skipped): in practice in the first blocks,
// and once more when the two sides' blocks change their order. It shrinks only by playing
// slightly faster for a while, once 2 s of arrivals have shown it larger than needed, and
// never below what one change of order needs: the arrivals' largest departure from the
// block's consumption, as seen when following began and in the normal run since (not the one
// read after this side stood still). So it does not jump from one block to the next. A block that
// finds no point left to play (the peer stopped publishing) is not fed: the caller falls back to
// the peer's latest strength.
//
// Audio thread only: no allocation, no lock, no system call.

#include <cstdint>

#include "SharedRegistry.h"

namespace pulsetide {

// How a run of an own block's frames steps through the strengths GrooveFollower::Plan gives:
// frame 0 takes the first; after each frame `phase` grows by `step`, and whenever it reaches 1
// it drops by 1 and the frames from the next one on take the next strength. `count` strengths
// are given, and one more (a copy of the last) that the last frame's step may reach.
struct GroovePlan {
  double phase;
  double step;
  int count;
};

class GrooveFollower {
 public:
  // Points held: as many as the registry's ring, about 2 s.
  static constexpr uint32_t kLength = static_cast<uint32_t>(kRingLength);
  // A block consuming more points than this (over 1 s) is not fed.
  static constexpr double kMaxBlockPoints = kLength / 2;

  // What the block's read of the peer gave.
  enum class Read {
    kNoPeer,  // no bound peer among the active members
    kBusy,    // the registry lock was busy: nothing was read
    kFresh,   // the peer's write count, and its points since Newest() copied into Points()
  };

  // Forgets the peer and everything learnt about it.
  void Reset();

  // For the block's read: the peer followed, and the write count up to which its points are
  // held. Points() holds kLength points, each at its number masked by kLength - 1.
  uint64_t Peer() const { return mPeer; }
  uint32_t Newest() const { return mNewest; }
  float* Points() { return mPoints; }

  // Starts an own block of `frames` frames that consumes `step` points per frame (kEnvelopeRate
  // divided by the own sample rate), after the block's read: of `peer`, whose write count was
  // `writeCount`, with `copied` points copied. True when the peer's points feed the block; Plan
  // then gives its strengths. False when they do not: no peer, nothing of it left to play, or
  // a block too long to hold its points.
  bool Begin(Read read, uint64_t peer, uint32_t writeCount, uint32_t copied, int frames,
             double step);

  // The strengths for the next frames of the block begun, at most `frames` of them: fills
  // strengths (finite, not negative; at most `capacity` entries, at least 2) and plan, and
  // returns how many frames they cover (at least 1), or 0 when the block is not fed. A frame
  // takes the largest of the points it passes over: one point, unless it spans several.
  int Plan(int frames, float* strengths, int capacity, GroovePlan& plan);

  // ---- Observers ----
  bool Synced() const { return mSynced; }
  // Points between the play position and the newest point held (negative while a busy read
  // holds the newest point beyond its time).
  double Backlog() const { return -mPos; }
  // How much faster than the envelope rate the points are played, to shed surplus delay.
  double SpeedUp() const { return mSpeedUp; }

 private:
  void Sync(uint64_t peer, uint32_t writeCount, uint32_t copied, double need);
  void ForgetHistory();
  // One block's margin: points left over had it consumed `need` points at the envelope rate,
  // after `fresh` new points arrived.
  void Learn(double margin, double need, uint32_t fresh);
  void SetRate(double rate);
  // The largest of the points numbered mNewest + first up to mNewest + end (first < end <= 0).
  float Strength(int64_t first, int64_t end) const;
  // Where the play position is after `frames` more frames.
  double Advance(double frames) const;

  static constexpr double kBucketPoints = 2000.0;  // margins are judged per 0.5 s of own time
  static constexpr int kBuckets = 4;               // over the last 2 s
  static constexpr double kSlack = 1.0;            // margin kept above the least seen, in points
  static constexpr double kMaxSpeedUp = 1.0 / 32.0;
  static constexpr double kJumpSurplus = 800.0;      // a surplus over 200 ms is dropped at once
  static constexpr double kMaxHold = kEnvelopeRate;  // busy reads hold the newest point for 1 s
  static constexpr double kMaxHeadroom = 1024.0;     // kept for a change of order: 256 ms at most

  float mPoints[kLength] = {};
  uint64_t mPeer = 0;
  uint32_t mNewest = 0;
  bool mSynced = false;
  bool mFed = false;
  double mPos = 0.0;  // play position, in points relative to mNewest
  double mRate = 0.0;
  double mInvRate = 0.0;
  double mSpeedUp = 0.0;
  double mBucketMin = 0.0;
  double mBucketElapsed = 0.0;
  double mHistory[kBuckets] = {};
  int mHistoryCount = 0;
  double mHeadroom = 0.0;   // surplus never shed, for a change of order
  double mSinceSync = 0.0;  // own time since following began, in points
};

}  // namespace pulsetide
