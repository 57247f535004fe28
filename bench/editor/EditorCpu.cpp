// Measures what an open editor costs: the CPU time of this process per second of wall time with
// one editor open at a given size, idle and with a Sender's scope moving (audio processed in
// real time on a thread of its own), each next to the same run without an editor; and the time
// Close takes. Run under an X server (measure-editor.sh starts one); the Windows build runs under
// Wine with one (measure-editor-windows.sh), with the host's windows owned by this program's main
// thread, which runs their messages while it waits.
//
// Usage: pulsetide-editor-cpu <width> <height> [seconds] [idle|scope]
// With "idle" or "scope", only that figure is measured (for a profiler).

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <X11/Xlib.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Pulsetide.h"

namespace {

using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
double CpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
  auto seconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) *
           1e-7;
  };
  return seconds(kernel) + seconds(user);
}

// The host's main thread waits by running its windows' messages.
void HostSleep(double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left) + 1, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

unsigned long ProcessNumber() {
  return GetCurrentProcessId();
}
#else
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void HostSleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

unsigned long ProcessNumber() {
  return static_cast<unsigned long>(getpid());
}
#endif

// Percent of one core used by the process while body runs for seconds.
template <class Body>
double CpuPercent(double seconds, Body body) {
  const double c0 = CpuSeconds();
  const auto t0 = Clock::now();
  body(seconds);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return 100.0 * (CpuSeconds() - c0) / wall;
}

// Real-time audio: 256-frame blocks at 48 kHz with a transient every 8 blocks.
class Audio {
 public:
  explicit Audio(pulsetide::Pulsetide& plug) : mPlug(plug) {}
  void Start() {
    mStop = false;
    mThread = std::thread([this] { Run(); });
  }
  void Stop() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
  }

 private:
  void Run() {
    constexpr int kFrames = 256;
    std::vector<double> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
    auto due = Clock::now();
    for (int block = 0; !mStop; ++block) {
      const double level = block % 8 == 0 ? 0.9 : 0.02;
      std::fill(inL.begin(), inL.end(), level);
      inR = inL;
      double* in[2] = {inL.data(), inR.data()};
      double* out[2] = {outL.data(), outR.data()};
      mPlug.ProcessBlock(in, out, kFrames);
      due += std::chrono::microseconds(kFrames * 1000000 / 48000);
      std::this_thread::sleep_until(due);
    }
  }
  pulsetide::Pulsetide& mPlug;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <width> <height> [seconds]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
#if defined(_WIN32)
  // A top-level window with the frame the editor goes into, as a host makes them.
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"PulsetideCpuHost";
  RegisterClassExW(&wc);
  HWND top = CreateWindowExW(0, wc.lpszClassName, L"host", WS_POPUP | WS_VISIBLE, 0, 0, width,
                             height, nullptr, nullptr, wc.hInstance, nullptr);
  HWND frame =
      CreateWindowExW(0, wc.lpszClassName, L"frame", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                      width, height, top, nullptr, wc.hInstance, nullptr);
  if (!frame) {
    std::fprintf(stderr, "no window (error %lu)\n", GetLastError());
    return 1;
  }
  void* handle = frame;
#else
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  const Window parent =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, 0, 0);
  XMapWindow(display, parent);
  XSync(display, False);
  void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(parent));
#endif

  const std::string registry = "pt_editor_cpu_" + std::to_string(ProcessNumber());
  iplug::InstanceInfo info;
  info.registryName = registry.c_str();
  auto plug = std::make_unique<pulsetide::Pulsetide>(info);
  plug->SetSampleRate(48000.0);
  plug->OnReset();
  plug->GetParam(pulsetide::kRole)->Set(pulsetide::Sender);
  plug->OnParamChange(pulsetide::kRole);
  plug->SetEditorSize(width, height);
  auto sleep = [](double s) { HostSleep(s); };
  Audio audio(*plug);

  // Warm up: the first opening loads OpenGL and the font.
  if (!plug->OpenWindow(handle)) {
    std::fprintf(stderr, "the editor did not open\n");
    return 1;
  }
  sleep(1.0);
  plug->CloseWindow();

  // Frames shown per second while body runs.
  double fps = 0.0;
  auto counted = [&](double s) {
    const uint64_t f0 = plug->EditorFramesPresented();
    sleep(s);
    fps = static_cast<double>(plug->EditorFramesPresented() - f0) / s;
  };

  // The process's CPU with an editor open (after half a second to settle), and its frame rate.
  auto WithEditor = [&] {
    plug->OpenWindow(handle);
    sleep(0.5);
    const double cpu = CpuPercent(seconds, counted);
    plug->CloseWindow();
    return cpu;
  };

  const std::string only = argc > 4 ? argv[4] : "";
  if (only == "idle" || only == "scope") {
    if (only == "scope") audio.Start();
    const double cpu = WithEditor();
    audio.Stop();
    std::printf("editor %dx%d, %s: %.2f%% of one core (%.1f frames/s shown)\n", width, height,
                only.c_str(), cpu, fps);
    return 0;
  }

  const double idleBase = CpuPercent(seconds, sleep);
  const double idleEditor = WithEditor();
  const double idleFps = fps;

  audio.Start();
  const double audioBase = CpuPercent(seconds, sleep);
  const double audioEditor = WithEditor();
  const double audioFps = fps;
  audio.Stop();

  // Close: from the call to its return, with the editor running (OpenGL loaded, first frames
  // shown) and drawing a moving scope.
  audio.Start();
  std::vector<double> closeMs;
  for (int i = 0; i < 10; ++i) {
    plug->OpenWindow(handle);
    sleep(1.0);
    const auto t0 = Clock::now();
    plug->CloseWindow();
    closeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  audio.Stop();
  std::sort(closeMs.begin(), closeMs.end());

  std::printf("editor %dx%d, %.0f s per figure, CPU of the process in %% of one core\n", width,
              height, seconds);
  std::printf(
      "  idle:          no editor %.2f  editor %.2f  -> editor %.2f  (%.1f frames/s shown)\n",
      idleBase, idleEditor, idleEditor - idleBase, idleFps);
  std::printf(
      "  scope moving:  no editor %.2f  editor %.2f  -> editor %.2f  (%.1f frames/s shown)\n",
      audioBase, audioEditor, audioEditor - audioBase, audioFps);
  std::printf("  close: median %.2f ms, max %.2f ms (10 closes)\n", closeMs[closeMs.size() / 2],
              closeMs.back());
  plug.reset();
#if defined(_WIN32)
  DestroyWindow(top);
#else
  XDestroyWindow(display, parent);
  XCloseDisplay(display);
#endif
  return 0;
}
