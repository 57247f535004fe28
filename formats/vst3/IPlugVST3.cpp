/*
 * Adapts one plug-in object to the VST3 host interfaces. An IPlugVST3 instance carries several
 * interface records (component, audio processor, edit controller, unit info, context
 * requirements), each a vtable pointer plus a back pointer. The Vst3Thunks tables forward every
 * host call to the one instance, and all records share a single reference count. Process applies
 * the host's parameter changes and then runs the plug-in in parts no longer than the prepared
 * buffers, converting 32-bit samples to doubles unless the plug-in takes them directly. CreateView
 * makes a PlugView that keeps the instance alive. While attached, a main-thread timer drains the
 * editor's queued messages into the host's component handler. Latency changes from the plug-in
 * only set a flag, and TellLatency reports them later from a main-thread call.
 */
#include "IPlugVST3.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "Vst3Strings.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mutex>
#endif

namespace iplug {

namespace v3 = pulsetide::vst3;
using v3::int32;
using v3::tresult;
using v3::uint32;

namespace {

// Reads a whole chunk from the host's stream in blocks of this size.
constexpr int32 kReadBlock = 128;

// Loops because a stream may accept fewer bytes than asked. It stops with false on an error
// result, a zero or negative count, or a count larger than what was left, so `done` can never pass
// `size` and a stalled stream cannot loop forever. Example: for 300 bytes and a stream that takes
// 128 per call, the calls write 128, 128 and 44.
bool WriteAll(v3::IBStream* stream, const uint8_t* data, int32 size) {
  int32 done = 0;
  while (done < size) {
    int32 written = 0;
    const tresult r =
        stream->vtbl->write(stream, const_cast<uint8_t*>(data + done), size - done, &written);
    if (r != v3::kResultOk || written <= 0 || written > size - done) return false;
    done += written;
  }
  return true;
}

// Only the exact stereo arrangement matches; mono or any wider layout returns false.
bool IsStereo(v3::SpeakerArrangement arr) {
  return arr == v3::kArrStereo;
}

// How often the host's run loop calls the view back to pass on what the editor asked for.
constexpr v3::TimerInterval kMainThreadTimerMs = 20;

#if defined(_WIN32)
// Windows hosts offer no run loop. What the editor asks of the host reaches the thread that
// attached the view through a message-only window of ours on that thread: the editor's thread
// posts it a message for each batch it queues, and a timer catches what a full message queue
// refused.
class HostThreadWindow {
 public:
  using Callback = void (*)(void* context);

  // [main] On the thread that is to run callback.
  bool Create(Callback callback, void* context) {
    // A second Create while the window exists keeps the first callback and context.
    if (mWindow) return true;
    // The class registration is counted across instances; see AcquireClass.
    if (!AcquireClass()) return false;
    mCallback = callback;
    mContext = context;
    // HWND_MESSAGE makes a message-only window that is never shown. Its messages are dispatched on
    // the creating thread. `this` travels as the creation parameter so WindowProc can store it on
    // WM_NCCREATE.
    mWindow = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              ThisModule(), this);
    // Undoes the class count taken just above, so a failed creation leaves no registration behind.
    if (!mWindow) {
      ReleaseClass();
      return false;
    }
    // Timer id 1 runs the same callback every kMainThreadTimerMs. This covers batches whose wake
    // message could not be posted.
    SetTimer(mWindow, 1, kMainThreadTimerMs, nullptr);
    return true;
  }
  // [main] On the same thread; no callback runs afterwards.
  void Destroy() {
    // Repeat calls do nothing once the window is gone.
    if (!mWindow) return;
    KillTimer(mWindow, 1);
    DestroyWindow(mWindow);
    // Clearing the handle also makes Wake a no-op and makes WindowProc ignore any stray message
    // for the old handle.
    mWindow = nullptr;
    // Released only after DestroyWindow, because a class cannot be unregistered while windows of
    // it still exist.
    ReleaseClass();
  }
  // [any] One message at a time is enough: the callback runs everything queued.
  void Wake() {
    // The exchange collapses many wakes into one posted message: a Wake that finds the flag
    // already set posts nothing, since the callback runs everything queued. If posting fails (for
    // example, a full queue), the flag is cleared so a later Wake can try again, and the timer
    // drains meanwhile.
    if (mWindow && !mPosted.exchange(true)) {
      if (!PostMessageW(mWindow, kWakeMessage, 0, 0)) mPosted.store(false);
    }
  }
  // Matches the plain function-pointer form that SetMainThreadWaker takes; the context is the
  // HostThreadWindow itself.
  static void WakeThunk(void* context) { static_cast<HostThreadWindow*>(context)->Wake(); }

 private:
  static constexpr wchar_t kClassName[] = L"PulsetideHostThread";
  // WM_APP and above are free for private messages, so this cannot clash with system messages.
  static constexpr UINT kWakeMessage = WM_APP + 1;

  // Finds the module that contains this code (not the host's executable) from the address of this
  // function. UNCHANGED_REFCOUNT keeps the lookup from pinning the module; on failure the result
  // stays null.
  static HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
  }
  // Registered while windows of it exist, so that a module loaded again elsewhere never finds
  // its old window procedure under the name.
  static std::mutex& ClassMutex() {
    // A function-local static is constructed once, on first use, even with several threads.
    static std::mutex mutex;
    return mutex;
  }
  // The number of live windows of the class across all instances in this module, guarded by
  // ClassMutex.
  static inline int sClassUsers = 0;
  static bool AcquireClass() {
    std::lock_guard<std::mutex> lock(ClassMutex());
    // Only the first user registers. A registration that already exists under the name is accepted
    // rather than treated as a failure.
    if (sClassUsers == 0) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &WindowProc;
      wc.hInstance = ThisModule();
      wc.lpszClassName = kClassName;
      if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    }
    ++sClassUsers;
    return true;
  }
  static void ReleaseClass() {
    std::lock_guard<std::mutex> lock(ClassMutex());
    // The `> 0` test keeps the count from going below zero; the last user unregisters the class.
    if (sClassUsers > 0 && --sClassUsers == 0) UnregisterClassW(kClassName, ThisModule());
  }
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE arrives during CreateWindowExW. lpCreateParams is the `this` passed there,
    // stored in the window's user data for every later message.
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(create ? create->lpCreateParams : nullptr));
    }
    auto* self = reinterpret_cast<HostThreadWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // `mWindow == window` is still false while CreateWindowExW runs, and false again after
    // Destroy. Either way, messages outside that span go to DefWindowProcW and never reach the
    // callback.
    if (self && self->mWindow == window && (message == kWakeMessage || message == WM_TIMER)) {
      // The flag is cleared before the callback runs, so a Wake arriving during the callback posts
      // a fresh message and its batch is not left waiting.
      if (message == kWakeMessage) self->mPosted.store(false);
      self->mCallback(self->mContext);
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  HWND mWindow = nullptr;
  Callback mCallback = nullptr;
  void* mContext = nullptr;
  std::atomic<bool> mPosted{false};
};
#endif

// The editor view of one instance. It keeps the instance alive while it exists.
class PlugView {
 public:
  // All three interface records point back to this view. The AddRef keeps the IPlugVST3 alive for
  // as long as the view exists and is balanced in the destructor. The view's own count starts at
  // one, for the pointer CreateView hands to the host.
  explicit PlugView(IPlugVST3* plug) : mPlug(plug) {
    mView.vtbl = &kViewVtbl;
    mView.owner = this;
    mScale.vtbl = &kScaleVtbl;
    mScale.owner = this;
    mTimer.vtbl = &kTimerVtbl;
    mTimer.owner = this;
    mPlug->AddRef();
  }
  // Removed runs first, closing the editor and stopping the timer while the instance is certainly
  // alive. The Release after it may delete the instance.
  ~PlugView() {
    Removed();
    mPlug->Release();
  }
  PlugView(const PlugView&) = delete;
  PlugView& operator=(const PlugView&) = delete;

  // The first reference belongs to whoever receives this pointer.
  v3::IPlugView* Interface() { return &mView; }

 private:
  struct ViewIface : v3::IPlugView {
    PlugView* owner;
  };
  struct ScaleIface : v3::IPlugViewContentScaleSupport {
    PlugView* owner;
  };
  struct TimerIface : v3::ITimerHandler {
    PlugView* owner;
  };

  // Each record the host holds is one of the three members below, so casting back to the member
  // struct and reading `owner` recovers the view.
  static PlugView* Self(v3::IPlugView* s) { return static_cast<ViewIface*>(s)->owner; }
  static PlugView* Self(v3::IPlugViewContentScaleSupport* s) {
    return static_cast<ScaleIface*>(s)->owner;
  }
  static PlugView* Self(v3::ITimerHandler* s) { return static_cast<TimerIface*>(s)->owner; }

  // Any of the three records answers for all of them, with FUnknown mapped to the view record.
  // Each success adds one reference to the shared count.
  tresult QueryInterface(const char* iid, void** obj) {
    if (!obj) return v3::kInvalidArgument;
    if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIPlugViewIid)) {
      *obj = &mView;
    } else if (v3::UidEquals(iid, v3::kIPlugViewContentScaleSupportIid)) {
      *obj = &mScale;
    } else if (v3::UidEquals(iid, v3::kITimerHandlerIid)) {
      *obj = &mTimer;
    } else {
      *obj = nullptr;
      return v3::kNoInterface;
    }
    AddRef();
    return v3::kResultOk;
  }
  // Increments may be relaxed. The decrement uses acq_rel so the thread that deletes sees every
  // write made before other threads released.
  uint32 AddRef() { return mRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32 Release() {
    const uint32 left = mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // Deletion at zero runs the destructor, which closes the editor and releases the instance.
    if (left == 0) delete this;
    return left;
  }

  // Only the native platform type is accepted, and only in builds where PT_WITH_EDITOR is
  // non-zero.
  static bool PlatformSupported(v3::FIDString type) {
#if PT_WITH_EDITOR
    return type && std::strcmp(type, v3::kPlatformTypeNative) == 0;
#else
    (void)type;
    return false;
#endif
  }

  // The host's run loop, from the frame or else from the host context; null when neither has
  // one. The caller owns the reference.
  v3::IRunLoop* FindRunLoop() {
    // The frame is asked first, then the context the host gave Initialize. Either may be null: the
    // frame before setFrame, the context outside Initialize and Terminate. A successful
    // queryInterface returns an added reference.
    v3::FUnknown* sources[2] = {reinterpret_cast<v3::FUnknown*>(mFrame), mPlug->HostContext()};
    for (v3::FUnknown* source : sources) {
      if (!source) continue;
      void* loop = nullptr;
      if (source->vtbl->queryInterface(source, v3::kIRunLoopIid.bytes, &loop) == v3::kResultOk &&
          loop)
        return static_cast<v3::IRunLoop*>(loop);
    }
    return nullptr;
  }

  // The timer starts before the editor opens, so the editor already has a path to the host. The
  // resize handler is installed before OpenEditor, so size requests made while opening are passed
  // on. On failure, StopMainThreadTimer also removes the resize handler again.
  tresult Attached(void* parent, v3::FIDString type) {
    if (!parent || !PlatformSupported(type)) return v3::kResultFalse;
    // A second attach is refused until the host calls removed.
    if (mAttached) return v3::kResultFalse;
    if (!StartMainThreadTimer()) return v3::kResultFalse;
    mPlug->Plug().SetEditorResizeHandler(&PlugView::ResizeFromEditor, this);
    if (!mPlug->OpenEditor(parent)) {
      StopMainThreadTimer();
      return v3::kResultFalse;
    }
    mAttached = true;
    return v3::kResultOk;
  }
  // This also runs from the destructor, attached or not. With no editor open and no timer running
  // it changes nothing.
  tresult Removed() {
    if (mAttached) {
      mAttached = false;
      mPlug->CloseEditor();
    }
    StopMainThreadTimer();
    return v3::kResultOk;
  }
#if defined(_WIN32)
  // [main] What the editor asks of the host is passed on from a window of ours on the thread
  // that attaches the view.
  bool StartMainThreadTimer() {
    // The window is created on the calling thread, the one attaching the view, so the callback
    // runs there.
    if (!mHostThread.Create(&PlugView::OnHostThreadWindow, this)) return false;
    // The waker's context is the mHostThread member. StopMainThreadTimer clears the waker before
    // destroying that window, so the editor's thread stops posting to it first.
    mPlug->Plug().SetMainThreadWaker(&HostThreadWindow::WakeThunk, &mHostThread);
    mTimerRunning = true;
    return true;
  }
  // Wake messages and timer ticks both end in the same drain.
  static void OnHostThreadWindow(void* context) {
    static_cast<PlugView*>(context)->OnTimer();
  }
#else
  // [main] What the editor asks of the host is passed on from a timer of the host's run loop, on
  // the host's main thread; a host without a run loop gets no editor.
  bool StartMainThreadTimer() {
    // Without a run loop the attach fails and the host gets no editor. The reference from
    // FindRunLoop is kept in mRunLoop until StopMainThreadTimer, or released at once if
    // registration fails.
    v3::IRunLoop* loop = FindRunLoop();
    if (!loop) return false;
    // Registers the ITimerHandler record, so the host calls onTimer on that record every
    // kMainThreadTimerMs.
    if (loop->vtbl->registerTimer(loop, &mTimer, kMainThreadTimerMs) != v3::kResultOk) {
      loop->vtbl->release(loop);
      return false;
    }
    mRunLoop = loop;
    mTimerRunning = true;
    return true;
  }
#endif
  // Clearing mTimerRunning first makes repeat calls no-ops. The order is: stop the callbacks
  // (waker and window, or the run-loop timer), remove the resize handler, then drain once more
  // without resizes, so edits the closing editor queued still reach the host.
  void StopMainThreadTimer() {
    if (!mTimerRunning) return;
    mTimerRunning = false;
#if defined(_WIN32)
    mPlug->Plug().SetMainThreadWaker(nullptr, nullptr);
    mHostThread.Destroy();
#else
    // The run-loop reference taken in StartMainThreadTimer is released here, after unregistering.
    mRunLoop->vtbl->unregisterTimer(mRunLoop, &mTimer);
    mRunLoop->vtbl->release(mRunLoop);
    mRunLoop = nullptr;
#endif
    mPlug->Plug().SetEditorResizeHandler(nullptr, nullptr);
    // Size requests of the editor that is gone are not passed on to the host; its edits (a
    // gesture's end, a rename) are.
    mPlug->Plug().RunMainThreadMessages(&PlugView::EditorMessage, this, false);
  }
  // [main] From the host's run loop.
  void OnTimer() {
    // Ticks arriving before the editor finishes opening, or after it closed, leave the queue for a
    // later drain.
    if (mAttached) mPlug->Plug().RunMainThreadMessages(&PlugView::EditorMessage, this);
  }
  // A static adapter for RunMainThreadMessages. The context is the PlugView, and each message goes
  // to the instance's OnEditorMessage.
  static void EditorMessage(void* context, const MainThreadMessage& message) {
    static_cast<PlugView*>(context)->mPlug->OnEditorMessage(message);
  }
  // [main] Keys the host passes on: the editor takes them only while renaming.
  tresult OnKey(v3::char16 key, v3::int16 keyCode, bool down) {
    // kResultTrue only when a view is attached and the plug-in consumed the key; kResultFalse
    // leaves the key to the host.
    return mAttached && mPlug->Plug().OnHostKey(static_cast<uint32_t>(key), keyCode, down)
               ? v3::kResultTrue
               : v3::kResultFalse;
  }
  // [main] The editor asked for a new frame size.
  static bool ResizeFromEditor(void* context, int width, int height) {
    // Refused without a frame (setFrame not called, or called with null) or while detached. The
    // result is true only when the host's resizeView returns kResultOk.
    auto* self = static_cast<PlugView*>(context);
    if (!self || !self->mFrame || !self->mAttached) return false;
    // The rect starts at the origin, so right and bottom equal the requested width and height.
    v3::ViewRect rect{0, 0, width, height};
    return self->mFrame->vtbl->resizeView(self->mFrame, &self->mView, &rect) == v3::kResultOk;
  }
  tresult GetSize(v3::ViewRect* size) {
    if (!size) return v3::kInvalidArgument;
    int width = 0;
    int height = 0;
    // The plug-in fills the size its editor opens at. For example, 800 by 600 becomes the rect {0,
    // 0, 800, 600}.
    mPlug->Plug().GetEditorOpenSize(width, height);
    *size = v3::ViewRect{0, 0, width, height};
    return v3::kResultOk;
  }
  tresult OnSize(v3::ViewRect* size) {
    if (!size) return v3::kInvalidArgument;
    // Width and height are the differences of the edges. For example, left 10 and right 810 give a
    // width of 800.
    mPlug->Plug().OnParentWindowResize(size->right - size->left, size->bottom - size->top);
    return v3::kResultOk;
  }
  // The plug-in adjusts the proposed size in place; left and top stay, right and bottom move. For
  // example, if 1000 wide is constrained to 900 with left at 10, right becomes 910. The result is
  // always kResultTrue, because the rect now holds an accepted size.
  tresult CheckSizeConstraint(v3::ViewRect* rect) {
    if (!rect) return v3::kInvalidArgument;
    int width = rect->right - rect->left;
    int height = rect->bottom - rect->top;
    mPlug->Plug().ConstrainEditorResize(width, height);
    rect->right = rect->left + width;
    rect->bottom = rect->top + height;
    return v3::kResultTrue;
  }
  tresult SetContentScaleFactor(float factor) {
    // Rejects NaN, infinities, zero and negative factors before they reach the plug-in.
    if (!std::isfinite(factor) || factor <= 0.0f) return v3::kInvalidArgument;
    mPlug->Plug().SetScreenScale(factor);
    return v3::kResultTrue;
  }

  static const v3::IPlugViewVtbl kViewVtbl;
  static const v3::IPlugViewContentScaleSupportVtbl kScaleVtbl;
  static const v3::ITimerHandlerVtbl kTimerVtbl;

  ViewIface mView;
  ScaleIface mScale;
  TimerIface mTimer;
  v3::IRunLoop* mRunLoop = nullptr;  // while the timer is registered
  bool mTimerRunning = false;        // the main-thread timer (or window) is there
#if defined(_WIN32)
  HostThreadWindow mHostThread;
#endif
  // Starts at one for the pointer CreateView returns.
  std::atomic<uint32> mRefCount{1};
  // Kept alive by the AddRef in the constructor.
  IPlugVST3* mPlug;
  // True only between a successful Attached and the next Removed.
  bool mAttached = false;
  // Stored without taking a reference.
  v3::IPlugFrame* mFrame = nullptr;  // the host's frame; kept for host-side resizing
};

// Entries follow the IPlugView layout: platform check, attached, removed, wheel (not handled), key
// down and up (modifiers ignored), size queries, focus (ignored), setFrame, canResize (always
// true) and the size constraint.
const v3::IPlugViewVtbl PlugView::kViewVtbl = {
    [](v3::IPlugView* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::IPlugView* s) { return Self(s)->AddRef(); },
    [](v3::IPlugView* s) { return Self(s)->Release(); },
    [](v3::IPlugView*, v3::FIDString type) {
      // A plain check that needs no instance, so the record pointer is unused.
      return PlatformSupported(type) ? v3::kResultTrue : v3::kResultFalse;
    },
    [](v3::IPlugView* s, void* parent, v3::FIDString type) {
      return Self(s)->Attached(parent, type);
    },
    [](v3::IPlugView* s) { return Self(s)->Removed(); },
    [](v3::IPlugView*, float) { return v3::kResultFalse; },
    [](v3::IPlugView* s, v3::char16 key, v3::int16 keyCode, v3::int16) {
      return Self(s)->OnKey(key, keyCode, true);
    },
    [](v3::IPlugView* s, v3::char16 key, v3::int16 keyCode, v3::int16) {
      return Self(s)->OnKey(key, keyCode, false);
    },
    [](v3::IPlugView* s, v3::ViewRect* size) { return Self(s)->GetSize(size); },
    [](v3::IPlugView* s, v3::ViewRect* size) { return Self(s)->OnSize(size); },
    [](v3::IPlugView*, v3::TBool) { return v3::kResultOk; },
    [](v3::IPlugView* s, v3::IPlugFrame* frame) {
      // A null frame clears the stored pointer, after which ResizeFromEditor refuses every
      // request.
      Self(s)->mFrame = frame;
      return v3::kResultOk;
    },
    [](v3::IPlugView*) { return v3::kResultTrue; },
    [](v3::IPlugView* s, v3::ViewRect* rect) { return Self(s)->CheckSizeConstraint(rect); },
};

// The host's run loop calls the last entry on the main thread for the timer registered in
// StartMainThreadTimer.
const v3::ITimerHandlerVtbl PlugView::kTimerVtbl = {
    [](v3::ITimerHandler* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::ITimerHandler* s) { return Self(s)->AddRef(); },
    [](v3::ITimerHandler* s) { return Self(s)->Release(); },
    [](v3::ITimerHandler* s) { Self(s)->OnTimer(); },
};

// The host reports the display scale through this record; see SetContentScaleFactor.
const v3::IPlugViewContentScaleSupportVtbl PlugView::kScaleVtbl = {
    [](v3::IPlugViewContentScaleSupport* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::IPlugViewContentScaleSupport* s) { return Self(s)->AddRef(); },
    [](v3::IPlugViewContentScaleSupport* s) { return Self(s)->Release(); },
    [](v3::IPlugViewContentScaleSupport* s, float factor) {
      return Self(s)->SetContentScaleFactor(factor);
    },
};

}  // namespace

// The tables the host calls through. Each entry forwards to the instance behind the interface.
struct Vst3Thunks {
  // Each record is a member of IPlugVST3 whose `owner` points back to it. The static_cast goes
  // from the interface type to that member struct.
  static IPlugVST3* Self(v3::IComponent* s) {
    return static_cast<IPlugVST3::ComponentIface*>(s)->owner;
  }
  static IPlugVST3* Self(v3::IAudioProcessor* s) {
    return static_cast<IPlugVST3::ProcessorIface*>(s)->owner;
  }
  static IPlugVST3* Self(v3::IEditController* s) {
    return static_cast<IPlugVST3::ControllerIface*>(s)->owner;
  }
  static IPlugVST3* Self(v3::IUnitInfo* s) {
    return static_cast<IPlugVST3::UnitInfoIface*>(s)->owner;
  }
  static IPlugVST3* Self(v3::IProcessContextRequirements* s) {
    return static_cast<IPlugVST3::ContextIface*>(s)->owner;
  }

  // Each template is instantiated once per interface. Calls through any record reach the same
  // members, so all records share one reference count and one initialisation.
  template <class I>
  static tresult QueryInterface(I* s, const v3::TUID iid, void** obj) {
    return Self(s)->QueryInterface(iid, obj);
  }
  template <class I>
  static uint32 AddRef(I* s) {
    return Self(s)->AddRef();
  }
  template <class I>
  static uint32 Release(I* s) {
    return Self(s)->Release();
  }
  template <class I>
  static tresult Initialize(I* s, v3::FUnknown* context) {
    return Self(s)->Initialize(context);
  }
  template <class I>
  static tresult Terminate(I* s) {
    return Self(s)->Terminate();
  }

  static const v3::IComponentVtbl kComponent;
  static const v3::IAudioProcessorVtbl kProcessor;
  static const v3::IEditControllerVtbl kController;
  static const v3::IUnitInfoVtbl kUnitInfo;
  static const v3::IProcessContextRequirementsVtbl kContext;
};

using T = Vst3Thunks;

const v3::IComponentVtbl Vst3Thunks::kComponent = {
    &T::QueryInterface<v3::IComponent>,
    &T::AddRef<v3::IComponent>,
    &T::Release<v3::IComponent>,
    &T::Initialize<v3::IComponent>,
    &T::Terminate<v3::IComponent>,
    // There is no separate controller class: hosts find the controller on this object.
    [](v3::IComponent*, v3::TUID) { return v3::kResultFalse; },
    [](v3::IComponent*, v3::IoMode) { return v3::kResultOk; },
    [](v3::IComponent* s, v3::MediaType type, v3::BusDirection dir) {
      // Only audio buses exist; GetBusCount gives zero for any other media type.
      return T::Self(s)->GetBusCount(type, dir);
    },
    [](v3::IComponent* s, v3::MediaType type, v3::BusDirection dir, int32 index, v3::BusInfo* bus) {
      return T::Self(s)->GetBusInfo(type, dir, index, bus);
    },
    [](v3::IComponent*, v3::RoutingInfo*, v3::RoutingInfo*) { return v3::kNotImplemented; },
    [](v3::IComponent* s, v3::MediaType type, v3::BusDirection dir, int32 index, v3::TBool state) {
      // The host's TBool is turned into a bool by comparing with zero.
      return T::Self(s)->ActivateBus(type, dir, index, state != 0);
    },
    // Activation reaches no plug-in code.
    [](v3::IComponent*, v3::TBool) { return v3::kResultOk; },
    [](v3::IComponent* s, v3::IBStream* state) { return T::Self(s)->SetState(state); },
    [](v3::IComponent* s, v3::IBStream* state) { return T::Self(s)->GetState(state); },
};

// Entries follow the IAudioProcessor layout. The last one reports a tail of zero samples.
const v3::IAudioProcessorVtbl Vst3Thunks::kProcessor = {
    &T::QueryInterface<v3::IAudioProcessor>,
    &T::AddRef<v3::IAudioProcessor>,
    &T::Release<v3::IAudioProcessor>,
    [](v3::IAudioProcessor* s, v3::SpeakerArrangement* ins, int32 numIns,
       v3::SpeakerArrangement* outs,
       int32 numOuts) { return T::Self(s)->SetBusArrangements(ins, numIns, outs, numOuts); },
    [](v3::IAudioProcessor* s, v3::BusDirection dir, int32 index, v3::SpeakerArrangement* arr) {
      return T::Self(s)->GetBusArrangement(dir, index, arr);
    },
    [](v3::IAudioProcessor*, int32 size) {
      // Both sample sizes are offered; Process converts or passes samples through according to the
      // size of each call.
      return (size == v3::kSample32 || size == v3::kSample64) ? v3::kResultTrue : v3::kResultFalse;
    },
    [](v3::IAudioProcessor* s) { return T::Self(s)->LatencySamples(); },
    [](v3::IAudioProcessor* s, v3::ProcessSetup* setup) {
      return T::Self(s)->SetupProcessing(setup);
    },
    [](v3::IAudioProcessor* s, v3::TBool state) { return T::Self(s)->SetProcessing(state != 0); },
    [](v3::IAudioProcessor* s, v3::ProcessData* data) { return T::Self(s)->Process(data); },
    [](v3::IAudioProcessor*) -> uint32 { return 0; },
};

// The controller entries forward to the same instance as the component, so parameter values read
// here are the ones Process changes.
const v3::IEditControllerVtbl Vst3Thunks::kController = {
    &T::QueryInterface<v3::IEditController>,
    &T::AddRef<v3::IEditController>,
    &T::Release<v3::IEditController>,
    &T::Initialize<v3::IEditController>,
    &T::Terminate<v3::IEditController>,
    // All state travels through the component's state; the controller side has none.
    [](v3::IEditController*, v3::IBStream*) { return v3::kResultOk; },
    [](v3::IEditController*, v3::IBStream*) { return v3::kResultOk; },
    [](v3::IEditController*, v3::IBStream*) { return v3::kResultOk; },
    [](v3::IEditController* s) { return T::Self(s)->GetParameterCount(); },
    [](v3::IEditController* s, int32 index, v3::ParameterInfo* info) {
      return T::Self(s)->GetParameterInfo(index, info);
    },
    [](v3::IEditController* s, v3::ParamID id, v3::ParamValue value, v3::TChar* string) {
      return T::Self(s)->GetParamStringByValue(id, value, string);
    },
    [](v3::IEditController* s, v3::ParamID id, v3::TChar* string, v3::ParamValue* value) {
      return T::Self(s)->GetParamValueByString(id, string, value);
    },
    [](v3::IEditController* s, v3::ParamID id, v3::ParamValue value) {
      return T::Self(s)->NormalizedToPlain(id, value);
    },
    [](v3::IEditController* s, v3::ParamID id, v3::ParamValue value) {
      return T::Self(s)->PlainToNormalized(id, value);
    },
    [](v3::IEditController* s, v3::ParamID id) { return T::Self(s)->GetParamNormalized(id); },
    [](v3::IEditController* s, v3::ParamID id, v3::ParamValue value) {
      return T::Self(s)->SetParamNormalized(id, value);
    },
    [](v3::IEditController* s, v3::IComponentHandler* handler) {
      return T::Self(s)->SetComponentHandler(handler);
    },
    [](v3::IEditController* s, v3::FIDString name) { return T::Self(s)->CreateView(name); },
};

// One root unit, "Root", holding every parameter; no program lists.
const v3::IUnitInfoVtbl Vst3Thunks::kUnitInfo = {
    &T::QueryInterface<v3::IUnitInfo>,
    &T::AddRef<v3::IUnitInfo>,
    &T::Release<v3::IUnitInfo>,
    [](v3::IUnitInfo*) -> int32 { return 1; },
    [](v3::IUnitInfo*, int32 index, v3::UnitInfo* info) {
      // Only unit index 0 exists; any other index, or a null info, is refused.
      if (index != 0 || !info) return v3::kInvalidArgument;
      info->id = v3::kRootUnitId;
      info->parentUnitId = v3::kNoParentUnitId;
      // The name is written as UTF-16 into the 128-unit field.
      v3::Utf8ToUtf16(info->name, 128, "Root");
      info->programListId = v3::kNoProgramListId;
      return v3::kResultOk;
    },
    [](v3::IUnitInfo*) -> int32 { return 0; },
    [](v3::IUnitInfo*, int32, v3::ProgramListInfo*) { return v3::kInvalidArgument; },
    [](v3::IUnitInfo*, v3::ProgramListID, int32, v3::TChar*) { return v3::kInvalidArgument; },
    [](v3::IUnitInfo*, v3::ProgramListID, int32, v3::CString, v3::TChar*) {
      return v3::kInvalidArgument;
    },
    [](v3::IUnitInfo*, v3::ProgramListID, int32) { return v3::kResultFalse; },
    [](v3::IUnitInfo*, v3::ProgramListID, int32, v3::int16, v3::TChar*) {
      return v3::kResultFalse;
    },
    [](v3::IUnitInfo*) { return v3::kRootUnitId; },
    [](v3::IUnitInfo*, v3::UnitID id) {
      // Only the root unit can be selected.
      return id == v3::kRootUnitId ? v3::kResultTrue : v3::kResultFalse;
    },
    [](v3::IUnitInfo*, v3::MediaType, v3::BusDirection, int32, int32, v3::UnitID* unitId) {
      // Every bus, whatever its media type, direction or channel, belongs to the root unit.
      if (!unitId) return v3::kInvalidArgument;
      *unitId = v3::kRootUnitId;
      return v3::kResultTrue;
    },
    [](v3::IUnitInfo*, int32, int32, v3::IBStream*) { return v3::kResultFalse; },
};

// The plug-in reads nothing of the host's transport.
const v3::IProcessContextRequirementsVtbl Vst3Thunks::kContext = {
    &T::QueryInterface<v3::IProcessContextRequirements>,
    &T::AddRef<v3::IProcessContextRequirements>,
    &T::Release<v3::IProcessContextRequirements>,
    [](v3::IProcessContextRequirements*) -> uint32 { return 0; },
};

// ---------------------------------------------------------------------------------------------

IPlugVST3* IPlugVST3::Create(const InstanceInfo& info) noexcept {
  // Create is noexcept, so exceptions from MakePlug or allocation become a null result.
  try {
    std::unique_ptr<IPluginBase> plug = MakePlug(info);
    if (!plug) return nullptr;
    auto* wrapper = new (std::nothrow) IPlugVST3(std::move(plug));
    // Buffers are sized to the plug-in's current block size before any host call, so Process has
    // storage even before SetupProcessing. A wrapper whose buffers cannot be made is let go
    // through Release rather than returned.
    if (wrapper && !wrapper->ResizeBuffers(wrapper->mPlug->GetBlockSize())) {
      wrapper->Release();
      return nullptr;
    }
    return wrapper;
  } catch (...) {
    return nullptr;
  }
}

// Every record gets its table and a back pointer, which lets the Vst3Thunks entries find this
// instance.
IPlugVST3::IPlugVST3(std::unique_ptr<IPluginBase> plug) : mPlug(std::move(plug)) {
  mComponent.vtbl = &Vst3Thunks::kComponent;
  mComponent.owner = this;
  mProcessor.vtbl = &Vst3Thunks::kProcessor;
  mProcessor.owner = this;
  mController.vtbl = &Vst3Thunks::kController;
  mController.owner = this;
  mUnitInfo.vtbl = &Vst3Thunks::kUnitInfo;
  mUnitInfo.owner = this;
  mContext.vtbl = &Vst3Thunks::kContext;
  mContext.owner = this;
  // A new latency reaches the host from its main thread (restartComponent), at the next call
  // that comes there.
  mPlug->SetRestartRequester(
      [](void* self) {
        // This only sets a flag, which is cheap from whatever thread the plug-in asks on. The
        // restartComponent itself waits for TellLatency on a main-thread call.
        static_cast<IPlugVST3*>(self)->mLatencyRestart.store(true, std::memory_order_relaxed);
      },
      this);
}

// The exchange reads and clears the flag in one step, so one request produces at most one
// restartComponent. TellLatency is called from SetState, SetParamNormalized and OnEditorMessage.
void IPlugVST3::TellLatency() noexcept {
  if (!mLatencyRestart.exchange(false) || !mHandler) return;
  mHandler->vtbl->restartComponent(mHandler, v3::kLatencyChanged);
}

// Drops the references taken in SetComponentHandler and Initialize, and closes an editor window
// that is still open.
IPlugVST3::~IPlugVST3() {
  if (mHandler) mHandler->vtbl->release(mHandler);
  if (mHostContext) mHostContext->vtbl->release(mHostContext);
  if (mEditorOpen) mPlug->CloseWindow();
}

// The base-interface IID and IComponent both map to the component record. Every success adds a
// reference to the shared count.
tresult IPlugVST3::QueryInterface(const char* iid, void** obj) noexcept {
  if (!obj) return v3::kInvalidArgument;
  if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIPluginBaseIid) ||
      v3::UidEquals(iid, v3::kIComponentIid)) {
    *obj = static_cast<v3::IComponent*>(&mComponent);
  } else if (v3::UidEquals(iid, v3::kIAudioProcessorIid)) {
    *obj = static_cast<v3::IAudioProcessor*>(&mProcessor);
  } else if (v3::UidEquals(iid, v3::kIEditControllerIid)) {
    *obj = static_cast<v3::IEditController*>(&mController);
  } else if (v3::UidEquals(iid, v3::kIUnitInfoIid)) {
    *obj = static_cast<v3::IUnitInfo*>(&mUnitInfo);
  } else if (v3::UidEquals(iid, v3::kIProcessContextRequirementsIid)) {
    *obj = static_cast<v3::IProcessContextRequirements*>(&mContext);
  } else {
    *obj = nullptr;
    return v3::kNoInterface;
  }
  AddRef();
  return v3::kResultOk;
}

uint32 IPlugVST3::AddRef() noexcept {
  return mRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32 IPlugVST3::Release() noexcept {
  const uint32 left = mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// ---- IPluginBase ----

tresult IPlugVST3::Initialize(v3::FUnknown* context) noexcept {
  // The component and the controller share this object: a host that initialises both
  // interfaces reaches here twice, and the second call finds everything in place.
  if (mInitialized) return v3::kResultOk;
  // Buses are declared once per object: mBusesDeclared survives Terminate, so a second Initialize
  // keeps the bus table and any activation states.
  mInitialized = true;
  if (!mBusesDeclared) {
    DeclareBuses();
    mBusesDeclared = true;
  }
  if (context) {
    // Kept for the views: the host's run loop may be found here.
    context->vtbl->addRef(context);
    if (mHostContext) mHostContext->vtbl->release(mHostContext);
    mHostContext = context;
    void* app = nullptr;
    if (context->vtbl->queryInterface(context, v3::kIHostApplicationIid.bytes, &app) ==
            v3::kResultOk &&
        app) {
      auto* host = static_cast<v3::IHostApplication*>(app);
      // The host name arrives as UTF-16 of at most 128 units. Converted to UTF-8 into 256 bytes,
      // it is handed to the plug-in; a failing getName leaves the name unset.
      v3::String128 name = {};
      if (host->vtbl->getName(host, name) == v3::kResultOk) {
        char utf8[256];
        v3::Utf16ToUtf8(utf8, sizeof(utf8), name, 128);
        mPlug->SetHostName(utf8);
      }
      host->vtbl->release(host);
    }
  }
  // Runs on every first initialisation, including after a Terminate.
  mPlug->OnParamReset();
  return v3::kResultOk;
}

// Releases both host references and clears mInitialized, so the next Initialize runs in full
// again; the bus table stays as it is.
tresult IPlugVST3::Terminate() noexcept {
  if (mHostContext) {
    mHostContext->vtbl->release(mHostContext);
    mHostContext = nullptr;
  }
  if (mHandler) {
    mHandler->vtbl->release(mHandler);
    mHandler = nullptr;
  }
  mInitialized = false;
  return v3::kResultOk;
}

// ---- Buses ----

void IPlugVST3::DeclareBuses() {
  // The configuration with the most buses in each direction describes every bus the host may
  // connect; bus 0 of a direction is the main bus, the others are auxiliary (side chain).
  mNumInputs = 0;
  mNumOutputs = 0;
  // The widest input and widest output may come from different configurations. Strict `>` keeps
  // the earliest on ties. For example, configs with 1, 2 and 2 input buses give the second as
  // widestIn.
  const IOConfig* widestIn = nullptr;
  const IOConfig* widestOut = nullptr;
  for (int i = 0; i < mPlug->NIOConfigs(); ++i) {
    const IOConfig* c = mPlug->GetIOConfig(i);
    if (!widestIn || c->nInputBuses > widestIn->nInputBuses) widestIn = c;
    if (!widestOut || c->nOutputBuses > widestOut->nOutputBuses) widestOut = c;
  }
  // The count is clamped to 0..kMaxBuses, so a configuration claiming more buses cannot index past
  // the arrays. Bus 0 starts active; auxiliary buses stay inactive until the host activates them.
  auto fill = [](std::array<Bus, IOConfig::kMaxBuses>& buses, int& count, const IOConfig* cfg,
                 EBusDirection dir) {
    if (!cfg) return;
    const int n = dir == EBusDirection::kInput ? cfg->nInputBuses : cfg->nOutputBuses;
    const auto& channels = dir == EBusDirection::kInput ? cfg->inputChannels : cfg->outputChannels;
    count = std::clamp(n, 0, IOConfig::kMaxBuses);
    for (int b = 0; b < count; ++b) {
      Bus& bus = buses[static_cast<size_t>(b)];
      // The name depends on the bus index and the bus count of its direction, and is cut to the
      // size of the name field.
      IPluginBase::GetBusName(dir, b, count, bus.name, static_cast<int>(sizeof(bus.name)));
      bus.channels = channels[static_cast<size_t>(b)];
      bus.type = b == 0 ? v3::kMain : v3::kAux;
      bus.defaultActive = b == 0;
      bus.active.store(bus.defaultActive);
    }
  };
  // With no configurations both pointers stay null and `fill` returns at once, leaving zero buses
  // in each direction.
  fill(mInputs, mNumInputs, widestIn, EBusDirection::kInput);
  fill(mOutputs, mNumOutputs, widestOut, EBusDirection::kOutput);
}

const IPlugVST3::Bus* IPlugVST3::FindBus(v3::MediaType type, v3::BusDirection dir,
                                         int32 index) const {
  // Non-audio media and negative indices find nothing; indices at or above the declared count fail
  // below.
  if (type != v3::kAudio || index < 0) return nullptr;
  if (dir == v3::kInput && index < mNumInputs) return &mInputs[static_cast<size_t>(index)];
  if (dir == v3::kOutput && index < mNumOutputs) return &mOutputs[static_cast<size_t>(index)];
  return nullptr;
}

int32 IPlugVST3::GetBusCount(v3::MediaType type, v3::BusDirection dir) const noexcept {
  if (type != v3::kAudio) return 0;  // no event buses
  if (dir == v3::kInput) return mNumInputs;
  if (dir == v3::kOutput) return mNumOutputs;
  return 0;
}

tresult IPlugVST3::GetBusInfo(v3::MediaType type, v3::BusDirection dir, int32 index,
                              v3::BusInfo* info) const noexcept {
  const Bus* bus = FindBus(type, dir, index);
  // The info is zeroed first, so fields not set below reach the host as zero.
  if (!bus || !info) return v3::kInvalidArgument;
  std::memset(info, 0, sizeof(*info));
  info->mediaType = type;
  info->direction = dir;
  info->channelCount = bus->channels;
  v3::Utf8ToUtf16(info->name, 128, bus->name);
  info->busType = bus->type;
  // Only the main bus of each direction is flagged default-active.
  info->flags = bus->defaultActive ? v3::kDefaultActive : 0u;
  return v3::kResultOk;
}

tresult IPlugVST3::ActivateBus(v3::MediaType type, v3::BusDirection dir, int32 index,
                               bool state) noexcept {
  const Bus* bus = FindBus(type, dir, index);
  if (!bus) return v3::kInvalidArgument;
  // FindBus returns a const pointer; the atomic `active` field is the only thing changed.
  const_cast<Bus*>(bus)->active.store(state);
  return v3::kResultTrue;
}

tresult IPlugVST3::SetBusArrangements(const v3::SpeakerArrangement* inputs, int32 numIns,
                                      const v3::SpeakerArrangement* outputs,
                                      int32 numOuts) noexcept {
  // Every bus is stereo, and stays so: any other proposal is refused, and the host then asks
  // for our arrangement.
  if (numIns < 0 || numOuts < 0 || numIns > mNumInputs || numOuts > mNumOutputs)
    return v3::kResultFalse;
  // A non-zero count with a null array is refused before any element is read.
  if ((numIns > 0 && !inputs) || (numOuts > 0 && !outputs)) return v3::kInvalidArgument;
  for (int32 i = 0; i < numIns; ++i)
    if (!IsStereo(inputs[i])) return v3::kResultFalse;
  for (int32 i = 0; i < numOuts; ++i)
    if (!IsStereo(outputs[i])) return v3::kResultFalse;
  return v3::kResultTrue;
}

tresult IPlugVST3::GetBusArrangement(v3::BusDirection dir, int32 index,
                                     v3::SpeakerArrangement* arr) noexcept {
  const Bus* bus = FindBus(v3::kAudio, dir, index);
  if (!bus || !arr) return v3::kInvalidArgument;
  *arr = bus->channels == 2 ? v3::kArrStereo : (bus->channels == 1 ? v3::kArrMono : 0);
  return v3::kResultTrue;
}

// ---- State ----

tresult IPlugVST3::GetState(v3::IBStream* stream) noexcept {
  // The stream holds the plug-in's state, then a 4-byte bypass flag (1 or 0), then the plug-in's
  // extension data. SetState reads the same order.
  if (!stream) return v3::kInvalidArgument;
  IByteChunk chunk;
  if (!mPlug->SerializeState(chunk)) return v3::kResultFalse;
  const int32_t bypass = mBypass.load() ? 1 : 0;
  if (chunk.Put(&bypass) < 0 || !mPlug->SerializeStateExtension(chunk)) return v3::kResultFalse;
  // The chunk is assembled completely first, so nothing is written when serialisation fails.
  return WriteAll(stream, chunk.GetData(), chunk.Size()) ? v3::kResultOk : v3::kResultFalse;
}

tresult IPlugVST3::SetState(v3::IBStream* stream) noexcept {
  if (!stream) return v3::kInvalidArgument;
  IByteChunk chunk;
  // The whole stream is read before parsing, in 128-byte blocks, until a read fails or returns no
  // bytes. For example, a 300-byte state reads 128, 128 and 44, and the next read ends the loop. A
  // count above the block size also counts as the end.
  uint8_t block[kReadBlock];
  for (;;) {
    int32 got = 0;
    if (stream->vtbl->read(stream, block, kReadBlock, &got) != v3::kResultOk) break;
    if (got <= 0 || got > kReadBlock) break;
    // A chunk that cannot grow aborts the load before the plug-in sees partial data.
    if (chunk.PutBytes(block, got) < 0) return v3::kResultFalse;
  }
  // The result is the position just past the plug-in's own state. The bypass flag and the
  // extension data are found from there.
  const int end = mPlug->UnserializeState(chunk, 0);
  // The bypass flag follows the plug-in's state. The stream has been read to its end already,
  // so the flag is read from the same bytes, at the position the state reader reports; a
  // negative position (an incomplete state) finds no flag.
  int32_t bypass = 0;
  if (chunk.Get(&bypass, end) < 0) return v3::kResultFalse;
  // For example, with the state ending at 200, the flag occupies bytes 200 to 203 and the
  // extension starts at 204.
  mBypass.store(bypass != 0);
  // What older builds do not know follows the flag.
  mPlug->UnserializeStateExtension(chunk, end + static_cast<int>(sizeof(bypass)));
  // Runs after every part is read. The TellLatency that follows reports a latency the restored
  // state may have changed, on the host's main thread.
  mPlug->OnRestoreState();
  TellLatency();
  return v3::kResultOk;
}

// ---- Processing ----

bool IPlugVST3::ResizeBuffers(int frames) noexcept {
  // At least one frame, so a zero or negative size still gives valid channel pointers.
  frames = std::max(frames, 1);
  // The same capacity keeps the existing buffers and pointers.
  if (frames == mCapacity) return true;
  constexpr int kChannels = kMaxInputChannels + kMaxOutputChannels + 1;
  std::vector<double> storage;
  std::vector<float> storage32;
  // New storage is built in locals first; if allocation throws, the old buffers and pointers stay
  // in use unchanged.
  try {
    storage.assign(static_cast<size_t>(frames) * kChannels, 0.0);
    storage32.assign(static_cast<size_t>(frames) * (kMaxOutputChannels + 1), 0.0f);
  } catch (...) {
    return false;
  }
  mStorage.swap(storage);
  mStorage32.swap(storage32);
  // The float storage holds the output scratch channels, then one silent channel. With 512 frames
  // each channel is 512 consecutive floats, and the zeroes from `assign` make the last one
  // silence.
  float* p32 = mStorage32.data();
  for (float*& c : mOut32) {
    c = p32;
    p32 += frames;
  }
  mSilence32 = p32;
  mCapacity = frames;
  // The double storage holds input scratch, then output scratch, then one silent channel, each
  // `frames` long.
  double* p = mStorage.data();
  for (double*& c : mIn) {
    c = p;
    p += frames;
  }
  for (double*& c : mOut) {
    c = p;
    p += frames;
  }
  mSilence = p;
  return true;
}

tresult IPlugVST3::SetupProcessing(const v3::ProcessSetup* setup) noexcept {
  if (!setup) return v3::kInvalidArgument;
  // Only 32- and 64-bit samples are supported, as in the processor table's sample-size answer.
  if (setup->symbolicSampleSize != v3::kSample32 && setup->symbolicSampleSize != v3::kSample64)
    return v3::kResultFalse;
  if (!std::isfinite(setup->sampleRate) || setup->sampleRate <= 0.0) return v3::kInvalidArgument;
  // The plug-in sees parts of at most kMaxChunkFrames, whatever block size the host announces.
  const int maxFrames = std::min(
      setup->maxSamplesPerBlock > 0 ? setup->maxSamplesPerBlock : mCapacity, kMaxChunkFrames);
  // Buffers are resized before the plug-in learns the new size, and the plug-in is reset last,
  // after rate, mode and block size are in place.
  if (!ResizeBuffers(maxFrames)) return v3::kOutOfMemory;
  mPlug->SetSampleRate(setup->sampleRate);
  // Remembered for Process, which also honours a per-call offline mode.
  mSetupOffline = setup->processMode == v3::kOffline;
  mPlug->SetRenderingOffline(mSetupOffline);
  mPlug->SetBlockSize(maxFrames);
  mPlug->OnMaxBlockSizeChanged();
  mPlug->OnReset();
  return v3::kResultOk;
}

tresult IPlugVST3::SetProcessing(bool state) noexcept {
  // Stopping processing resets the plug-in; starting it changes nothing.
  if (!state) mPlug->OnReset();
  return v3::kResultOk;
}

uint32 IPlugVST3::LatencySamples() const noexcept {
  // A negative latency from the plug-in is reported as zero.
  return static_cast<uint32>(std::max(mPlug->GetLatency(), 0));
}

// Only the last point of each queue is used and its sample offset is ignored, so the value holds
// for the whole block. For example, points 0.2 at 0 and 0.8 at 256 give 0.8 from the first sample.
void IPlugVST3::ApplyParameterChanges(v3::IParameterChanges* changes) noexcept {
  if (!changes) return;
  const int32 count = changes->vtbl->getParameterCount(changes);
  for (int32 i = 0; i < count; ++i) {
    v3::IParamValueQueue* queue = changes->vtbl->getParameterData(changes, i);
    if (!queue) continue;
    const int32 points = queue->vtbl->getPointCount(queue);
    if (points <= 0) continue;
    int32 offset = 0;
    v3::ParamValue value = 0.0;
    // A queue whose last point cannot be read is skipped; the other queues still apply.
    if (queue->vtbl->getPoint(queue, points - 1, &offset, &value) != v3::kResultOk) continue;
    if (!std::isfinite(value)) continue;  // never store a value that is not a number
    const v3::ParamID id = queue->vtbl->getParameterId(queue);
    // The bypass parameter is stored as a flag: above 0.5 means bypassed.
    if (id == kBypassParamId) {
      mBypass.store(value > 0.5);
    } else if (IParam* p = MutableParamForId(id)) {
      p->SetNormalized(value);
      mPlug->OnParamChange(static_cast<int>(id));
    }
  }
}

namespace {

// Channel c of a bus, or null when the host does not provide it.
template <class S>
S* Channel(const v3::ProcessData& data, bool output, int bus, int c) {
  // Null when the host passes no bus list, the bus index is beyond the host's count, the channel
  // is beyond the bus's channels, or the bus lacks the buffer array of this sample size.
  const int32 n = output ? data.numOutputs : data.numInputs;
  const v3::AudioBusBuffers* buses = output ? data.outputs : data.inputs;
  if (!buses || bus >= n) return nullptr;
  const v3::AudioBusBuffers& b = buses[bus];
  if (c >= b.numChannels) return nullptr;
  if constexpr (std::is_same_v<S, float>) {
    return b.channelBuffers32 ? b.channelBuffers32[c] : nullptr;
  } else {
    return b.channelBuffers64 ? b.channelBuffers64[c] : nullptr;
  }
}

template <class S>
void CopyThroughT(const v3::ProcessData& data) {
  // Process only calls this with at least one output bus, so `outputs[0]` exists.
  const v3::AudioBusBuffers& out = data.outputs[0];
  for (int c = 0; c < out.numChannels; ++c) {
    S* dst = Channel<S>(data, true, 0, c);
    if (!dst) continue;
    const S* src = Channel<S>(data, false, 0, c);
    const size_t bytes = static_cast<size_t>(data.numSamples) * sizeof(S);
    // A missing input channel gives silence. memmove also handles overlapping buffers, and a host
    // that processes in place (same pointer) needs no copy.
    if (!src)
      std::memset(dst, 0, bytes);
    else if (src != dst)
      std::memmove(dst, src, bytes);
  }
}

// Whether the first n samples of a channel are all zero; stops at the first one that is not.
template <class S>
bool Silent(const S* samples, int n) {
  for (int i = 0; i < n; ++i) {
    // An exact comparison: -0.0 counts as silent, NaN does not.
    if (samples[i] != S(0)) return false;
  }
  return true;
}

}  // namespace

void IPlugVST3::MarkSilence(v3::ProcessData& data) noexcept {
  // One bit per channel of the main output whose samples are all zero, so that the host can
  // skip work downstream. Audible output stops the scan at its first sample.
  v3::AudioBusBuffers& out = data.outputs[0];
  // The host's sample size picks which buffer array is scanned.
  const bool is64 = data.symbolicSampleSize == v3::kSample64;
  uint64_t flags = 0;
  // Only the first 64 channels fit the bit field. A channel the host did not provide counts as not
  // silent. For example, a silent left and an audible right channel give flags 1.
  for (int c = 0; c < out.numChannels && c < 64; ++c) {
    const bool silent = is64 ? (Channel<double>(data, true, 0, c) != nullptr &&
                                Silent(Channel<double>(data, true, 0, c), data.numSamples))
                             : (Channel<float>(data, true, 0, c) != nullptr &&
                                Silent(Channel<float>(data, true, 0, c), data.numSamples));
    if (silent) flags |= uint64_t{1} << c;
  }
  out.silenceFlags = flags;
}

void IPlugVST3::CopyThrough(const v3::ProcessData& data) noexcept {
  // The sample size of the call picks the buffer type.
  if (data.symbolicSampleSize == v3::kSample64)
    CopyThroughT<double>(data);
  else
    CopyThroughT<float>(data);
}

void IPlugVST3::RunPlug(const v3::ProcessData& data, bool bypassed) noexcept {
  const bool is64 = data.symbolicSampleSize == v3::kSample64;
  const int total = data.numSamples;
  // The timeline position while the transport plays.
  IPluginBase::Transport transport;
  // Without a context, or while stopped, the default transport is passed on.
  if (const v3::ProcessContext* context = data.processContext;
      context && (context->state & v3::kPlaying)) {
    transport.playing = true;
    transport.samplePos = context->projectTimeSamples;
  }
  // Blocks longer than announced are cut into pieces that the prepared storage can hold.
  for (int start = 0; start < total; start += mCapacity) {
    const int len = std::min(mCapacity, total - start);
    IPluginBase::Transport part = transport;
    part.samplePos += start;
    mPlug->SetTransport(part);
    if (!is64) {
      // 32-bit samples straight to a plug-in that processes them itself.
      float* ins32[kMaxInputChannels];
      float* outs32[kMaxOutputChannels];
      // Input channel c comes from bus c / 2, channel c % 2: channels 0 and 1 from the main bus, 2
      // and 3 from the next bus. Missing ones read the silent channel.
      for (int c = 0; c < kMaxInputChannels; ++c) {
        float* src = Channel<float>(data, false, c / 2, c % 2);
        ins32[c] = src ? src + start : mSilence32;
      }
      for (int c = 0; c < kMaxOutputChannels; ++c) {
        float* dst = Channel<float>(data, true, 0, c);
        // An output the host did not provide goes to scratch, so the plug-in always gets a
        // writable pointer.
        outs32[c] = dst ? dst + start : mOut32[c];
      }
      // Bypass always takes the double path. A plug-in that returns false from ProcessBlock32 gets
      // the same part through the double path below.
      if (!bypassed && mPlug->ProcessBlock32(ins32, outs32, len)) continue;
    }
    double* ins[kMaxInputChannels];
    double* outs[kMaxOutputChannels];
    for (int c = 0; c < kMaxInputChannels; ++c) {
      const int bus = c / 2;
      const int ch = c % 2;
      if (is64) {
        double* src = Channel<double>(data, false, bus, ch);
        ins[c] = src ? src + start : mSilence;
      } else {
        const float* src = Channel<float>(data, false, bus, ch);
        if (src) {
          // 32-bit input is converted into the input scratch, which holds at most mCapacity
          // frames; `len` never exceeds that.
          for (int i = 0; i < len; ++i) mIn[c][i] = static_cast<double>(src[start + i]);
          ins[c] = mIn[c];
        } else {
          ins[c] = mSilence;
        }
      }
    }
    for (int c = 0; c < kMaxOutputChannels; ++c) {
      // In 32-bit calls every output goes to double scratch and is converted back afterwards.
      double* dst = is64 ? Channel<double>(data, true, 0, c) : nullptr;
      outs[c] = dst ? dst + start : mOut[c];
    }
    if (bypassed)
      mPlug->ProcessBypassed(ins, outs, len);
    else
      mPlug->ProcessBlock(ins, outs, len);
    if (!is64) {
      for (int c = 0; c < kMaxOutputChannels; ++c) {
        float* dst = Channel<float>(data, true, 0, c);
        if (!dst) continue;
        // Only channels the host provided receive converted samples; scratch-only outputs are
        // dropped.
        for (int i = 0; i < len; ++i) dst[start + i] = static_cast<float>(mOut[c][i]);
      }
    }
  }
}

tresult IPlugVST3::Process(v3::ProcessData* data) noexcept {
  // A null data or an unknown sample size is refused before anything is touched.
  if (!data) return v3::kInvalidArgument;
  if (data->symbolicSampleSize != v3::kSample32 && data->symbolicSampleSize != v3::kSample64)
    return v3::kInvalidArgument;
  // Some hosts say that they render offline only in the process calls of the render (ardour
  // keeps the real-time set-up for its export); a set-up for offline rendering holds in any case.
  mPlug->SetRenderingOffline(mSetupOffline || data->processMode == v3::kOffline);
  // Parameter changes first: hosts also call with no samples and no buffers just to flush them.
  ApplyParameterChanges(data->inputParameterChanges);
  // Returning here after the parameter changes makes a flush-only call apply values without
  // touching audio.
  if (data->numSamples <= 0 || data->numOutputs <= 0 || !data->outputs) return v3::kResultOk;
  // Cleared first; MarkSilence sets the flags again from the samples written below.
  data->outputs[0].silenceFlags = 0;
  // Not bypassed runs the plug-in. Bypassed with latency runs ProcessBypassed, keeping the timing.
  // Bypassed without latency copies the main input to the main output.
  if (!mBypass.load(std::memory_order_relaxed))
    RunPlug(*data);
  else if (mPlug->GetLatency() > 0)
    RunPlug(*data, true);  // bypassed, with the latency kept
  else
    CopyThrough(*data);
  MarkSilence(*data);
  return v3::kResultOk;
}

// ---- Parameters ----

const IParam* IPlugVST3::ParamForId(v3::ParamID id) const noexcept {
  // Parameter ids are plain indices 0..NParams-1. Any id at or above the count, including the
  // bypass id when it lies there, gives null.
  if (id >= static_cast<v3::ParamID>(mPlug->NParams())) return nullptr;
  return mPlug->GetParam(static_cast<int>(id));
}

IParam* IPlugVST3::MutableParamForId(v3::ParamID id) noexcept {
  if (id >= static_cast<v3::ParamID>(mPlug->NParams())) return nullptr;
  return mPlug->GetParam(static_cast<int>(id));
}

int32 IPlugVST3::GetParameterCount() const noexcept {
  // One more than the plug-in's parameters, for the bypass parameter listed last.
  return mPlug->NParams() + 1;
}

tresult IPlugVST3::GetParameterInfo(int32 index, v3::ParameterInfo* info) const noexcept {
  // Valid indices run from 0 to NParams inclusive; the last index describes bypass.
  if (!info || index < 0 || index > mPlug->NParams()) return v3::kInvalidArgument;
  std::memset(info, 0, sizeof(*info));
  info->unitId = v3::kRootUnitId;
  if (index == mPlug->NParams()) {
    info->id = kBypassParamId;
    v3::Utf8ToUtf16(info->title, 128, "Bypass");
    // One step, a list and the bypass flag, so hosts treat it as an on/off switch.
    info->stepCount = 1;
    info->defaultNormalizedValue = 0.0;
    info->flags = v3::kCanAutomate | v3::kIsList | v3::kIsBypass;
    return v3::kResultOk;
  }
  const IParam* p = mPlug->GetParam(index);
  if (!p) return v3::kInvalidArgument;
  const bool isEnum = p->Type() == IParam::EParamType::kTypeEnum;
  info->id = static_cast<v3::ParamID>(index);
  v3::Utf8ToUtf16(info->title, 128, p->GetName());
  v3::Utf8ToUtf16(info->units, 128, p->GetLabel());
  // Enumerations report max minus min, rounded, as the step count. For example, min 0 and max 3
  // give 3 steps, meaning four entries; continuous parameters report 0.
  info->stepCount = isEnum ? static_cast<int32>(std::lround(p->GetMax() - p->GetMin())) : 0;
  info->defaultNormalizedValue = p->GetDefault(true);
  // Automatable unless the plug-in flags the parameter otherwise; enumerations are also marked as
  // lists.
  info->flags = ((p->GetFlags() & IParam::kFlagCannotAutomate) ? 0 : v3::kCanAutomate) |
                (isEnum ? v3::kIsList : 0);
  return v3::kResultOk;
}

tresult IPlugVST3::GetParamStringByValue(v3::ParamID id, v3::ParamValue normalized,
                                         v3::TChar* string) const noexcept {
  if (!string) return v3::kInvalidArgument;
  if (id == kBypassParamId) {
    // Bypass reads "on" above 0.5 and "off" otherwise.
    v3::Utf8ToUtf16(string, 128, normalized > 0.5 ? "on" : "off");
    return v3::kResultOk;
  }
  const IParam* p = ParamForId(id);
  if (!p) return v3::kInvalidArgument;
  char text[128];
  // The normalized value is turned into the plug-in's plain value before formatting, then written
  // as UTF-16 into 128 units.
  p->GetDisplay(p->FromNormalized(normalized), text, sizeof(text));
  v3::Utf8ToUtf16(string, 128, text);
  return v3::kResultOk;
}

tresult IPlugVST3::GetParamValueByString(v3::ParamID id, const v3::TChar* string,
                                         v3::ParamValue* normalized) const noexcept {
  if (!string || !normalized) return v3::kInvalidArgument;
  char text[512];
  // 512 bytes hold 128 UTF-16 units converted to UTF-8, since one unit takes at most three bytes.
  v3::Utf16ToUtf8(text, sizeof(text), string, 128);
  if (id == kBypassParamId) {
    // Bypass accepts "on", "off" or a number. For example, "0.7" gives 1.0, while "abc" or an
    // infinite number gives kResultFalse.
    if (std::strcmp(text, "on") == 0) {
      *normalized = 1.0;
    } else if (std::strcmp(text, "off") == 0) {
      *normalized = 0.0;
    } else {
      char* end = nullptr;
      const double v = std::strtod(text, &end);
      if (end == text || !std::isfinite(v)) return v3::kResultFalse;
      *normalized = v > 0.5 ? 1.0 : 0.0;
    }
    return v3::kResultOk;
  }
  const IParam* p = ParamForId(id);
  if (!p) return v3::kInvalidArgument;
  double plain = 0.0;
  // Text the plug-in cannot parse returns kResultFalse and leaves the output untouched.
  if (!p->StringToValue(text, plain)) return v3::kResultFalse;
  *normalized = p->ToNormalized(plain);
  return v3::kResultOk;
}

v3::ParamValue IPlugVST3::NormalizedToPlain(v3::ParamID id, v3::ParamValue norm) const noexcept {
  // Bypass has only the plain values 0 and 1; unknown ids pass the value through unchanged.
  if (id == kBypassParamId) return norm > 0.5 ? 1.0 : 0.0;
  const IParam* p = ParamForId(id);
  return p ? p->FromNormalized(norm) : norm;
}

v3::ParamValue IPlugVST3::PlainToNormalized(v3::ParamID id, v3::ParamValue plain) const noexcept {
  if (id == kBypassParamId) return plain > 0.5 ? 1.0 : 0.0;
  const IParam* p = ParamForId(id);
  return p ? p->ToNormalized(plain) : plain;
}

v3::ParamValue IPlugVST3::GetParamNormalized(v3::ParamID id) const noexcept {
  // Unknown ids read as 0.
  if (id == kBypassParamId) return mBypass.load() ? 1.0 : 0.0;
  const IParam* p = ParamForId(id);
  return p ? p->GetNormalized() : 0.0;
}

tresult IPlugVST3::SetParamNormalized(v3::ParamID id, v3::ParamValue value) noexcept {
  // NaN and infinities are refused before any parameter changes.
  if (!std::isfinite(value)) return v3::kInvalidArgument;
  if (id == kBypassParamId) {
    mBypass.store(value > 0.5);
    return v3::kResultOk;
  }
  IParam* p = MutableParamForId(id);
  if (!p) return v3::kInvalidArgument;
  p->SetNormalized(value);
  mPlug->OnParamChange(static_cast<int>(id));
  // This host call comes on the main thread, so it also reports any latency change the new value
  // caused.
  TellLatency();
  return v3::kResultOk;
}

tresult IPlugVST3::SetComponentHandler(v3::IComponentHandler* handler) noexcept {
  // Setting the same handler again does nothing. A new one gets its reference before the old one
  // is released.
  if (handler == mHandler) return v3::kResultOk;
  if (handler) handler->vtbl->addRef(handler);
  if (mHandler) mHandler->vtbl->release(mHandler);
  mHandler = handler;
  return v3::kResultOk;
}

// Builds without the editor offer no view; hosts then show their generic controls.
v3::IPlugView* IPlugVST3::CreateView(v3::FIDString name) noexcept {
#if defined(PT_WITH_EDITOR)
  // Only the editor view name and a plug-in with a UI get a view. Each call makes a new view, but
  // OpenEditor lets only one be open at a time.
  if (!name || std::strcmp(name, v3::kEditorViewName) != 0) return nullptr;
  if (!mPlug->GetConfig().plugHasUI) return nullptr;
#if PT_WITH_EDITOR
  // The display's scale, for the size the host asks for before it attaches the view.
  mPlug->EditorAvailable();
#else
  return nullptr;
#endif
  // Failed allocation gives null rather than throwing.
  auto* view = new (std::nothrow) PlugView(this);
  return view ? view->Interface() : nullptr;
#else
  (void)name;
  return nullptr;
#endif
}

// ---- Editor ----

bool IPlugVST3::OpenEditor(void* parent) noexcept {
  // A second view attaching while one is open is refused.
  if (mEditorOpen) return false;  // one editor per instance
  if (!mPlug->OpenWindow(parent)) return false;
  mEditorOpen = true;
  return true;
}

void IPlugVST3::CloseEditor() noexcept {
  if (!mEditorOpen) return;
  // The flag is cleared before the window closes, so the destructor does not close it a second
  // time.
  mEditorOpen = false;
  mPlug->CloseWindow();
}

void IPlugVST3::OnEditorMessage(const MainThreadMessage& message) noexcept {
  // Each editor message also reports a pending latency change from the main thread. Without a
  // handler, messages are discarded.
  TellLatency();
  if (!mHandler) return;
  // `a` carries the parameter id for the gesture and value messages.
  const auto id = static_cast<v3::ParamID>(message.a);
  switch (message.kind) {
    case MainThreadMessage::Kind::kBeginGesture:
      mHandler->vtbl->beginEdit(mHandler, id);
      break;
    case MainThreadMessage::Kind::kParamValue:
      if (const IParam* p = ParamForId(id))
        mHandler->vtbl->performEdit(mHandler, id, p->ToNormalized(message.value));
      break;
    case MainThreadMessage::Kind::kEndGesture:
      mHandler->vtbl->endEdit(mHandler, id);
      break;
    case MainThreadMessage::Kind::kDirty: {
      void* handler2 = nullptr;
      // Hosts with IComponentHandler2 get setDirty, and the interface is released at once. Other
      // hosts are told parameter values changed, which also signals the project changed.
      if (mHandler->vtbl->queryInterface(mHandler, v3::kIComponentHandler2Iid.bytes, &handler2) ==
              v3::kResultOk &&
          handler2) {
        auto* h2 = static_cast<v3::IComponentHandler2*>(handler2);
        h2->vtbl->setDirty(h2, 1);
        h2->vtbl->release(h2);
      } else {
        mHandler->vtbl->restartComponent(mHandler, v3::kParamValuesChanged);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace iplug
