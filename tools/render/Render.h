#pragma once
// The render itself: a Sender and a Receiver processed block by block in the order of the blocks'
// first frames. With the defaults (one block size, the Sender first) the Receiver's block k sees
// the envelope the Sender published in its block k. And the measurements taken from it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Material.h"
#include "RegistryProbe.h"
#include "RenderHost.h"

namespace pulsetide::render {

struct RenderJob {
  RenderInstance* sender = nullptr;
  RenderInstance* receiver = nullptr;
  const StereoBuffer* senderInput = nullptr;  // as long as receiverInput
  const StereoBuffer* receiverInput = nullptr;
  double sampleRate = 48000.0;
  uint32_t blockFrames = 512;
  uint32_t senderBlockFrames = 0;    // 0: blockFrames
  uint32_t receiverBlockFrames = 0;  // 0: blockFrames
  // Blocks are processed in the order of their first frames; of two that start at the same
  // frame the Sender's goes first, unless this is set.
  bool receiverFirst = false;
  // Negative: both are processed on the caller's thread, in the order above. Otherwise each
  // runs on a thread of its own, as fast as it can, neither more than this many seconds of
  // audio ahead of the other (as hosts that process tracks ahead of each other do).
  double freeRunningSeconds = -1.0;
  // The Receiver's latency: its output is taken this many frames later, as hosts compensate it
  // (both instances process that many frames of silence past the end).
  uint32_t receiverLatency = 0;
  // Optional: watches the registry for the Sender's envelope and the Receiver's binding.
  const RegistryProbe* probe = nullptr;
  std::string senderName;
  std::string receiverName;
  // Called after every block with the fraction done.
  std::function<void(double)> progress;
};

struct RenderResult {
  bool ok = false;
  std::string error;
  StereoBuffer output;  // the Receiver's output
  // The Sender's envelope as published into the registry: points and their times in seconds.
  std::vector<float> envelope;
  std::vector<double> envelopeTimes;
  int senderNameMatches = 0;  // active members carrying the Sender's name (1 when all is well)
  bool watched = false;       // the probe found both instances in the registry
  long boundAtBlock = -1;     // first block after which the Receiver followed the Sender
  double wallSeconds = 0.0;
};

RenderResult Render(const RenderJob& job);

// The Receiver's gain, measured from its input and output: for each window of about 1 ms the
// least-squares factor between them (exact while the gain is constant within the window). NaN
// where the input is too quiet to tell.
struct GainTrace {
  double windowSeconds = 0.0;
  std::vector<float> gain;
  float peak = 0.0f;   // over the measurable windows
  float floor = 0.0f;  // the lowest measurable value
  std::size_t measured = 0;
};
GainTrace MeasureGain(const StereoBuffer& input, const StereoBuffer& output, double sampleRate);

}  // namespace pulsetide::render
