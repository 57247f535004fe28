#include "Render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace pulsetide::render {

namespace {

// Follows the two instances in the registry: where their slots are, what the Sender appended to
// its ring since the last look, and whether the Receiver is linked to it.
class Watcher {
 public:
  Watcher(const RegistryProbe* probe, const RenderJob& job, RenderResult& result)
      : mProbe(probe && probe->IsOpen() ? probe : nullptr), mJob(job), mResult(result) {}

  // Before the first block.
  void Begin() {
    if (mProbe) Locate();
  }

  // After the Sender's block that ended at endSeconds.
  void AfterSenderBlock(double endSeconds) {
    if (!mProbe || !Locate()) return;
    RegistryProbe::SlotView view;
    if (!mProbe->Read(mSenderSlot, mSenderId, view)) {
      mSenderSlot = -1;  // gone; look again next time
      return;
    }
    uint32_t fresh = view.writeCount - mSenderCount;
    mSenderCount = view.writeCount;
    if (fresh == 0) return;
    fresh = std::min<uint32_t>(fresh, static_cast<uint32_t>(kRingLength));
    mPoints.resize(fresh);
    mProbe->ReadRing(mSenderSlot, view.writeCount, mPoints.data(), static_cast<int>(fresh));
    // The points of this block end at its end, one every 1/kEnvelopeRate s.
    for (uint32_t k = 0; k < fresh; ++k) {
      mResult.envelope.push_back(mPoints[k]);
      mResult.envelopeTimes.push_back(endSeconds -
                                      static_cast<double>(fresh - 1 - k) / kEnvelopeRate);
    }
  }

  // After the Receiver's block number block.
  void AfterReceiverBlock(long block) {
    if (!mProbe || mResult.boundAtBlock >= 0 || mSenderSlot < 0 || mReceiverSlot < 0) return;
    RegistryProbe::SlotView view;
    if (mProbe->Read(mReceiverSlot, mReceiverId, view) && view.linkedId == mSenderId)
      mResult.boundAtBlock = block;
  }

 private:
  bool Locate() {
    if (mSenderSlot >= 0 && mReceiverSlot >= 0) return true;
    int matches = 0;
    RegistryProbe::SlotView view;
    if (mSenderSlot < 0) {
      const int slot = mProbe->FindByName(mJob.senderName, matches);
      if (slot >= 0 && mProbe->Read(slot, 0, view)) {
        mSenderSlot = slot;
        mSenderId = view.memberId;
        // Points published before this look are not placed in time: normally there are none,
        // since the first look comes before the first block.
        mSenderCount = view.writeCount;
        mResult.senderNameMatches = matches;
      }
    }
    if (mReceiverSlot < 0) {
      const int slot = mProbe->FindByName(mJob.receiverName, matches);
      if (slot >= 0 && mProbe->Read(slot, 0, view)) {
        mReceiverSlot = slot;
        mReceiverId = view.memberId;
      }
    }
    mResult.watched = mSenderSlot >= 0 && mReceiverSlot >= 0;
    return mSenderSlot >= 0;
  }

  const RegistryProbe* mProbe;
  const RenderJob& mJob;
  RenderResult& mResult;
  int mSenderSlot = -1;
  int mReceiverSlot = -1;
  uint64_t mSenderId = 0;
  uint64_t mReceiverId = 0;
  uint32_t mSenderCount = 0;
  std::vector<float> mPoints;
};

}  // namespace

RenderResult Render(const RenderJob& job) {
  RenderResult result;
  const std::size_t frames = job.receiverInput->Frames();
  result.output.Resize(frames);
  const uint32_t senderBlock = job.senderBlockFrames ? job.senderBlockFrames : job.blockFrames;
  const uint32_t receiverBlock =
      job.receiverBlockFrames ? job.receiverBlockFrames : job.blockFrames;
  // One block of each side in 64-bit samples, as the plug-in takes them.
  const std::size_t room = std::max(senderBlock, receiverBlock);
  std::vector<double> scratch(6 * room, 0.0);
  double* const senderIn[2] = {scratch.data(), scratch.data() + room};
  double* const senderOut[2] = {scratch.data() + 2 * room, scratch.data() + 3 * room};
  double* const receiverIn[2] = {scratch.data() + 4 * room, scratch.data() + 5 * room};
  double* const receiverOut[2] = {senderOut[0], senderOut[1]};
  auto load = [](const StereoBuffer& from, std::size_t at, uint32_t n, double* const to[2]) {
    for (uint32_t i = 0; i < n; ++i) {
      to[0][i] = from.left[at + i];
      to[1][i] = from.right[at + i];
    }
  };
  Watcher watcher(job.probe, job, result);

  watcher.Begin();
  const auto start = std::chrono::steady_clock::now();
  std::size_t senderDone = 0;
  std::size_t receiverDone = 0;
  long senderBlocks = 0;
  long receiverBlocks = 0;
  while (receiverDone < frames) {
    // The block that starts first goes first; of two that start together, the chosen one.
    const bool senderNext =
        senderDone < frames &&
        (senderDone < receiverDone || (senderDone == receiverDone && !job.receiverFirst));
    if (senderNext) {
      const auto n = static_cast<uint32_t>(std::min<std::size_t>(senderBlock, frames - senderDone));
      load(*job.senderInput, senderDone, n, senderIn);
      if (!job.sender->Process(senderIn, senderOut, n)) {
        result.error = "the Sender failed to process block " + std::to_string(senderBlocks);
        return result;
      }
      senderDone += n;
      ++senderBlocks;
      watcher.AfterSenderBlock(static_cast<double>(senderDone) / job.sampleRate);
      continue;
    }
    const auto n =
        static_cast<uint32_t>(std::min<std::size_t>(receiverBlock, frames - receiverDone));
    load(*job.receiverInput, receiverDone, n, receiverIn);
    if (!job.receiver->Process(receiverIn, receiverOut, n)) {
      result.error = "the Receiver failed to process block " + std::to_string(receiverBlocks);
      return result;
    }
    for (uint32_t i = 0; i < n; ++i) {
      result.output.left[receiverDone + i] = static_cast<float>(receiverOut[0][i]);
      result.output.right[receiverDone + i] = static_cast<float>(receiverOut[1][i]);
    }
    receiverDone += n;
    watcher.AfterReceiverBlock(receiverBlocks);
    ++receiverBlocks;
    if (job.progress) job.progress(static_cast<double>(receiverDone) / static_cast<double>(frames));
  }
  result.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.ok = true;
  return result;
}

GainTrace MeasureGain(const StereoBuffer& input, const StereoBuffer& output, double sampleRate) {
  GainTrace trace;
  const std::size_t window =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(sampleRate / 1000.0)));
  trace.windowSeconds = static_cast<double>(window) / sampleRate;
  // Below about -80 dBFS the ratio says more about rounding than about the gain.
  const double quiet = 1e-8 * static_cast<double>(2 * window);
  const std::size_t frames = std::min(input.Frames(), output.Frames());
  trace.peak = 0.0f;
  trace.floor = std::numeric_limits<float>::infinity();
  for (std::size_t start = 0; start + window <= frames; start += window) {
    double cross = 0.0;
    double energy = 0.0;
    for (std::size_t i = start; i < start + window; ++i) {
      const double inL = input.left[i];
      const double inR = input.right[i];
      cross += output.left[i] * inL + output.right[i] * inR;
      energy += inL * inL + inR * inR;
    }
    float g = std::numeric_limits<float>::quiet_NaN();
    if (energy > quiet && std::isfinite(cross)) {
      g = static_cast<float>(cross / energy);
      trace.peak = std::max(trace.peak, g);
      trace.floor = std::min(trace.floor, g);
      ++trace.measured;
    }
    trace.gain.push_back(g);
  }
  if (trace.measured == 0) trace.floor = 0.0f;
  return trace;
}

}  // namespace pulsetide::render
