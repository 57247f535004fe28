// Milliseconds per editor frame with each Windows back end, under Wine or on Windows:
//   editordrawwin_bench [frames]
// For each back end: making a painter (canvas, font, logo), the first full frame (the image made
// and every item drawn), full frames at alternating sizes (a window being resized), and frames
// of a moving scope (the scope box repainted), in wall-clock time and in the process's CPU time.
// A back end that cannot be made is reported so.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "Canvas.h"
#include "EditorPainter.h"
#include "ReferenceStates.h"
#include "WinImage.h"

namespace {

using pulsetide::EditorFrameState;
using pulsetide::EditorPainter;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// CPU time of the whole process (every thread, the rasteriser's too) in milliseconds.
double CpuMs() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
  const auto ticks = [](const FILETIME& t) {
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 10000.0;
}

void Measure(const char* name,
             const std::function<std::unique_ptr<pulsetide::draw::Canvas>()>& make, int frames) {
  auto start = Clock::now();
  std::unique_ptr<pulsetide::draw::Canvas> canvas = make();
  if (canvas == nullptr) {
    std::printf("%-9s not available here\n", name);
    return;
  }
  EditorPainter painter(true, std::move(canvas));
  const double create = Ms(start);
  EditorFrameState state = pulsetide::test::ReferenceCases()[2].state;  // a busy frame
  start = Clock::now();
  painter.Paint(state);
  const double first = Ms(start);
  start = Clock::now();
  double cpu = CpuMs();
  for (int i = 0; i < frames; ++i) {
    state.height = 320 + (i % 2);
    painter.Paint(state);
  }
  const double full = Ms(start) / frames;
  const double fullCpu = (CpuMs() - cpu) / frames;
  state.height = 320;
  painter.Paint(state);
  const std::vector<float> a = pulsetide::test::GrooveScope(6, 0.6f);
  const std::vector<float> b = pulsetide::test::GrooveScope(5, 0.5f);
  start = Clock::now();
  cpu = CpuMs();
  for (int i = 0; i < frames; ++i) {
    state.scope = i % 2 == 0 ? b : a;
    painter.Paint(state);
  }
  const double scope = Ms(start) / frames;
  const double scopeCpu = (CpuMs() - cpu) / frames;
  std::printf(
      "%-9s painter %.1f ms, first frame %.1f ms; full frame %.2f ms (CPU %.2f ms), scope frame "
      "%.2f ms (CPU %.2f ms)\n",
      name, create, first, full, fullCpu, scope, scopeCpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  pulsetide::draw::ComScope com;
  std::printf("720x320 frames, %d of each kind\n", frames);
  Measure("gdiplus", pulsetide::draw::CreateGdiplusCanvas, frames);
  Measure("direct2d", pulsetide::draw::CreateDirect2DCanvas, frames);
  return 0;
}
