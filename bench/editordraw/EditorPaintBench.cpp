// Cost of one editor frame on the painter, at 720 by 320 and at 2160 by 960:
//   full     the whole frame painted (the window's size changes every frame): the reference;
//   scope    a Sender playing: the envelope moves by 1/60 s of points each frame;
//   tooltip  the pointer crosses from one region to another each frame;
//   idle     nothing changed.
// After the run a summary prints the CPU time per frame of each case, its ratio to the full
// frame of the same size, and what it costs a core at 60 frames per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "EditorLayout.h"
#include "EditorPainter.h"

namespace pulsetide::bench {
namespace {

constexpr int kFramesPerSecond = 60;
constexpr int kPointsPerFrame = 4000 / kFramesPerSecond;

// Two seconds of a groove: decaying transients on eighth notes at 120 beats per minute.
std::vector<float> Groove() {
  std::vector<float> g(8000);
  for (size_t i = 0; i < g.size(); ++i) {
    const size_t phase = i % 1000;
    const float accent = (i / 1000) % 2 == 0 ? 1.0f : 0.6f;
    g[i] = 0.7f * accent * std::exp(-static_cast<float>(phase) / 220.0f);
  }
  return g;
}

EditorFrameState BaseState(int w, int h) {
  EditorFrameState s;
  s.width = w;
  s.height = h;
  s.instanceName = "Drums";
  s.scope.assign(kScopePoints, 0.0f);
  return s;
}

void BM_Full(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  EditorPainter painter;
  EditorFrameState s = BaseState(w, h);
  bool odd = false;
  for (auto _ : state) {
    s.width = w + (odd ? 1 : 0);
    odd = !odd;
    benchmark::DoNotOptimize(painter.Paint(s));
  }
}

void BM_Scope(benchmark::State& state) {
  const std::vector<float> groove = Groove();
  EditorPainter painter;
  EditorFrameState s =
      BaseState(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  painter.Paint(s);
  size_t start = 0;
  for (auto _ : state) {
    start = (start + kPointsPerFrame) % groove.size();
    for (size_t i = 0; i < s.scope.size(); ++i) s.scope[i] = groove[(start + i) % groove.size()];
    benchmark::DoNotOptimize(painter.Paint(s));
  }
}

void BM_Tooltip(benchmark::State& state) {
  EditorPainter painter;
  EditorFrameState s =
      BaseState(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  painter.Paint(s);
  for (auto _ : state) {
    s.hover = s.hover == kHitAttack ? kHitRelease : kHitAttack;
    benchmark::DoNotOptimize(painter.Paint(s));
  }
}

void BM_Idle(benchmark::State& state) {
  EditorPainter painter;
  EditorFrameState s =
      BaseState(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  painter.Paint(s);
  for (auto _ : state) benchmark::DoNotOptimize(painter.Paint(s));
}

#define PT_SIZES Args({720, 320})->Args({2160, 960})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Full)->PT_SIZES;
BENCHMARK(BM_Scope)->PT_SIZES;
BENCHMARK(BM_Tooltip)->PT_SIZES;
BENCHMARK(BM_Idle)->PT_SIZES;
#undef PT_SIZES

// Keeps the CPU time per iteration of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        mSeconds[run.benchmark_name()] =
            run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Summary() const {
    std::printf("\n%-10s %-10s %12s %10s %14s\n", "case", "size", "us/frame", "vs full",
                "core at 60 fps");
    for (const char* size : {"720/320", "2160/960"}) {
      const auto full = mSeconds.find(std::string("BM_Full/") + size);
      for (const char* name : {"Full", "Scope", "Tooltip", "Idle"}) {
        const auto it = mSeconds.find(std::string("BM_") + name + "/" + size);
        if (it == mSeconds.end() || full == mSeconds.end()) continue;
        std::printf("%-10s %-10s %12.2f %10.3f %13.3f%%\n", name, size, it->second * 1e6,
                    it->second / full->second, it->second * kFramesPerSecond * 100.0);
      }
    }
  }

 private:
  std::map<std::string, double> mSeconds;
};

}  // namespace
}  // namespace pulsetide::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pulsetide::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
