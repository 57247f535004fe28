#pragma once
// The editor: one object per open editor. Open starts the editor's own thread (the UI thread),
// which creates the child window in the host's window, paints frames on a steady schedule of
// about 60 per second and shows only what changed; Close stops it and returns once the thread has
// released its drawing context, destroyed its window and closed its display connection.
//
// Threads: Open and Close on the host's main thread; everything else on the UI thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EditorPainter.h"
#include "PulsetideSHM.h"

namespace pulsetide {

class Pulsetide;

namespace platform {
class EditorWindow;
}

// The frame schedule.
inline constexpr double kFramePeriodMs = 16.666;
inline constexpr double kCatchUpLimitMs = 83.33;
// How long Open waits for the window to exist.
inline constexpr int kOpenTimeoutMs = 2000;

class PulsetideUI {
 public:
  PulsetideUI();
  ~PulsetideUI();  // Close()
  PulsetideUI(const PulsetideUI&) = delete;
  PulsetideUI& operator=(const PulsetideUI&) = delete;

  // [host] Starts the UI thread and returns once its child window of parent (an X11 window id)
  // exists, is mapped and is known to the X server; false when that failed or took longer than
  // kOpenTimeoutMs, with the thread ended. width by height is the window's size until the
  // parent's size is known.
  bool Open(void* parent, int width, int height, Pulsetide* plug);
  // [host] Stops and joins the UI thread. Safe to call again.
  void Close();

  // [any] Observers for tests and measurements.
  bool Running() const { return mRunning.load(); }
  uint64_t FramesPresented() const { return mFramesPresented.load(); }
  uint64_t FrameSteps() const { return mFrameSteps.load(); }
  bool UsesOpenGL() const { return mUsesOpenGL.load(); }

 private:
  enum class Start { kStarting, kReady, kFailed };

  void UIThreadFunc(uintptr_t parent, int width, int height);
  void SignalStart(Start state);
  // One frame: events, refresh, paint, present.
  void FrameStep();
  // Waits until due (a steady-clock time in ns), a stop request or a window event, which it
  // handles.
  void WaitUntil(int64_t due);
  void HandleWindowEvents();
  // Keeps the peer list, the followed peer and the scope current, with a single registry try.
  void RefreshPeerList();
  void FillFrameState();

  Pulsetide* mPlug = nullptr;
  std::unique_ptr<platform::EditorWindow> mWindow;
  std::unique_ptr<EditorPainter> mPainter;
  std::atomic<bool> mRunning{false};
  std::thread mThread;
  int mWakeFd = -1;  // written by Close to wake the UI thread

  std::mutex mStartMutex;
  std::condition_variable mStartCv;
  Start mStart = Start::kStarting;

  // UI thread only.
  int mWidth = kDesignWidth;
  int mHeight = kDesignHeight;
  float mScale = 1.0f;
  float mOffsetX = 0.0f;
  float mOffsetY = 0.0f;
  bool mDrawing = false;    // false once the window is gone
  bool mPresentAll = true;  // the next frame shows every pixel (first frame, expose)
  std::vector<PTInstanceInfo> mPeers;
  uint64_t mSelectedPeer = 0;
  int mRefreshCount = 0;
  int mActive = -1;
  int mHover = -1;
  bool mEditing = false;
  std::string mEditBuffer;
  double mLastNameClick = -1.0;
  std::vector<float> mScope;
  PulsetideSHM::UISnapshot mSnapshot;
  EditorFrameState mFrame;

  std::atomic<uint64_t> mFramesPresented{0};
  std::atomic<uint64_t> mFrameSteps{0};
  std::atomic<bool> mUsesOpenGL{false};
};

}  // namespace pulsetide
