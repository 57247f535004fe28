#include "PulsetideUI.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

#include "EditorWindow.h"
#include "Pulsetide.h"

namespace pulsetide {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t Ns(double ms) {
  return static_cast<int64_t>(ms * 1e6);
}

}  // namespace

PulsetideUI::PulsetideUI() = default;

PulsetideUI::~PulsetideUI() {
  Close();
}

bool PulsetideUI::Open(void* parent, int width, int height, Pulsetide* plug) {
  if (mThread.joinable() || !parent || !plug) return false;
  if (!mHoldsErrorHandler) platform::AcquireErrorHandler();
  mHoldsErrorHandler = true;
  mPlug = plug;
  mWidth = width > 0 ? width : kDesignWidth;
  mHeight = height > 0 ? height : kDesignHeight;
  mWake = std::make_unique<platform::WaitSignal>();
  mStarted = std::make_unique<platform::WaitSignal>();
  mEnded = std::make_unique<platform::WaitSignal>();
  if (!mWake->Valid() || !mStarted->Valid() || !mEnded->Valid()) {
    Close();
    return false;
  }
  mStart.store(Start::kStarting);
  mClosing.store(false);
  mRunning.store(true);
  try {
    mThread = std::thread([this, id = reinterpret_cast<uintptr_t>(parent), w = mWidth,
                           h = mHeight] { UIThreadFunc(id, w, h); });
  } catch (const std::system_error&) {
    mRunning.store(false);
    LetGoOfErrorHandler();
    return false;
  }
  // Some hosts drop an editor whose window does not exist when they get control back.
  mStarted->WaitHandlingSent(kOpenTimeoutMs);
  if (mStart.load() != Start::kReady) {
    Close();
    return false;
  }
  return true;
}

void PulsetideUI::Close() {
  mClosing.store(true);  // registry waits of the UI thread give up
  const bool wasRunning = mRunning.exchange(false);
  if (!wasRunning && !mThread.joinable()) {
    LetGoOfErrorHandler();
    return;
  }
  if (mWake) mWake->Set();
  // The thread releases its context, window and connection before it ends: a window still
  // drawn into when the host destroys its parent would make the window system report an error
  // that the host may treat as fatal. The object stays until the thread has ended, however long
  // that takes; what its window sends this thread meanwhile is handled, so it cannot wait on
  // this thread forever.
  if (mThread.joinable()) {
    while (mEnded && !mEnded->WaitHandlingSent(kOpenTimeoutMs)) {
    }
    mThread.join();
  }
  mActive = -1;
  LetGoOfErrorHandler();  // the thread's connection is closed: none of its errors can come
}

void PulsetideUI::LetGoOfErrorHandler() {
  if (!mHoldsErrorHandler) return;
  mHoldsErrorHandler = false;
  platform::ReleaseErrorHandler();
}

void PulsetideUI::SignalStart(Start state) {
  mStart.store(state);
  mStarted->Set();
}

void PulsetideUI::UIThreadFunc(uintptr_t parent, int width, int height) {
  auto window = std::make_unique<platform::EditorWindow>();
  if (!window->Create(parent, width, height)) {
    mRunning.store(false);
    SignalStart(Start::kFailed);
    mEnded->Set();
    return;
  }
  mWindow = std::move(window);
  mWidth = mWindow->Width();
  mHeight = mWindow->Height();
  mUsesOpenGL.store(mWindow->UsesOpenGL());
  mDrawing = true;
  mPresentAll = true;
  SignalStart(Start::kReady);

  try {
    mPainter = std::make_unique<EditorPainter>(true);
  } catch (...) {
    mPainter.reset();  // the window stays, unpainted
  }

  int64_t due = NowNs();
  while (mRunning.load()) {
    const int64_t now = NowNs();
    if (now < due) {
      WaitUntil(due);
      continue;
    }
    FrameStep();
    // A late frame is caught up on, but never more than five periods' worth.
    if (NowNs() <= due + Ns(kCatchUpLimitMs))
      due += Ns(kFramePeriodMs);
    else
      due = NowNs();
  }

  // A drag or a rename that the close cut short: the host hears the gesture's end, and the
  // keyboard focus goes back.
  EndGesture();
  CancelEdit();
  mPainter.reset();
  mWindow->Destroy();
  mWindow.reset();
  mEnded->Set();
}

void PulsetideUI::WaitUntil(int64_t due) {
  // Sleeps on the window's events and the wake-up signal until the frame is due: window events
  // and a stop request end the wait at once, and an idle editor wakes once per frame.
  const int64_t left = due - NowNs();
  if (left <= 0 || !mWindow) return;
  const int n = mWindow->Wait(*mWake, left);
  if (n > 0) HandleWindowEvents();
  // The connection had nothing to read a moment ago: the frame step need not ask it again.
  // Whatever arrives meanwhile wakes the next wait at once.
  mConnectionPolled = n >= 0;
}

void PulsetideUI::HandleWindowEvents(bool readConnection) {
  if (!mWindow) return;
  platform::WindowEvents events;
  events.input = &mWindowInput;
  mWindow->ProcessEvents(events, readConnection);
  if (events.gone) mDrawing = false;  // the host destroyed its window: nothing more is drawn
  if (events.exposed) mPresentAll = true;
  if (events.resized) {
    mWidth = mWindow->Width();
    mHeight = mWindow->Height();
  }
}

void PulsetideUI::FrameStep() {
  mFrameSteps.fetch_add(1, std::memory_order_relaxed);
  HandleWindowEvents(!mConnectionPolled);
  mConnectionPolled = false;
  RunHostKeys();
  ReportPendingValue();
  if (!mDrawing) return;
  RefreshPeerList();
  if (!mPainter) return;
  FillFrameState();
  const PixelRect changed = mPainter->Paint(mFrame);
  const FrameGeometry geometry = mPainter->Geometry();
  mScale = geometry.scale;
  mOffsetX = geometry.offsetX;
  mOffsetY = geometry.offsetY;
  if (changed.Empty() && !mPresentAll) return;  // nothing to show: no upload, no swap
  if (!mRunning.load()) return;                 // closing: the frame is not shown
  mWindow->Present(mPainter->Pixels(), mPainter->Stride(), mPainter->Width(), mPainter->Height(),
                   changed.x, changed.y, changed.w, changed.h, mPresentAll);
  mPresentAll = false;
  mFramesPresented.fetch_add(1, std::memory_order_relaxed);
}

void PulsetideUI::FillFrameState() {
  EditorFrameState& f = mFrame;
  f.width = mWidth;
  f.height = mHeight;
  for (int i = 0; i < kNumParams; ++i) {
    const iplug::IParam* param = mPlug->GetParam(i);
    f.params[i] = param ? param->Value() : 0.0;
  }
  char name[SharedName::kSize];
  mPlug->GetInstanceName(name);
  f.instanceName.assign(name);
  mPlug->GetPersistedPeerName(name);
  f.persistedPeerName.assign(name);
  f.editing = mEditing;
  f.editBuffer = mEditBuffer;
  f.peers = mPeers;
  f.selectedPeer = mSelectedPeer;
  f.registryFull = mPlug->Shm().RegistryFull();
  f.scope = mScope;
  f.active = mActive;
  f.hover = mHover;
}

}  // namespace pulsetide
