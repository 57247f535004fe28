// pulsetide_aligned_bench: what an Aligned Receiver costs per frame against a Live one, in the
// same run, at blocks of 64 and 512 frames at 48000 Hz. In both, a peer publishes each block's
// envelope points with their timeline stamp (as a Sender does), and the Receiver processes the
// block with the transport playing; only the Timing differs. Prints the ratio of the medians.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Pulsetide.h"
#include "RegistryPlatform.h"

namespace pulsetide {
namespace {

constexpr double kRate = 48000.0;
constexpr char kPeerName[] = "Bench Sender";

std::string SegmentName() {
  return "pt_aligned_bench_" + std::to_string(platform::CurrentProcessId());
}

// Sets up a peer and a Receiver on the same segment, binding the Receiver to the peer by its
// persisted name. Role, Timing, block size and OnReset all come before the first timed block, so
// that setup stays outside the loop.
void BM_Receiver(benchmark::State& state, int timing, int frames) {
  const std::string segment = SegmentName();
  PulsetideSHM peer(segment.c_str());
  peer.Open();
  peer.SetDisplayName(kPeerName);
  iplug::InstanceInfo info;
  info.registryName = segment.c_str();
  auto p = std::make_unique<Pulsetide>(info);
  p->SetSampleRate(kRate);
  p->GetParam(kRole)->Set(Receiver);
  p->OnParamChange(kRole);
  p->GetParam(kTiming)->Set(timing);
  p->OnParamChange(kTiming);
  p->SetPersistedPeerName(kPeerName);
  p->SetBlockSize(frames);
  p->OnMaxBlockSizeChanged();
  p->OnReset();
  // Skips the case if either side failed to map the registry, instead of timing a Receiver with no
  // peer.
  if (!p->Shm().IsOpen() || !peer.IsOpen()) {
    state.SkipWithError("no registry");
    return;
  }
  std::vector<double> inL(static_cast<size_t>(frames)), inR(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    inL[static_cast<size_t>(i)] = 0.3 * std::sin(0.01 * i);
    inR[static_cast<size_t>(i)] = 0.3 * std::cos(0.013 * i);
  }
  std::vector<double> outL(inL.size()), outR(inR.size());
  double* in[2] = {inL.data(), inR.data()};
  double* out[2] = {outL.data(), outR.data()};
  // Phase gains 1/12 per frame and carries across blocks, so a block gets floor or ceil of
  // frames/12 points: 5 or 6 at 64 frames, 42 or 43 at 512. Two spare slots cover that.
  std::vector<float> points(static_cast<size_t>(frames / 12 + 2));
  int64_t pos = 0;
  // Running totals of published points: next is 64-bit, run is its 32-bit counterpart. Both go
  // into each block's stamp.
  int64_t next = 0;
  uint32_t run = 0;
  double phase = 0.0;
  for (auto _ : state) {
    // The peer's points of this block (one every 12 frames), stamped.
    int n = 0;
    for (int i = 0; i < frames; ++i) {
      phase += 1.0 / 12.0;
      if (phase >= 1.0) {
        phase -= 1.0;
        // The value cycles through seven levels (0 to 0.6) by the point's overall index, so
        // successive points differ.
        points[static_cast<size_t>(n)] = 0.1f * static_cast<float>((next + n) % 7);
        ++n;
      }
    }
    next += n;
    run += static_cast<uint32_t>(n);
    const EnvelopeStamp stamp{true, next, run};
    peer.PublishEnvelope(points.data(), n, 0.1f, 0.0f, 0.1f, &stamp);
    // The timeline position advances by exactly one block per iteration, so stamps and transport
    // stay contiguous.
    p->SetTransport({true, pos});
    p->ProcessBlock(in, out, frames);
    pos += frames;
    benchmark::DoNotOptimize(outL.data());
  }
  // Reports how many blocks the Receiver counted as aligned, so a case that never aligned shows up
  // next to its timing.
  state.counters["aligned"] = static_cast<double>(p->AlignedBlocks());
  state.SetItemsProcessed(state.iterations() * frames);
  // The plugin goes first, then the peer closes, then the per-process segment is removed.
  p.reset();
  peer.Close();
  platform::RemoveObject(segment.c_str());
}

std::map<std::string, double>& NsPerFrame() {
  static std::map<std::string, double> sMap;
  return sMap;
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      // Keeps the median aggregate when repetitions are asked for, otherwise the single iteration
      // run. Other aggregates and individual repetitions are ignored.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      // Keyed by name, e.g. "Live/64". The value is CPU ns per iteration (one block), because of
      // the nanosecond unit set at registration.
      NsPerFrame()[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
  }
};

}  // namespace
}  // namespace pulsetide

int main(int argc, char** argv) {
  using namespace pulsetide;
  for (int frames : {64, 512}) {
    for (int timing : {Live, Aligned}) {
      const std::string name =
          std::string(timing == Aligned ? "Aligned" : "Live") + "/" + std::to_string(frames);
      benchmark::RegisterBenchmark(name.c_str(), [timing, frames](benchmark::State& s) {
        BM_Receiver(s, timing, frames);
      })->Unit(benchmark::kNanosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int frames : {64, 512}) {
    const auto live = NsPerFrame().find("Live/" + std::to_string(frames));
    const auto aligned = NsPerFrame().find("Aligned/" + std::to_string(frames));
    // Skips a size whose pair is incomplete, for example filtered out. Live must be positive for
    // the ratio.
    if (live == NsPerFrame().end() || aligned == NsPerFrame().end() || live->second <= 0) continue;
    // Example: Live 3200 ns and Aligned 4000 ns at 64 frames print 50.00 and 62.50 ns/frame, ratio
    // 1.25.
    std::printf("Receiver at %d frames: Live %.2f ns/frame, Aligned %.2f ns/frame, ratio %.2f\n",
                frames, live->second / frames, aligned->second / frames,
                aligned->second / live->second);
  }
  benchmark::Shutdown();
  return 0;
}
