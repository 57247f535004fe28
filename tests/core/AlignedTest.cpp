// The Aligned timing: the Receiver's output, compensated for the latency it reports, is the same
// whatever the block size, whichever instance is processed first, and whether the two run on one
// thread or on free-running threads of an offline render; a loop costs at most one block; and
// the timeline arithmetic behind it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "AlignedGroove.h"
#include "PulsetideTestUtil.h"
#include "RegistryPlatform.h"

namespace pulsetide::test {
namespace {

constexpr double kRate = 48000.0;

// Clicks of varying strength for the Sender, a steady tone for the Receiver.
struct Material {
  std::vector<double> sender;
  std::vector<double> receiver;
};

Material MakeMaterial(int frames, const std::vector<int>& clicks) {
  Material m;
  m.sender.assign(static_cast<size_t>(frames), 0.0);
  m.receiver.resize(static_cast<size_t>(frames));
  for (size_t c = 0; c < clicks.size(); ++c) {
    const double level = 0.3 + 0.2 * static_cast<double>(c % 4);
    for (int i = 0; i < 240 && clicks[c] + i < frames; ++i)
      m.sender[static_cast<size_t>(clicks[c] + i)] = level * std::exp(-i / 40.0);
  }
  for (int i = 0; i < frames; ++i)
    m.receiver[static_cast<size_t>(i)] = 0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * i / kRate);
  return m;
}

std::vector<int> EveryClick(int frames, int spacing) {
  std::vector<int> clicks;
  for (int at = 2000; at < frames; at += spacing) clicks.push_back(at);
  return clicks;
}

std::unique_ptr<Pulsetide> MakeAligned(const char* registry, int role, int block, bool offline) {
  auto p = MakeInstance(registry, kRate);
  test::SetParam(*p, kRole, role);
  test::SetParam(*p, kTiming, Aligned);
  p->SetRenderingOffline(offline);
  p->SetBlockSize(block);
  p->OnMaxBlockSizeChanged();
  p->OnReset();
  return p;
}

// One instance's blocks over a timeline: position `at` of the timeline is frame at of input.
class Track {
 public:
  // timesOutput: the host gives the position of the output (ardour's way): the transport
  // of a call whose input comes from timeline position pos says pos minus the latency.
  Track(Pulsetide& p, const std::vector<double>& input, int block, bool timesOutput = false)
      : mPlug(p),
        mTimesOutput(timesOutput),
        mInput(input),
        mBlock(block),
        mIn(2 * static_cast<size_t>(block)),
        mOut(2 * static_cast<size_t>(block)) {}
  // Processes n frames from timeline position pos; output frames go to out (may be null).
  void Block(int64_t pos, int n, std::vector<float>* out, int64_t outOffset) {
    for (int i = 0; i < n; ++i) {
      const int64_t at = pos + i;
      const double v = at >= 0 && at < static_cast<int64_t>(mInput.size())
                           ? mInput[static_cast<size_t>(at)]
                           : 0.0;
      mIn[static_cast<size_t>(i)] = v;
      mIn[static_cast<size_t>(mBlock + i)] = v;
    }
    double* in[2] = {mIn.data(), mIn.data() + mBlock};
    double* o[2] = {mOut.data(), mOut.data() + mBlock};
    mPlug.SetTransport({true, mTimesOutput ? pos - mPlug.GetLatency() : pos});
    mPlug.ProcessBlock(in, o, n);
    if (!out) return;
    for (int i = 0; i < n; ++i) {
      const int64_t t = pos + i + outOffset;
      if (t >= 0 && t < static_cast<int64_t>(out->size()))
        (*out)[static_cast<size_t>(t)] = static_cast<float>(o[0][i]);
    }
  }

 private:
  Pulsetide& mPlug;
  bool mTimesOutput;
  const std::vector<double>& mInput;
  int mBlock;
  std::vector<double> mIn;
  std::vector<double> mOut;
};

struct RenderCase {
  int block;
  bool receiverFirst;
  bool threads;                // free-running threads, offline
  const char* host = nullptr;  // the host's name, when it matters
};

// The Receiver's output over the material, compensated for its latency.
std::vector<float> RenderAligned(const Material& m, const RenderCase& c, uint32_t* fallbacks) {
  ScopedRegistry reg("aligned");
  auto sender = MakeAligned(reg.Name(), Sender, c.block, true);
  auto receiver = MakeAligned(reg.Name(), Receiver, c.block, true);
  sender->SetInstanceName("Clicks");
  receiver->SetPersistedPeerName("Clicks");
  const int latency = receiver->GetLatency();
  EXPECT_EQ(latency, 2 * c.block);
  const bool timesOutput = c.host != nullptr;
  if (timesOutput) {
    sender->SetHostName(c.host);
    receiver->SetHostName(c.host);
  }
  const auto frames = static_cast<int64_t>(m.receiver.size());
  const int64_t total = frames + latency;
  std::vector<float> out(static_cast<size_t>(frames), 0.0f);
  Track s(*sender, m.sender, c.block, timesOutput);
  Track r(*receiver, m.receiver, c.block, timesOutput);
  auto runSender = [&] {
    for (int64_t pos = 0; pos < total; pos += c.block)
      s.Block(pos, static_cast<int>(std::min<int64_t>(c.block, total - pos)), nullptr, 0);
  };
  auto runReceiver = [&] {
    for (int64_t pos = 0; pos < total; pos += c.block)
      r.Block(pos, static_cast<int>(std::min<int64_t>(c.block, total - pos)), &out, -latency);
  };
  if (c.threads) {
    std::thread first(c.receiverFirst ? std::function<void()>(runReceiver) : runSender);
    std::thread second(c.receiverFirst ? std::function<void()>(runSender) : runReceiver);
    first.join();
    second.join();
  } else {
    for (int64_t pos = 0; pos < total; pos += c.block) {
      const int n = static_cast<int>(std::min<int64_t>(c.block, total - pos));
      if (c.receiverFirst) r.Block(pos, n, &out, -latency);
      s.Block(pos, n, nullptr, 0);
      if (!c.receiverFirst) r.Block(pos, n, &out, -latency);
    }
  }
  if (fallbacks) *fallbacks = receiver->AlignedFallbacks();
  EXPECT_GT(receiver->AlignedBlocks(), 0u);
  return out;
}

float MaxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  float d = 0.0f;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

TEST(Aligned, OutputIsTheSameAtEveryBlockSizeOrderAndThreading) {
  const int frames = 48000;
  const Material m = MakeMaterial(frames, EveryClick(frames, 4801));
  const std::vector<float> reference = RenderAligned(m, {64, false, false}, nullptr);
  // The groove reached the Receiver: its output rose above its input somewhere.
  float lift = 0.0f;
  for (int i = 0; i < frames; ++i)
    if (std::fabs(m.receiver[static_cast<size_t>(i)]) > 0.1)
      lift = std::max(lift, reference[static_cast<size_t>(i)] /
                                static_cast<float>(m.receiver[static_cast<size_t>(i)]));
  EXPECT_GT(lift, 1.5f);
  const RenderCase cases[] = {
      {64, true, false},
      {1024, false, false},
      {1024, true, false},
      {4096, false, false},
      {4096, true, false},
      {64, false, true},
      {1024, true, true},
      {4096, false, true},
      // A host that gives the position of the output, in order and on free-running threads.
      {256, true, false, "Ardour"},
      {1024, false, true, "Ardour"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "block " << c.block << (c.receiverFirst ? ", Receiver" : ", Sender") << " first"
                 << (c.threads ? ", free-running threads" : "")
                 << (c.host ? ", a host that gives the position of the output" : ""));
    EXPECT_LT(MaxDifference(RenderAligned(m, c, nullptr), reference), 1e-6f);
  }
}

// A Sender whose Timing is Aligned reports the latency too, and delays its own audio by it: the
// host's compensation then keeps its track in time with the others.
TEST(Aligned, ASenderDelaysItsAudioByTheLatencyItReports) {
  ScopedRegistry reg("aligned_sender");
  auto sender = MakeAligned(reg.Name(), Sender, 256, false);
  const int latency = sender->GetLatency();
  ASSERT_EQ(latency, 512);
  const int frames = 4800;
  const Material m = MakeMaterial(frames, {300, 2000, 4000});
  Track s(*sender, m.sender, 256);
  std::vector<float> out(static_cast<size_t>(frames), -1.0f);
  for (int64_t pos = 0; pos < frames; pos += 256)
    s.Block(pos, static_cast<int>(std::min<int64_t>(256, frames - pos)), &out, 0);
  for (int t = 0; t < frames; ++t) {
    const float expected =
        t < latency ? 0.0f : static_cast<float>(m.sender[static_cast<size_t>(t - latency)]);
    ASSERT_EQ(out[static_cast<size_t>(t)], expected) << "frame " << t;
  }
}

// A host that renders on one thread, processes the Receiver first, and reads a track with
// latency ahead by that latency (ardour): with a Live Sender, which reports none, the points
// the Receiver needs come only after it, on its own thread. It stops waiting for them after a
// few waits and goes on Live, instead of waiting at every block.
TEST(Aligned, AnOfflineReceiverStopsWaitingForASenderThatRunsAfterItOnItsThread) {
  const int block = 512;
  ScopedRegistry reg("aligned_serial");
  auto sender = MakeInstance(reg.Name(), kRate);
  test::SetParam(*sender, kRole, Sender);
  sender->SetRenderingOffline(true);
  sender->SetBlockSize(block);
  sender->OnMaxBlockSizeChanged();
  sender->OnReset();
  ASSERT_EQ(sender->GetLatency(), 0);
  auto receiver = MakeAligned(reg.Name(), Receiver, block, true);
  const int latency = receiver->GetLatency();
  ASSERT_EQ(latency, 2 * block);
  sender->SetInstanceName("Clicks");
  receiver->SetPersistedPeerName("Clicks");
  sender->SetHostName("Ardour");
  receiver->SetHostName("Ardour");
  const int frames = 48000;
  const Material m = MakeMaterial(frames, EveryClick(frames, 4801));
  Track s(*sender, m.sender, block, true);
  Track r(*receiver, m.receiver, block, true);
  std::vector<float> out(static_cast<size_t>(frames), 0.0f);
  // Each cycle sounds at t: the Receiver gets the audio of t + latency, the Sender that of t.
  for (int64_t t = 0; t < frames; t += block) {
    r.Block(t + latency, block, &out, -latency);
    s.Block(t, block, nullptr, 0);
  }
  EXPECT_EQ(receiver->OfflineWaitsTimedOut(), 3u);
  EXPECT_GT(receiver->AlignedFallbacks(), 80u);
  float lift = 0.0f;
  for (int i = 0; i < frames; ++i)
    if (std::fabs(m.receiver[static_cast<size_t>(i)]) > 0.1)
      lift = std::max(lift, out[static_cast<size_t>(i)] /
                                static_cast<float>(m.receiver[static_cast<size_t>(i)]));
  EXPECT_GT(lift, 1.5f) << "the groove still lifts, Live";
}

// In real time, a read of the Sender's points that meets a busy lock leaves the Receiver on the
// timeline when the points it already holds reach far enough: nothing new was needed.
TEST(Aligned, ABusyReadPlaysOnFromThePointsHeld) {
  const int block = 256;
  ScopedRegistry reg("aligned_busy");
  auto sender = MakeAligned(reg.Name(), Sender, block, false);
  auto receiver = MakeAligned(reg.Name(), Receiver, block, false);
  sender->SetInstanceName("Clicks");
  receiver->SetPersistedPeerName("Clicks");
  const Material m = MakeMaterial(48000, EveryClick(48000, 4801));
  Track s(*sender, m.sender, block);
  Track r(*receiver, m.receiver, block);
  int64_t pos = 0;
  for (; pos < 40 * block; pos += block) {  // the Sender first: every block is aligned
    s.Block(pos, block, nullptr, 0);
    r.Block(pos, block, nullptr, 0);
  }
  const uint32_t aligned = receiver->AlignedBlocks();
  const uint32_t fallbacks = receiver->AlignedFallbacks();
  const uint32_t busy = receiver->BusyPeerReads();
  s.Block(pos, block, nullptr, 0);
  RawRegistry raw(reg.Name());
  const auto holder = static_cast<int32_t>(platform::ProcessStamp());
  ASSERT_TRUE(TryLockStamped(raw.Get(), holder));
  r.Block(pos, block, nullptr, 0);
  UnlockStamped(raw.Get(), holder);
  EXPECT_EQ(receiver->BusyPeerReads(), busy + 1);
  EXPECT_EQ(receiver->AlignedFallbacks(), fallbacks);
  EXPECT_EQ(receiver->AlignedBlocks(), aligned + 1);
}

// A loop: both instances play 0.2 s to 1.2 s, then the transport jumps back to 0.2 s and plays
// the same stretch again. The second pass lifts on the same frames as the first one, and at most
// one block of it falls back.
TEST(Aligned, ALoopJumpingBackCostsAtMostOneBlock) {
  const int frames = 72000;
  const std::vector<int> clicks = {16000, 28000, 40000, 52000};
  const Material m = MakeMaterial(frames, clicks);
  const int block = 256;
  ScopedRegistry reg("aligned_loop");
  auto sender = MakeAligned(reg.Name(), Sender, block, false);
  auto receiver = MakeAligned(reg.Name(), Receiver, block, false);
  sender->SetInstanceName("Clicks");
  receiver->SetPersistedPeerName("Clicks");
  const int latency = receiver->GetLatency();
  Track s(*sender, m.sender, block);
  Track r(*receiver, m.receiver, block);
  const int64_t loopStart = 9600;
  const int64_t loopEnd = 57600;
  std::vector<float> first(static_cast<size_t>(frames), 0.0f);
  std::vector<float> second(static_cast<size_t>(frames), 0.0f);
  uint32_t fallbacksBefore = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) fallbacksBefore = receiver->AlignedFallbacks();
    for (int64_t pos = loopStart; pos < loopEnd; pos += block) {
      s.Block(pos, block, nullptr, 0);
      r.Block(pos, block, pass == 0 ? &first : &second, -latency);
    }
  }
  EXPECT_LE(receiver->AlignedFallbacks() - fallbacksBefore, 1u);
  // Each lift peaks on the same frame in both passes, at the same height but for what the gain
  // smoother still carries from before the jump (it falls with a 50 ms time constant).
  for (int click : clicks) {
    auto peak = [&](const std::vector<float>& out) {
      int best = click;
      float most = 0.0f;
      for (int i = click; i < click + 4800; ++i) {
        const float in = static_cast<float>(std::fabs(m.receiver[static_cast<size_t>(i)]));
        if (in < 0.2f) continue;
        const float g = std::fabs(out[static_cast<size_t>(i)]) / in;
        if (g > most) most = g, best = i;
      }
      return std::pair<int, float>(best, most);
    };
    const auto a = peak(first);
    const auto b = peak(second);
    EXPECT_GT(a.second, 1.2f) << click;
    EXPECT_EQ(a.first, b.first) << click;
    EXPECT_NEAR(a.second, b.second, 0.01 * a.second) << click;
  }
}

// Without a timeline (a host that gives no transport) an Aligned Receiver plays Live, on its
// own audio delayed by its latency, and changes its gain smoothly at the switch.
TEST(Aligned, WithoutATimelineItFallsBackToLiveWithoutAClick) {
  ScopedRegistry reg("aligned_live");
  auto sender = MakeAligned(reg.Name(), Sender, 512, false);
  auto receiver = MakeAligned(reg.Name(), Receiver, 512, false);
  sender->SetInstanceName("Clicks");
  receiver->SetPersistedPeerName("Clicks");
  const Material m = MakeMaterial(48000, EveryClick(48000, 2400));
  Track s(*sender, m.sender, 512);
  std::vector<double> in(1024, 0.25), out(1024);
  double previous = 0.25;
  double largestStep = 0.0;
  for (int block = 0; block < 90; ++block) {
    const bool playing = block < 30 || block >= 60;
    const int64_t pos = block * 512;
    if (playing) {
      s.Block(pos, 512, nullptr, 0);
    } else {
      sender->SetTransport({false, 0});
      double* si[2] = {const_cast<double*>(m.sender.data()) + pos,
                       const_cast<double*>(m.sender.data()) + pos};
      std::vector<double> so(1024);
      double* sout[2] = {so.data(), so.data() + 512};
      sender->ProcessBlock(si, sout, 512);
    }
    receiver->SetTransport({playing, pos});
    double* ri[2] = {in.data(), in.data() + 512};
    double* ro[2] = {out.data(), out.data() + 512};
    receiver->ProcessBlock(ri, ro, 512);
    for (int i = 0; i < 512; ++i) {
      if (block * 512 + i < receiver->GetLatency()) continue;  // the delay line starts silent
      largestStep = std::max(largestStep, std::fabs(out[static_cast<size_t>(i)] - previous));
      previous = out[static_cast<size_t>(i)];
    }
  }
  EXPECT_GT(receiver->AlignedFallbacks(), 25u);
  EXPECT_GT(receiver->AlignedBlocks(), 25u);
  // The gain rises with a 2 ms time constant at most: about 0.25 * 4 / 96 per frame.
  EXPECT_LT(largestStep, 0.02);
}

// Frames take the newest point complete by their position; before the roll, and before the
// Sender's stamped run, they take no groove.
TEST(Aligned, StrengthsFollowTheTimeline) {
  float points[16];
  for (int i = 0; i < 16; ++i) points[i] = static_cast<float>(i);
  EnvelopeStamp stamp;
  stamp.valid = true;
  stamp.next = 10;  // point number 16 (the write count) will be timeline point 10
  stamp.run = 6;    // numbers 10..15 are timeline points 4..9
  float out[48];
  AlignedGroove::FillStrengths(48, 48, 0, 48000, stamp, 15, 16, points, 16, out);
  // Position 48..59 is timeline point 4, so it takes point 3: before the run, no groove.
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[11], 0.0f);
  // 60..71 takes point 4 = number 10; 84..95 takes point 6 = number 12.
  EXPECT_EQ(out[12], 10.0f);
  EXPECT_EQ(out[23], 10.0f);
  EXPECT_EQ(out[36], 12.0f);
  // Before the roll at 72 nothing.
  AlignedGroove::FillStrengths(48, 48, 72, 48000, stamp, 15, 16, points, 16, out);
  EXPECT_EQ(out[23], 0.0f);
  EXPECT_EQ(out[24], 11.0f);
  int64_t newest = 0;
  ASSERT_TRUE(AlignedGroove::NewestNeeded(48, 48, 0, 48000, newest));
  EXPECT_EQ(newest, 6);
  EXPECT_FALSE(AlignedGroove::NewestNeeded(48, 48, 96, 48000, newest));
  // 44.1 kHz: point k starts at ceil(k * 44100 / 4000).
  EXPECT_EQ(TimelinePoint(11, 44100), 0);
  EXPECT_EQ(TimelinePoint(12, 44100), 1);
  EXPECT_EQ(PointStart(3, 44100), 34);
}

}  // namespace
}  // namespace pulsetide::test
