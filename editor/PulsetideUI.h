#pragma once
// The editor: one object per open editor. Open starts the editor's own thread (the UI thread),
// which creates the child window in the host's window, paints frames on a steady schedule of
// about 60 per second and shows only what changed; Close stops it and returns once the thread has
// released its drawing context, destroyed its window and closed its display connection.
//
// Threads: Open and Close on the host's main thread; everything else on the UI thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EditorFactory.h"
#include "EditorPainter.h"
#include "PulsetideSHM.h"
#include "WindowInput.h"

namespace pulsetide {

class Pulsetide;

namespace platform {
class EditorWindow;
class WaitSignal;
}  // namespace platform

// The factory that opens PulsetideUI editors for the plug-in layer (EditorRegistration.cpp
// registers it).
extern const iplug::EditorFactory kPulsetideEditorFactory;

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

  // [host] Starts the UI thread and returns once its child window of parent (a native window:
  // an X11 window id, an HWND) exists, is shown and is known to the window system; false when
  // that failed or took longer than kOpenTimeoutMs, with the thread ended. width by height is the
  // window's size until the parent's size is known. While it waits, what the UI thread's window
  // sends to this thread's windows is handled.
  bool Open(void* parent, int width, int height, Pulsetide* plug);
  // [host] Stops the UI thread and returns once it has ended, handling meanwhile what its window
  // sends to this thread's windows (destroying a child window that holds the keyboard focus
  // sends the host's window focus messages). Safe to call again.
  void Close();

  // ---- Input (PulsetideUIInput.cpp) ----
  // [ui] Window pixels to design units, with the scale and offsets of the last frame.
  void mouseToDesign(float px, float py, float& x, float& y) const;
  // [ui] The region at a design position.
  int HitTest(float x, float y) const;
  // [ui] A left-button press at window pixel (px, py), screen pixel (rootX, rootY): records the
  // drag start, then HandleClick at the design position.
  void HandlePress(float px, float py, float rootX, float rootY);
  // [ui] Pointer motion at window pixel (px, py), screen pixel (rootX, rootY).
  void HandleMotion(float px, float py, float rootX, float rootY);
  // [ui] The pointer left the window.
  void HandleLeave() { mHover = -1; }
  void HandleClick(float x, float y);
  void HandleDrag(float x, float y);
  void HandleRelease();
  void HandleResizeDrag(float xRoot, float yRoot);
  // [ui] Backspace 8, Enter 13 or 10, Escape 27; a press while renaming.
  void HandleKey(unsigned int key, bool pressed);
  // [ui] UTF-8 text typed while renaming.
  void HandleText(const char* text);
  void CommitEdit();
  void CancelEdit();
  // [ui] Once per frame: the peer list, the followed peer and the scope, with a single registry
  // try; every 60th counted refresh sweeps stale members.
  void RefreshPeerList();
  // [ui] Passes the held parameter's latest value to the host; once per frame while dragging.
  void ReportPendingValue();
  // [host] A key the host passes on (VST3 onKeyDown/onKeyUp): taken, and handed to the UI
  // thread, only while renaming.
  bool OfferHostKey(uint32_t character, int virtualKey, bool down);
  // [ui] Runs the keys the host passed on; once per frame.
  void RunHostKeys();

  // ---- Seams for tests that drive the input without a window or a thread ----
  // Seconds of a steady clock; the double-click test gives its own.
  using Clock = double (*)();
  void SetClock(Clock clock) { mClock = clock ? clock : &SteadySeconds; }
  static double SteadySeconds();
  // Binds the plug-in as Open does, without a thread or a window: the caller then plays the UI
  // thread.
  void AttachWithoutWindow(Pulsetide* plug) { mPlug = plug; }
  bool Editing() const { return mEditing; }
  const std::string& EditBuffer() const { return mEditBuffer; }
  int Active() const { return mActive; }
  int Hover() const { return mHover; }
  uint64_t SelectedPeer() const { return mSelectedPeer; }
  const std::vector<PTInstanceInfo>& Peers() const { return mPeers; }
  int RefreshCount() const { return mRefreshCount; }
  // A gesture is open, or its end still to be posted.
  bool GestureUnfinished() const { return mGestureParam >= 0 || mEndPending >= 0; }

  // [any] Observers for tests and measurements.
  bool Running() const { return mRunning.load(); }
  uint64_t FramesPresented() const { return mFramesPresented.load(); }
  uint64_t FrameSteps() const { return mFrameSteps.load(); }
  bool UsesOpenGL() const { return mUsesOpenGL.load(); }

 private:
  enum class Start { kStarting, kReady, kFailed };

  void UIThreadFunc(uintptr_t parent, int width, int height);
  void SignalStart(Start state);
  // [host] Gives back the X error handler this editor holds, if it holds it.
  void LetGoOfErrorHandler();
  // One frame: events, refresh, paint, present.
  void FrameStep();
  // Waits until due (a steady-clock time in ns), a stop request or a window event, which it
  // handles.
  void WaitUntil(int64_t due);
  void HandleWindowEvents(bool readConnection = true);
  void FillFrameState();

  Pulsetide* mPlug = nullptr;
  std::unique_ptr<platform::EditorWindow> mWindow;
  std::unique_ptr<EditorPainter> mPainter;
  std::atomic<bool> mRunning{false};
  std::thread mThread;
  // Set by Close and by host keys to wake the UI thread from its wait between frames.
  std::unique_ptr<platform::WaitSignal> mWake;
  // Set by the UI thread once its window exists or could not be made (mStart tells which), and
  // once it has released everything and is about to end.
  std::unique_ptr<platform::WaitSignal> mStarted;
  std::unique_ptr<platform::WaitSignal> mEnded;
  bool mHoldsErrorHandler = false;  // [host] from Open until Close has joined the thread
  bool mConnectionPolled = false;   // [ui] the last wait saw nothing to read on the connection

  std::atomic<Start> mStart{Start::kStarting};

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

  // Input state (PulsetideUIInput.cpp), UI thread only unless marked.
  float mDragStartW = 0.0f;
  float mDragStartH = 0.0f;
  float mDragStartX = 0.0f;
  float mDragStartY = 0.0f;
  int mGestureParam = -1;           // the parameter whose gesture the host was told of
  int mEndPending = -1;             // a gesture whose end is still to be posted
  double mLastReportedValue = 0.0;  // the gesture's last value the host was told of
  bool mReportedAny = false;        // a value of this gesture was passed on
  bool mValueUnreported = false;    // a value of the gesture not yet passed on
  int mAskedWidth = 0;              // the last size asked of the host
  int mAskedHeight = 0;
  Clock mClock = &SteadySeconds;
  std::atomic<bool> mClosing{false};        // set by Close: registry waits give up
  std::atomic<bool> mEditingShared{false};  // mEditing, for the host's thread
  std::mutex mHostKeyMutex;                 // guards mHostKeys
  std::vector<uint32_t> mHostKeys;          // keys the host passed on, for the UI thread

  // The window's input, passed to the operations above.
  class WindowInput final : public platform::InputSink {
   public:
    explicit WindowInput(PulsetideUI& ui) : mUi(ui) {}
    void OnWindowInput(const platform::InputEvent& event) override;

   private:
    PulsetideUI& mUi;
  };
  WindowInput mWindowInput{*this};

  void SetParameterFromEditor(int index, double value);
  void BeginGesture(int index);
  void EndGesture();
  // Posts the end of a gesture that the full queue refused before; true when none is left.
  bool PostPendingEnd();
  void StartEditing();
  void StopEditing();
  void CyclePeer();
  void MarkStateChanged();

  std::atomic<uint64_t> mFramesPresented{0};
  std::atomic<uint64_t> mFrameSteps{0};
  std::atomic<bool> mUsesOpenGL{false};
};

}  // namespace pulsetide
