#include "Render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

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

namespace {

// One instance's side of a render: its blocks in order, each at its timeline position, over
// the input and then latency frames of silence.
class Side {
 public:
  Side(RenderInstance* instance, const StereoBuffer* input, uint32_t block, std::size_t total)
      : mInstance(instance),
        mInput(input),
        mBlock(block),
        mTotal(total),
        mScratch(4 * static_cast<std::size_t>(block), 0.0) {}

  bool Done() const { return mDone >= mTotal; }
  std::size_t Position() const { return mDone; }
  long Blocks() const { return mBlocks; }

  // Processes the next block; out (when given) receives the block's output frames.
  bool Next(const std::function<void(std::size_t at, uint32_t n, double* const out[2])>& out) {
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(mBlock, mTotal - mDone));
    double* const in[2] = {mScratch.data(), mScratch.data() + mBlock};
    double* const result[2] = {mScratch.data() + 2 * mBlock, mScratch.data() + 3 * mBlock};
    const std::size_t frames = mInput->Frames();
    for (uint32_t i = 0; i < n; ++i) {
      const std::size_t at = mDone + i;
      in[0][i] = at < frames ? mInput->left[at] : 0.0;
      in[1][i] = at < frames ? mInput->right[at] : 0.0;
    }
    if (!mInstance->Process(in, result, n, static_cast<int64_t>(mDone))) return false;
    if (out) out(mDone, n, result);
    mDone += n;
    ++mBlocks;
    return true;
  }

 private:
  RenderInstance* mInstance;
  const StereoBuffer* mInput;
  std::size_t mBlock;
  std::size_t mTotal;
  std::vector<double> mScratch;
  std::size_t mDone = 0;
  long mBlocks = 0;
};

}  // namespace

RenderResult Render(const RenderJob& job) {
  RenderResult result;
  const std::size_t frames = job.receiverInput->Frames();
  result.output.Resize(frames);
  const uint32_t senderBlock = job.senderBlockFrames ? job.senderBlockFrames : job.blockFrames;
  const uint32_t receiverBlock =
      job.receiverBlockFrames ? job.receiverBlockFrames : job.blockFrames;
  const std::size_t latency = job.receiverLatency;
  const std::size_t total = frames + latency;
  Side sender(job.sender, job.senderInput, senderBlock, total);
  Side receiver(job.receiver, job.receiverInput, receiverBlock, total);
  // The Receiver's output, latency frames later: frame t of the result is its frame t + latency.
  auto keep = [&](std::size_t at, uint32_t n, double* const out[2]) {
    for (uint32_t i = 0; i < n; ++i) {
      if (at + i < latency) continue;
      const std::size_t t = at + i - latency;
      if (t >= frames) break;
      result.output.left[t] = static_cast<float>(out[0][i]);
      result.output.right[t] = static_cast<float>(out[1][i]);
    }
  };
  Watcher watcher(job.probe, job, result);
  const auto start = std::chrono::steady_clock::now();

  if (job.freeRunningSeconds >= 0.0) {
    // Two threads, each as fast as it can, bounded by the lead.
    const auto lead = static_cast<std::size_t>(job.freeRunningSeconds * job.sampleRate);
    std::atomic<std::size_t> senderAt{0};
    std::atomic<std::size_t> receiverAt{0};
    std::atomic<bool> failed{false};
    auto run = [&](Side& side, std::atomic<std::size_t>& mine, std::atomic<std::size_t>& other,
                   bool isReceiver) {
      while (!side.Done() && !failed.load()) {
        while (side.Position() > other.load() + lead && other.load() < total && !failed.load())
          std::this_thread::yield();
        if (!side.Next(isReceiver ? std::function<void(std::size_t, uint32_t, double* const*)>(keep)
                                  : nullptr)) {
          failed.store(true);
          break;
        }
        mine.store(side.Position());
        if (isReceiver && job.progress)
          job.progress(
              std::min(1.0, static_cast<double>(side.Position()) / static_cast<double>(total)));
      }
      mine.store(total);
    };
    std::thread senderThread;
    std::thread receiverThread;
    if (job.receiverFirst) {
      receiverThread =
          std::thread(run, std::ref(receiver), std::ref(receiverAt), std::ref(senderAt), true);
      senderThread =
          std::thread(run, std::ref(sender), std::ref(senderAt), std::ref(receiverAt), false);
    } else {
      senderThread =
          std::thread(run, std::ref(sender), std::ref(senderAt), std::ref(receiverAt), false);
      receiverThread =
          std::thread(run, std::ref(receiver), std::ref(receiverAt), std::ref(senderAt), true);
    }
    senderThread.join();
    receiverThread.join();
    if (failed.load()) {
      result.error = "an instance failed to process a block";
      return result;
    }
  } else {
    watcher.Begin();
    while (!receiver.Done()) {
      // The block that starts first goes first; of two that start together, the chosen one.
      const bool senderNext =
          !sender.Done() && (sender.Position() < receiver.Position() ||
                             (sender.Position() == receiver.Position() && !job.receiverFirst));
      if (senderNext) {
        if (!sender.Next(nullptr)) {
          result.error = "the Sender failed to process block " + std::to_string(sender.Blocks());
          return result;
        }
        watcher.AfterSenderBlock(static_cast<double>(sender.Position()) / job.sampleRate);
        continue;
      }
      if (!receiver.Next(keep)) {
        result.error = "the Receiver failed to process block " + std::to_string(receiver.Blocks());
        return result;
      }
      watcher.AfterReceiverBlock(receiver.Blocks() - 1);
      if (job.progress)
        job.progress(static_cast<double>(receiver.Position()) / static_cast<double>(total));
    }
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
