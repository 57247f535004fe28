// The editor of the real Windows modules (Pulsetide.clap and Pulsetide.vst3) in a Win32 host of
// the tests' own, under Wine with an X server: the child window exists when the host's call
// returns, it shows the layout of the Linux reference frame, follows the host's frame, passes
// drags, renames and keys to the host on the host's main thread only, and leaves no thread or
// window behind.

#include "WinHost.h"
// After windows.h.
#include <gdiplus.h>

#include <cstring>
#include <memory>

#include "ClapAbi.h"
#include "ClapTestSeam.h"
#include "Vst3TestHost.h"

namespace pulsetide::test {
namespace {

using namespace std::chrono_literals;

// The frame period of the editor, and how many the tests allow a change to show in.
constexpr auto kFrame = 17ms;

// ---- The Linux reference frame, read with GDI+ ----

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB
  // Pixels are stored row by row, so (x, y) is element y * width + x. For a 720-wide picture, (60,
  // 92) is element 92 * 720 + 60 = 66300. x and y must lie inside width and height, because
  // nothing here checks them.
  uint32_t At(int x, int y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

// GDI+ is started for this call only and shut down before returning. If it fails to start or to
// read the file, the result has width and height 0 and no pixels, and the reference width
// assertion then reports it.
Picture LoadPng(const char* path) {
  Picture picture;
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return picture;
  {
    // A Linux path of the build tree, as Wine's drive Z: shows it.
    std::wstring wide = L"Z:";
    // Each '/' becomes '\' and each byte becomes one wide character, so /tmp/a.png becomes
    // Z:\tmp\a.png.
    for (const char* p = path; *p; ++p) wide += static_cast<wchar_t>(*p == '/' ? '\\' : *p);
    // The Bitmap lives in the inner block so that it is destroyed before GdiplusShutdown runs. A
    // GDI+ object must not outlive the shutdown.
    Gdiplus::Bitmap bitmap(wide.c_str());
    if (bitmap.GetLastStatus() == Gdiplus::Ok) {
      picture.width = static_cast<int>(bitmap.GetWidth());
      picture.height = static_cast<int>(bitmap.GetHeight());
      for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
          Gdiplus::Color c;
          bitmap.GetPixel(x, y, &c);
          // Alpha is dropped and the channels are packed as 0x00RRGGBB, the layout Screenshot also
          // uses, so Mean reads both pictures the same way.
          picture.pixels.push_back((static_cast<uint32_t>(c.GetR()) << 16) |
                                   (static_cast<uint32_t>(c.GetG()) << 8) | c.GetB());
        }
      }
    }
  }
  Gdiplus::GdiplusShutdown(token);
  return picture;
}

// The mean colour of a rectangle (inclusive), per channel.
template <class Image>
std::array<double, 3> Mean(const Image& image, int x0, int y0, int x1, int y1) {
  std::array<double, 3> sum{};
  // n counts the pixels. The logo square probe, 17..41 by 10..34, gives 25 by 25 = 625.
  int n = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const uint32_t c = image.At(x, y);
      sum[0] += (c >> 16) & 0xFF;
      sum[1] += (c >> 8) & 0xFF;
      sum[2] += c & 0xFF;
      ++n;
    }
  }
  // Needs x0 <= x1 and y0 <= y1 so that n is at least 1. Each channel's mean then lies in 0..255.
  for (double& s : sum) s /= n;
  return sum;
}

// ---- CLAP ----

class ClapModule {
 public:
  // The module is loaded first, then clap_entry is looked up and init is called with the module's
  // path. The factory is asked for only when init succeeds, so Factory() stays null on any failure
  // and no host gets a plug-in.
  ClapModule() : mModule(PT_CLAP_MODULE) {
    mEntry = static_cast<const clap_plugin_entry_t*>(mModule.Symbol("clap_entry"));
    if (mEntry && mEntry->init(PT_CLAP_MODULE))
      mFactory =
          static_cast<const clap_plugin_factory_t*>(mEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  }
  const clap_plugin_factory_t* Factory() const { return mFactory; }

 private:
  LoadedModule mModule;
  const clap_plugin_entry_t* mEntry = nullptr;
  const clap_plugin_factory_t* mFactory = nullptr;
};

// The function-local static loads the module on first use and keeps it for the rest of the
// process, shared by every ClapHost.
ClapModule& TheClapModule() {
  static ClapModule sModule;
  return sModule;
}

// A CLAP host: request_callback is answered with on_main_thread from the host's loop, and
// request_flush with a params flush there, whose output events are recorded.
class ClapHost {
 public:
  // The plug-in receives &mHost at create_plugin and can call into it from then on, so all of the
  // host's tables are filled before that call. Callbacks that must come on the main thread pass
  // through mCheck. request_callback and request_flush only set flags that Tick acts on.
  explicit ClapHost(MainThreadCheck& check) : mCheck(check), mSegment("winclap") {
    mHost.clap_version = CLAP_VERSION_INIT;
    mHost.host_data = this;
    mHost.name = "Pulsetide Windows test host";
    mHost.vendor = "Velloran";
    mHost.url = "";
    mHost.version = "1.0";
    // The tables returned here are members of this object. They stay valid as long as the
    // ClapHost, whose destructor destroys the plug-in before they go. Any other id gets null.
    mHost.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
      auto* self = static_cast<ClapHost*>(h->host_data);
      if (!std::strcmp(id, PT_CLAP_EXT_TEST_REGISTRY)) return &self->mSeam;
      if (!std::strcmp(id, CLAP_EXT_GUI)) return &self->mGui;
      if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &self->mParams;
      if (!std::strcmp(id, CLAP_EXT_STATE)) return &self->mState;
      return nullptr;
    };
    mHost.request_restart = [](const clap_host_t* h) {
      static_cast<ClapHost*>(h->host_data)->mCheck.Check("request_restart");
    };
    mHost.request_process = [](const clap_host_t*) {};  // [thread-safe]
    // This may come from any thread, so it is not checked and only sets an atomic flag. The next
    // pass of the loop then calls on_main_thread.
    mHost.request_callback = [](const clap_host_t* h) {
      static_cast<ClapHost*>(h->host_data)->mCallback.store(true);
    };
    // The seam carries the name of this host's segment, and the plug-in obtains it through
    // get_extension.
    mSeam.segment_name = mSegment.Name().c_str();
    mGui.resize_hints_changed = [](const clap_host_t* h) {
      static_cast<ClapHost*>(h->host_data)->mCheck.Check("resize_hints_changed");
    };
    // Each request is recorded and accepted, but the frame is not resized here. The VST3 frame's
    // resizeView, by contrast, resizes it.
    mGui.request_resize = [](const clap_host_t* h, uint32_t w, uint32_t hgt) {
      auto* self = static_cast<ClapHost*>(h->host_data);
      self->mCheck.Check("request_resize");
      self->resizes.push_back({static_cast<int>(w), static_cast<int>(hgt)});
      return true;
    };
    // The host refuses both show and hide requests by returning false.
    mGui.request_show = [](const clap_host_t* h) {
      static_cast<ClapHost*>(h->host_data)->mCheck.Check("request_show");
      return false;
    };
    mGui.request_hide = [](const clap_host_t* h) {
      static_cast<ClapHost*>(h->host_data)->mCheck.Check("request_hide");
      return false;
    };
    mGui.closed = [](const clap_host_t* h, bool) {
      static_cast<ClapHost*>(h->host_data)->mCheck.Check("closed");
    };
    mParams.rescan = [](const clap_host_t* h, uint32_t) {
      static_cast<ClapHost*>(h->host_data)->mCheck.Check("params.rescan");
    };
    mParams.clear = [](const clap_host_t* h, clap_id, uint32_t) {
      static_cast<ClapHost*>(h->host_data)->mCheck.Check("params.clear");
    };
    mParams.request_flush = [](const clap_host_t* h) {
      static_cast<ClapHost*>(h->host_data)->mFlush.store(true);
    };
    // dirty counts the mark_dirty calls. The rename step waits for it to grow.
    mState.mark_dirty = [](const clap_host_t* h) {
      auto* self = static_cast<ClapHost*>(h->host_data);
      self->mCheck.Check("state.mark_dirty");
      ++self->dirty;
    };
    // If the factory is missing or creation fails, plugin stays null. If init fails, plugin is set
    // but gui, params and state stay null, so Open then returns false.
    const clap_plugin_factory_t* factory = TheClapModule().Factory();
    if (!factory) return;
    plugin = factory->create_plugin(factory, &mHost, "com.Velloran.Pulsetide");
    if (!plugin || !plugin->init(plugin)) return;
    // Open checks gui, but Tick and Save use params and state without a check. They therefore need
    // a plug-in that offers both.
    gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    params =
        static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
  }
  // destroy runs on whatever create_plugin returned, also when init failed.
  ~ClapHost() {
    if (plugin) plugin->destroy(plugin);
  }
  ClapHost(const ClapHost&) = delete;
  ClapHost& operator=(const ClapHost&) = delete;

  // The editor is created embedded (is_floating false), and the frame's HWND is then handed to
  // set_parent. The tests pair each successful Open with a Close.
  bool Open(HWND frame) {
    if (!gui || !gui->create(plugin, CLAP_WINDOW_API_WIN32, false)) return false;
    clap_window_t w{};
    w.api = CLAP_WINDOW_API_WIN32;
    w.win32 = frame;
    return gui->set_parent(plugin, &w);
  }
  // Needs a preceding successful Open, since gui is used without a check.
  void Close() { gui->destroy(plugin); }

  // One pass of the host's main loop.
  void Tick() {
    // on_main_thread runs on the thread that pumps the loop. exchange clears the flag, so several
    // requests made before one pass become a single call.
    if (mCallback.exchange(false)) plugin->on_main_thread(plugin);
    if (mFlush.exchange(false)) {
      // The host has no events to give: the input list reports size 0, and get returns null for
      // any index.
      clap_input_events_t in{};
      in.size = [](const clap_input_events_t*) { return 0u; };
      in.get = [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* {
        return nullptr;
      };
      clap_output_events_t out{};
      out.ctx = this;
      // Each output event is accepted and recorded by type only. mCheck confirms it arrives on the
      // main thread.
      out.try_push = [](const clap_output_events_t* list, const clap_event_header_t* e) {
        auto* self = static_cast<ClapHost*>(list->ctx);
        self->mCheck.Check("output event");
        self->events.push_back(e->type);
        return true;
      };
      params->flush(plugin, &in, &out);
    }
  }
  // The stream appends whatever the plug-in writes and reports every byte as written, so a state
  // of any size ends up in one vector.
  std::vector<uint8_t> Save() {
    std::vector<uint8_t> bytes;
    clap_ostream_t out{};
    out.ctx = &bytes;
    out.write = [](const clap_ostream_t* s, const void* data, uint64_t size) -> int64_t {
      auto* b = static_cast<std::vector<uint8_t>*>(s->ctx);
      b->insert(b->end(), static_cast<const uint8_t*>(data),
                static_cast<const uint8_t*>(data) + size);
      return static_cast<int64_t>(size);
    };
    // A failed save is reported, but the bytes written so far are still returned.
    EXPECT_TRUE(state->save(plugin, &out));
    return bytes;
  }

  const clap_plugin_t* plugin = nullptr;
  const clap_plugin_gui_t* gui = nullptr;
  const clap_plugin_params_t* params = nullptr;
  const clap_plugin_state_t* state = nullptr;
  // Sizes the plug-in asked for through request_resize, in order.
  std::vector<std::pair<int, int>> resizes;
  std::vector<uint16_t> events;  // event types the plug-in sent the host
  int dirty = 0;

 private:
  MainThreadCheck& mCheck;
  ScopedSegment mSegment;
  clap_host_t mHost{};
  clap_host_gui_t mGui{};
  clap_host_params_t mParams{};
  clap_host_state_t mState{};
  pt_clap_test_registry_t mSeam{};
  // Set from any thread and read and cleared only in Tick.
  std::atomic<bool> mCallback{false};
  std::atomic<bool> mFlush{false};
};

// ---- VST3: a frame without a run loop (Windows hosts offer none), and a component handler ----

class Vst3Host {
 public:
  // mFrame and mHandler each hold a vtable pointer and a back pointer to this host, so the static
  // callbacks reach it through Self.
  explicit Vst3Host(MainThreadCheck& check)
      : mCheck(check), mSegment("winvst3"), mContext(mSegment.Name()) {
    mFrame.vtbl = &kFrameVtbl;
    mFrame.owner = this;
    mHandler.vtbl = &kHandlerVtbl;
    mHandler.owner = this;
    // The module and its entry are function-local statics, loaded and entered once per process. If
    // entering fails, every Vst3Host returns with an empty instance.
    static Vst3Module sModule(PT_VST3_MODULE);
    static const bool sEntered = EnterModule(sModule);
    if (!sEntered) return;
    auto* factory = sModule.Entry().getPluginFactory();
    instance = CreateInstance(factory, mContext.Unknown());
    if (!instance.controller) return;
    // With the handler set, the controller's edits reach this host as 'b', 'p' and 'e' entries.
    instance.controller.vt()->setComponentHandler(instance.controller.get(), &mHandler);
  }
  // The view is released if it is still open, the handler is detached, and then the component is
  // terminated.
  ~Vst3Host() {
    if (view) view->vtbl->release(view);
    if (instance.controller)
      instance.controller.vt()->setComponentHandler(instance.controller.get(), nullptr);
    if (instance.component) instance.component.vt()->terminate(instance.component.get());
  }
  Vst3Host(const Vst3Host&) = delete;
  Vst3Host& operator=(const Vst3Host&) = delete;

  // The frame window is stored before setFrame and attached, because resizeView resizes that
  // window and the view has its frame from setFrame on.
  bool Open(HWND frame) {
    mFrameWindow = frame;
    view = instance.controller.vt()->createView(instance.controller.get(), v3::kEditorViewName);
    if (!view) return false;
    view->vtbl->setFrame(view, &mFrame);
    return view->vtbl->attached(view, frame, v3::kPlatformTypeHWND) == v3::kResultOk;
  }
  // The view is detached from its window first, then loses its frame so that no resizeView can
  // follow, and only then is it released.
  void Close() {
    view->vtbl->removed(view);
    view->vtbl->setFrame(view, nullptr);
    view->vtbl->release(view);
    view = nullptr;
  }

  Vst3Instance instance;
  v3::IPlugView* view = nullptr;
  std::vector<char> edits;  // 'b' beginEdit, 'p' performEdit, 'e' endEdit
  std::vector<std::pair<int, int>> resizes;
  int dirty = 0;

 private:
  struct FrameIface : v3::IPlugFrame {
    Vst3Host* owner;
  };
  struct HandlerIface : v3::IComponentHandler {
    Vst3Host* owner;
  };
  // Each interface is the base of its wrapper struct, so a static_cast from the interface pointer
  // recovers the owner.
  static Vst3Host* Self(v3::IPlugFrame* s) { return static_cast<FrameIface*>(s)->owner; }
  static Vst3Host* Self(v3::IComponentHandler* s) { return static_cast<HandlerIface*>(s)->owner; }
  static const v3::IPlugFrameVtbl kFrameVtbl;
  static const v3::IComponentHandlerVtbl kHandlerVtbl;

  MainThreadCheck& mCheck;
  ScopedSegment mSegment;
  HostContext mContext;
  FrameIface mFrame;
  HandlerIface mHandler;
  HWND mFrameWindow = nullptr;
};

// Both interfaces are members of the Vst3Host, so addRef and release always return 1 and change
// nothing. queryInterface answers only FUnknown and the interface's own id.
const v3::IPlugFrameVtbl Vst3Host::kFrameVtbl = {
    [](v3::IPlugFrame* s, const v3::TUID iid, void** obj) {
      Self(s)->mCheck.Check("IPlugFrame::queryInterface");
      if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIPlugFrameIid)) {
        *obj = s;
        return v3::kResultOk;
      }
      *obj = nullptr;
      return v3::kNoInterface;
    },
    [](v3::IPlugFrame*) -> v3::uint32 { return 1; },
    [](v3::IPlugFrame*) -> v3::uint32 { return 1; },
    [](v3::IPlugFrame* s, v3::IPlugView* view, v3::ViewRect* rect) {
      Vst3Host* self = Self(s);
      self->mCheck.Check("IPlugFrame::resizeView");
      // A rect with left 0, right 820, top 0 and bottom 364 is recorded as (820, 364).
      const int w = rect->right - rect->left;
      const int h = rect->bottom - rect->top;
      self->resizes.push_back({w, h});
      // The frame window is resized before onSize, so the parent already has the new size when the
      // view hears of it. The VST3 test then reads the editor's client width of 820.
      SetWindowPos(self->mFrameWindow, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER);
      view->vtbl->onSize(view, rect);
      return v3::kResultOk;
    },
};

// Each begin, perform and end edit appends its letter, so a drag leaves b, p..., e.
const v3::IComponentHandlerVtbl Vst3Host::kHandlerVtbl = {
    [](v3::IComponentHandler* s, const v3::TUID iid, void** obj) {
      Self(s)->mCheck.Check("IComponentHandler::queryInterface");
      if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIComponentHandlerIid)) {
        *obj = s;
        return v3::kResultOk;
      }
      *obj = nullptr;
      return v3::kNoInterface;
    },
    [](v3::IComponentHandler*) -> v3::uint32 { return 1; },
    [](v3::IComponentHandler*) -> v3::uint32 { return 1; },
    [](v3::IComponentHandler* s, v3::ParamID) {
      Self(s)->mCheck.Check("beginEdit");
      Self(s)->edits.push_back('b');
      return v3::kResultOk;
    },
    [](v3::IComponentHandler* s, v3::ParamID, v3::ParamValue) {
      Self(s)->mCheck.Check("performEdit");
      Self(s)->edits.push_back('p');
      return v3::kResultOk;
    },
    [](v3::IComponentHandler* s, v3::ParamID) {
      Self(s)->mCheck.Check("endEdit");
      Self(s)->edits.push_back('e');
      return v3::kResultOk;
    },
    [](v3::IComponentHandler* s, v3::int32) {
      // Every restartComponent call counts in dirty, whatever its flags.
      Self(s)->mCheck.Check("restartComponent");
      ++Self(s)->dirty;
      return v3::kResultOk;
    },
};

// ---- Fixture: the host's windows, and a frame of the design size for each test ----

class WinEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets a fresh frame of 720 by 320 at the top-level window's origin.
    mFrame = Host().MakeFrame(720, 320);
    ASSERT_NE(mFrame, nullptr);
  }
  void TearDown() override {
    // tick captures the test's host, which is gone by now. Clearing it keeps later pumps from
    // calling into it.
    Host().tick = nullptr;
    if (IsWindow(mFrame)) DestroyWindow(mFrame);
    // A nonzero count means some host callback came from a thread other than this one.
    EXPECT_EQ(mCheck.offThread.load(), 0);
  }
  static HostWindows& Host() { return HostWindows::Get(); }
  // Pumps until the editor in the frame has painted its first frame: the Sensitivity slider's
  // fill shows in the accent colour.
  bool WaitPainted(HWND editor) {
    const auto start = std::chrono::steady_clock::now();
    const bool painted = Host().PumpUntil(
        [&] {
          const Screenshot shot = Screenshot::Of(editor);
          // A window this small cannot hold the probe point yet.
          if (shot.width < 100 || shot.height < 100) return false;
          // (60, 92) lies inside the sensitivity fill probe, 58..100 by 89..97. It counts as
          // painted once red is above 200, green above 100 and blue below 60.
          const uint32_t c = shot.At(60, 92);
          return ((c >> 16) & 0xFF) > 200 && ((c >> 8) & 0xFF) > 100 && (c & 0xFF) < 60;
        },
        10s);
    // The time is printed whether or not painting was seen.
    std::printf("first frame on screen after %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
    return painted;
  }

  MainThreadCheck mCheck;
  HWND mFrame = nullptr;
};

TEST_F(WinEditor, ClapChildExistsWhenSetParentReturnsAndShowsTheReferenceLayout) {
  ClapHost host(mCheck);
  ASSERT_NE(host.plugin, nullptr);
  // tick is set before Open, so the plug-in's callback and flush requests are served by every pump
  // from then on.
  Host().tick = [&] { host.Tick(); };
  ASSERT_TRUE(host.Open(mFrame));
  // Nothing is pumped between Open and this lookup, so the child must already exist when
  // set_parent returns.
  HWND editor = EditorIn(mFrame);
  ASSERT_NE(editor, nullptr) << "no child window of class Pulsetide when set_parent returned";
  const LONG_PTR style = GetWindowLongPtrW(editor, GWL_STYLE);
  const LONG_PTR exStyle = GetWindowLongPtrW(editor, GWL_EXSTYLE);
  EXPECT_EQ(style & (WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN),
            WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
  EXPECT_TRUE(exStyle & WS_EX_NOPARENTNOTIFY);
  // The window was created on another thread, so the editor's messages are handled off the test's
  // thread.
  EXPECT_NE(GetWindowThreadProcessId(editor, nullptr), GetCurrentThreadId())
      << "the editor's window belongs to its own thread";
  ASSERT_TRUE(WaitPainted(editor));
  // A further 100 ms lets the frame that was first detected settle before it is read.
  Host().Pump(100ms);

  // Geometry probes: the mean colour of areas of the layout that hold no text, against the
  // Linux reference frame. Text is left out (another font and rasteriser draw it); shapes are
  // filled the same, so 12 levels per channel allow for edge antialiasing only.
  const Screenshot shot = Screenshot::Of(editor);
  // The screenshot is saved only for inspection and is not compared from the file.
  shot.SaveBmp(PT_EDITOR_ARTIFACTS "/clap_default.bmp");
  const Picture reference = LoadPng(PT_EDITOR_REFERENCE);
  // A width of 720 also shows that LoadPng read the file.
  ASSERT_EQ(reference.width, 720) << PT_EDITOR_REFERENCE;
  ASSERT_EQ(shot.width, 720);
  ASSERT_EQ(shot.height, 320);
  struct Probe {
    const char* name;
    int x0, y0, x1, y1;
  };
  const Probe probes[] = {
      {"background", 560, 4, 700, 30},
      {"logo square", 17, 10, 41, 34},
      {"peer line", 174, 46, 250, 50},
      {"sensitivity fill", 58, 89, 100, 97},
      {"sensitivity track", 170, 89, 194, 97},
      {"mix fill", 526, 89, 570, 97},
      {"role panel", 220, 154, 240, 156},
      {"role Both", 414, 155, 430, 157},
      {"timing Live", 530, 155, 546, 157},
      {"timing panel", 598, 154, 602, 158},
      {"scope", 30, 215, 680, 290},
      {"margin below", 100, 306, 600, 312},
  };
  for (const Probe& p : probes) {
    const auto got = Mean(shot, p.x0, p.y0, p.x1, p.y1);
    const auto want = Mean(reference, p.x0, p.y0, p.x1, p.y1);
    // Each channel of each probe must lie within 12 levels of the reference mean.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 12.0) << p.name << " channel " << c;
  }

  // A parent resize is followed within two frames.
  SetWindowPos(mFrame, nullptr, 0, 0, 900, 400, SWP_NOMOVE | SWP_NOZORDER);
  // Two frames of 17 ms each, 34 ms in all.
  Host().Pump(2 * kFrame);
  RECT r{};
  GetClientRect(editor, &r);
  EXPECT_EQ(r.right, 900);
  EXPECT_EQ(r.bottom, 400);
  host.Close();
  // Close leaves no child of class Pulsetide in the frame.
  EXPECT_EQ(EditorIn(mFrame), nullptr);
}

TEST_F(WinEditor, ClapDragsRenamesAndKeysReachTheHostOnItsMainThread) {
  ClapHost host(mCheck);
  ASSERT_NE(host.plugin, nullptr);
  Host().tick = [&] { host.Tick(); };
  ASSERT_TRUE(host.Open(mFrame));
  HWND editor = EditorIn(mFrame);
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(WaitPainted(editor));

  // A slider drag: gesture begin, values, end.
  PostDrag(editor, 100, 105, 160, 105, 4);
  // The drag ends when the last recorded event is gesture end. The order before it is then
  // checked.
  ASSERT_TRUE(Host().PumpUntil(
      [&] { return !host.events.empty() && host.events.back() == CLAP_EVENT_PARAM_GESTURE_END; },
      2s));
  // At least begin, one value and end.
  ASSERT_GE(host.events.size(), 3u);
  EXPECT_EQ(host.events.front(), CLAP_EVENT_PARAM_GESTURE_BEGIN);
  EXPECT_EQ(host.events[1], CLAP_EVENT_PARAM_VALUE);

  // The grip asks the host for the constrained size, 100 pixels to the right: 820 by 364.
  PostDrag(editor, 710, 310, 810, 310, 2);
  ASSERT_TRUE(Host().PumpUntil([&] { return !host.resizes.empty(); }, 2s));
  // The request is only recorded, because ClapHost does not resize the frame.
  EXPECT_EQ(host.resizes.back(), (std::pair<int, int>{820, 364}));

  // A key while not renaming goes to the host's top-level window.
  Host().keysAtTop.clear();
  // In WM_KEYDOWN's lParam, bit 0 carries a repeat count of 1 and bits 16 to 23 carry the scan
  // code.
  PostMessageW(editor, WM_KEYDOWN, VK_F5, 1 | (0x3F << 16));
  ASSERT_TRUE(Host().PumpUntil([&] { return !Host().keysAtTop.empty(); }, 2s));
  EXPECT_EQ(Host().keysAtTop.back(), static_cast<WPARAM>(VK_F5));

  // A rename (double-click on the name, a character, Enter) marks the state dirty and is in the
  // next saved state.
  const int dirtyBefore = host.dirty;
  // Two down-up pairs posted back to back arrive as a double-click at the name.
  for (int i = 0; i < 2; ++i) {
    PostButton(editor, WM_LBUTTONDOWN, 360, 20);
    PostButton(editor, WM_LBUTTONUP, 360, 20);
  }
  // Three frames let the rename begin before the character is posted.
  Host().Pump(3 * kFrame);
  Host().keysAtTop.clear();
  PostMessageW(editor, WM_CHAR, L'Q', 1);
  PostMessageW(editor, WM_KEYDOWN, VK_RETURN, 1 | (0x1C << 16));
  // Enter ends the rename, and the wait ends once mark_dirty has been counted.
  ASSERT_TRUE(Host().PumpUntil([&] { return host.dirty > dirtyBefore; }, 2s));
  EXPECT_TRUE(Host().keysAtTop.empty()) << "keys while renaming stay in the editor";
  const std::vector<uint8_t> saved = host.Save();
  const std::string text(saved.begin(), saved.end());
  // The saved bytes are searched as text for the character typed.
  EXPECT_NE(text.find("Q"), std::string::npos) << "the new name is in the saved state";
  host.Close();
}

TEST_F(WinEditor, Vst3ChildExistsWhenAttachedReturnsAndEditsReachTheHostOnItsMainThread) {
  Vst3Host host(mCheck);
  // A null controller means the module could not be entered or no instance was created.
  ASSERT_TRUE(host.instance.controller);
  ASSERT_TRUE(host.Open(mFrame));
  HWND editor = EditorIn(mFrame);
  ASSERT_NE(editor, nullptr) << "no child window of class Pulsetide when attached returned";
  ASSERT_TRUE(WaitPainted(editor));

  // The drag's begin, perform and end edits are recorded by the component handler.
  PostDrag(editor, 260, 105, 300, 105, 4);
  ASSERT_TRUE(
      Host().PumpUntil([&] { return !host.edits.empty() && host.edits.back() == 'e'; }, 2s));
  ASSERT_GE(host.edits.size(), 3u);
  EXPECT_EQ(host.edits.front(), 'b');
  EXPECT_EQ(host.edits[1], 'p');

  PostDrag(editor, 710, 310, 810, 310, 2);
  ASSERT_TRUE(Host().PumpUntil([&] { return !host.resizes.empty(); }, 2s));
  EXPECT_EQ(host.resizes.back(), (std::pair<int, int>{820, 364}));
  // Three frames let the editor follow the frame that resizeView already resized.
  Host().Pump(3 * kFrame);
  RECT r{};
  GetClientRect(editor, &r);
  EXPECT_EQ(r.right, 820) << "the editor follows the frame the host resized";
  host.Close();
  EXPECT_EQ(EditorIn(mFrame), nullptr);
}

TEST_F(WinEditor, OpenCloseCyclesAndAClosedParentLeaveNothingBehind) {
  ClapHost host(mCheck);
  ASSERT_NE(host.plugin, nullptr);
  Host().tick = [&] { host.Tick(); };
  // One open first: whatever the system starts once per process is there before counting.
  ASSERT_TRUE(host.Open(mFrame));
  host.Close();
  Host().Pump(50ms);
  // The baseline is counted after one open and close, so threads started once per process are
  // included.
  const int threads = CountThreads();
  ASSERT_GT(threads, 0);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(host.Open(mFrame)) << "cycle " << i;
    ASSERT_NE(EditorIn(mFrame), nullptr) << "cycle " << i;
    // Pauses of 0 to 4 ms put each Close at a different point of the editor's start.
    Host().Pump(std::chrono::milliseconds(i % 5));
    host.Close();
  }
  Host().Pump(50ms);
  // The count must return to the baseline: every open has ended its threads.
  EXPECT_EQ(CountThreads(), threads);
  EXPECT_EQ(CountEditorWindows(), 0);

  // The host destroys its frame first, then closes the editor.
  HWND frame = Host().MakeFrame(720, 320);
  // A second frame, separate from mFrame, which TearDown still destroys.
  ASSERT_TRUE(host.Open(frame));
  Host().Pump(3 * kFrame);
  // DestroyWindow also destroys the editor's child window, so Close then finds its window gone.
  DestroyWindow(frame);
  Host().Pump(3 * kFrame);
  host.Close();
  Host().Pump(50ms);
  EXPECT_EQ(CountThreads(), threads);
  EXPECT_EQ(CountEditorWindows(), 0);
}

TEST_F(WinEditor, CloseWhileTheEditorWaitsForTheHostsThreadDoesNotDeadlock) {
  ClapHost host(mCheck);
  ASSERT_NE(host.plugin, nullptr);
  Host().tick = [&] { host.Tick(); };
  ASSERT_TRUE(host.Open(mFrame));
  HWND editor = EditorIn(mFrame);
  ASSERT_NE(editor, nullptr);
  // The host's thread sends the editor a message and gets its answer from the UI thread.
  EXPECT_EQ(SendMessageW(editor, WM_GETDLGCODE, 0, 0), DLGC_WANTALLKEYS | DLGC_WANTCHARS);
  // Renaming: the editor holds the keyboard focus, so destroying its window moves the focus to
  // the host's window, which the UI thread can do only with the host's thread answering, while
  // that thread is inside Close.
  for (int i = 0; i < 2; ++i) {
    PostButton(editor, WM_LBUTTONDOWN, 360, 20);
    PostButton(editor, WM_LBUTTONUP, 360, 20);
  }
  // The focus must be on the editor before Close, or the deadlock case is not exercised.
  ASSERT_TRUE(Host().PumpUntil([&] { return GetFocus() == editor; }, 2s))
      << "renaming takes the keyboard focus";
  std::atomic<bool> closed{false};
  // The watchdog waits at most 200 times 50 ms, 10 s. If Close has not returned by then, it ends
  // the process with code 3 so that a hang fails the run instead of stalling it.
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !closed.load(); ++i) Sleep(50);
    if (!closed.load()) {
      std::fprintf(stderr, "Close is deadlocked\n");
      std::fflush(stderr);
      ExitProcess(3);
    }
  });
  host.Close();
  // Once set, the watchdog's loop stops within 50 ms, and join returns.
  closed.store(true);
  watchdog.join();
  // Close also removed the window while the focus was on it.
  EXPECT_EQ(EditorIn(mFrame), nullptr);
}

}  // namespace
}  // namespace pulsetide::test
