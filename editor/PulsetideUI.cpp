#include "PulsetideUI.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
  platform::InstallErrorHandler();
  mPlug = plug;
  mWidth = width > 0 ? width : kDesignWidth;
  mHeight = height > 0 ? height : kDesignHeight;
  mWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (mWakeFd < 0) return false;
  {
    std::lock_guard<std::mutex> lock(mStartMutex);
    mStart = Start::kStarting;
  }
  mClosing.store(false);
  mRunning.store(true);
  try {
    mThread = std::thread([this, id = reinterpret_cast<uintptr_t>(parent), w = mWidth,
                           h = mHeight] { UIThreadFunc(id, w, h); });
  } catch (const std::system_error&) {
    mRunning.store(false);
    close(mWakeFd);
    mWakeFd = -1;
    return false;
  }
  // Some hosts drop an editor whose window does not exist when they get control back.
  bool ready = false;
  {
    std::unique_lock<std::mutex> lock(mStartMutex);
    mStartCv.wait_for(lock, std::chrono::milliseconds(kOpenTimeoutMs),
                      [this] { return mStart != Start::kStarting; });
    ready = mStart == Start::kReady;
  }
  if (!ready) {
    Close();
    return false;
  }
  return true;
}

void PulsetideUI::Close() {
  mClosing.store(true);  // registry waits of the UI thread give up
  const bool wasRunning = mRunning.exchange(false);
  if (!wasRunning && !mThread.joinable()) return;
  if (mWakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(mWakeFd, &one, sizeof(one));
  }
  // The thread releases its context, window and connection before it ends: a window still
  // drawn into when the host destroys its parent would make the X server report an error that
  // the host may treat as fatal.
  if (mThread.joinable()) mThread.join();
  if (mWakeFd >= 0) {
    close(mWakeFd);
    mWakeFd = -1;
  }
  mActive = -1;
}

void PulsetideUI::SignalStart(Start state) {
  {
    std::lock_guard<std::mutex> lock(mStartMutex);
    mStart = state;
  }
  mStartCv.notify_all();
}

void PulsetideUI::UIThreadFunc(uintptr_t parent, int width, int height) {
  auto window = std::make_unique<platform::EditorWindow>();
  if (!window->Create(parent, width, height)) {
    mRunning.store(false);
    SignalStart(Start::kFailed);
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
}

void PulsetideUI::WaitUntil(int64_t due) {
  // Sleeps on the connection and the wake-up descriptor until the frame is due: window events
  // and a stop request end the wait at once, and an idle editor wakes once per frame.
  const int64_t left = due - NowNs();
  if (left <= 0) return;
  const timespec timeout{static_cast<time_t>(left / 1000000000),
                         static_cast<long>(left % 1000000000)};
  pollfd fds[2] = {{mWakeFd, POLLIN, 0}, {mWindow ? mWindow->EventFd() : -1, POLLIN, 0}};
  const int n = ppoll(fds, fds[1].fd >= 0 ? 2 : 1, &timeout, nullptr);
  if (n > 0 && (fds[1].revents & POLLIN)) HandleWindowEvents();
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
