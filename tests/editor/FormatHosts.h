/*
 * Host sides for editor tests in both plug-in formats, each keeping the plug-in's calls on the
 * thread that pumps it. ClapEditorModule loads a CLAP binary and exposes its factory.
 * ClapEditorHost builds a clap_host_t whose host_data points back at itself, creates and inits one
 * instance, records resize requests, and runs on_main_thread from Pump when a callback was
 * requested. HostFrame gives a VST3 view an IPlugFrame and, optionally, an IRunLoop; both forward
 * to one owner, and timers registered through the run loop fire from Pump. Destroying
 * ClapEditorHost calls into the plug-in, so it belongs before Unload.
 */
#pragma once
// The two formats' host sides for editor tests: a CLAP host that answers request_callback by
// calling on_main_thread from its main loop, and a VST3 frame with a run loop whose timers fire
// from the same loop. Every call the plug-in makes into the host is checked to come from the
// host's main thread.

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ClapAbi.h"
#include "ClapTestSeam.h"
#include "Vst3TestHost.h"
// After the others: Xlib's macros.
#include "HostWindow.h"

namespace pulsetide::test {

// ---- CLAP ----

class ClapEditorModule {
 public:
  explicit ClapEditorModule(const char* path) {
    // RTLD_LOCAL keeps the module's symbols out of the global namespace. On a failed load every
    // pointer stays null, Factory returns null, and ClapEditorHost stops before creating anything.
    mHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!mHandle) return;
    mEntry = static_cast<const clap_plugin_entry_t*>(dlsym(mHandle, "clap_entry"));
    // The factory is asked for only when init succeeded, so a non-null mFactory also marks that
    // init ran; Unload relies on this to pair deinit with init.
    if (mEntry && mEntry->init(path))
      mFactory =
          static_cast<const clap_plugin_factory_t*>(mEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  }
  const clap_plugin_factory_t* Factory() const { return mFactory; }
  // Leaves and closes the module as a host does once its last instance is gone (the module
  // stays mapped only if something else holds it).
  void Unload() {
    if (mEntry && mFactory) mEntry->deinit();
    if (mHandle) dlclose(mHandle);
    // Clearing the pointers makes a second Unload do nothing.
    mHandle = nullptr;
    mEntry = nullptr;
    mFactory = nullptr;
  }

 private:
  void* mHandle = nullptr;
  const clap_plugin_entry_t* mEntry = nullptr;
  const clap_plugin_factory_t* mFactory = nullptr;
};

class ClapEditorHost {
 public:
  ClapEditorHost(ClapEditorModule& module, MainThreadCheck& check, const std::string& registry)
      : mCheck(check), mRegistry(registry) {
    mHost.clap_version = CLAP_VERSION_INIT;
    mHost.host_data = this;
    mHost.name = "Pulsetide editor test host";
    mHost.vendor = "Velloran";
    mHost.url = "";
    mHost.version = "1.0";
    // Only the test registry seam and the GUI extension are offered; any other id gets null.
    mHost.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
      auto* self = static_cast<ClapEditorHost*>(h->host_data);
      if (!std::strcmp(id, PT_CLAP_EXT_TEST_REGISTRY)) return &self->mSeam;
      if (!std::strcmp(id, CLAP_EXT_GUI)) return &self->mGui;
      return nullptr;
    };
    mHost.request_restart = [](const clap_host_t* h) {
      static_cast<ClapEditorHost*>(h->host_data)->mCheck.Check("request_restart");
    };
    mHost.request_process = [](const clap_host_t*) {};   // [thread-safe]
    // This may arrive from any thread, so it only sets the atomic flag; the plug-in's
    // on_main_thread runs later, from Pump on the pumping thread.
    mHost.request_callback = [](const clap_host_t* h) {  // [thread-safe]
      static_cast<ClapEditorHost*>(h->host_data)->callbackRequested.store(true);
    };
    mSeam.segment_name = mRegistry.c_str();
    mGui.resize_hints_changed = [](const clap_host_t* h) {
      static_cast<ClapEditorHost*>(h->host_data)->mCheck.Check("resize_hints_changed");
    };
    mGui.request_resize = [](const clap_host_t* h, uint32_t w, uint32_t hgt) {
      auto* self = static_cast<ClapEditorHost*>(h->host_data);
      self->mCheck.Check("request_resize");
      self->resizeRequests.push_back({w, hgt});
      return true;
    };
    mGui.request_show = [](const clap_host_t* h) {
      static_cast<ClapEditorHost*>(h->host_data)->mCheck.Check("request_show");
      // Show and hide requests are checked for thread and then refused.
      return false;
    };
    mGui.request_hide = [](const clap_host_t* h) {
      static_cast<ClapEditorHost*>(h->host_data)->mCheck.Check("request_hide");
      return false;
    };
    mGui.closed = [](const clap_host_t* h, bool) {
      static_cast<ClapEditorHost*>(h->host_data)->mCheck.Check("closed");
    };
    // On an early return plugin or gui stays null; if init fails, plugin is set but gui is null
    // and name is empty, and the destructor still destroys the instance.
    if (!module.Factory()) return;
    plugin = module.Factory()->create_plugin(module.Factory(), &mHost, "com.Velloran.Pulsetide");
    if (!plugin) return;
    if (!plugin->init(plugin)) return;
    name = SavedName();
    gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
  }
  ~ClapEditorHost() {
    if (plugin) plugin->destroy(plugin);
  }
  ClapEditorHost(const ClapEditorHost&) = delete;
  ClapEditorHost& operator=(const ClapEditorHost&) = delete;

  bool SetParent(Window parent) {
    clap_window_t w{};
    w.api = CLAP_WINDOW_API_X11;
    w.x11 = parent;
    // gui is used without a null check, so this needs a successfully created instance with a GUI
    // extension.
    return gui->set_parent(plugin, &w);
  }
  // Sets parameters the way a host does while not processing (values as the host sees them:
  // 0..1 for continuous parameters, the index for the role).
  void FlushParams(const std::vector<std::pair<clap_id, double>>& values) {
    // The events live on this stack frame and in.ctx points at them, so the list is valid only
    // during flush.
    std::vector<clap_event_param_value_t> events;
    for (auto [id, v] : values) {
      clap_event_param_value_t e{};
      e.header.size = sizeof(e);
      e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
      e.header.type = CLAP_EVENT_PARAM_VALUE;
      e.param_id = id;
      e.note_id = -1;
      // -1 in note, port, channel and key leaves the value unrestricted to any of them, as CLAP
      // treats -1.
      e.port_index = e.channel = e.key = -1;
      e.value = v;
      events.push_back(e);
    }
    clap_input_events_t in{};
    in.ctx = &events;
    in.size = [](const clap_input_events_t* l) {
      return static_cast<uint32_t>(
          static_cast<std::vector<clap_event_param_value_t>*>(l->ctx)->size());
    };
    in.get = [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
      return &(*static_cast<std::vector<clap_event_param_value_t>*>(l->ctx))[i].header;
    };
    clap_output_events_t out{};
    // Events the plug-in emits are accepted and dropped.
    out.try_push = [](const clap_output_events_t*, const clap_event_header_t*) { return true; };
    const auto* params =
        static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    // The params extension is not checked for null before flush.
    params->flush(plugin, &in, &out);
  }
  // The display name as the instance saves it (the name field of its state).
  std::string SavedName() const {
    const auto* state =
        static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    std::vector<uint8_t> bytes;
    clap_ostream_t out{};
    out.ctx = &bytes;
    out.write = [](const clap_ostream_t* o, const void* data, uint64_t size) -> int64_t {
      auto* sink = static_cast<std::vector<uint8_t>*>(o->ctx);
      sink->insert(sink->end(), static_cast<const uint8_t*>(data),
                   static_cast<const uint8_t*>(data) + size);
      return static_cast<int64_t>(size);
    };
    // A save shorter than 72 bytes (offset 8 plus a 64-byte name field) gives an empty name.
    // Example: bytes 8 onward holding "Lead" then a zero give "Lead"; without a zero, at most 63
    // characters are taken.
    if (!state || !state->save(plugin, &out) || bytes.size() < 72) return {};
    return std::string(reinterpret_cast<const char*>(bytes.data() + 8),
                       strnlen(reinterpret_cast<const char*>(bytes.data() + 8), 63));
  }
  // One pass of the host's main loop.
  void Pump() {
    // The flag is cleared before the call, so a request made inside on_main_thread sets it again
    // and runs on the next Pump; several requests between pumps collapse into one call.
    if (callbackRequested.exchange(false)) plugin->on_main_thread(plugin);
  }

  const clap_plugin_t* plugin = nullptr;
  const clap_plugin_gui_t* gui = nullptr;
  std::string name;  // the instance's display name when it was created
  std::atomic<bool> callbackRequested{false};
  // Width and height of each request_resize in arrival order; every request is accepted.
  std::vector<std::pair<uint32_t, uint32_t>> resizeRequests;

 private:
  MainThreadCheck& mCheck;
  std::string mRegistry;
  clap_host_t mHost{};
  clap_host_gui_t mGui{};
  pt_clap_test_registry_t mSeam{};
};

// ---- VST3 ----

// The host's frame around a view, with (unless told otherwise) a run loop.
class HostFrame {
 public:
  HostFrame(MainThreadCheck& check, HostWindow& window, bool offerRunLoop = true)
      : mCheck(check), mWindow(window), mOfferRunLoop(offerRunLoop) {
    // Each interface struct holds the vtable pointer first and its owner after it; Self casts the
    // interface back to reach that owner.
    mFrame.vtbl = &kFrameVtbl;
    mFrame.owner = this;
    mLoop.vtbl = &kLoopVtbl;
    mLoop.owner = this;
  }
  // Every timer must have been unregistered by the time the frame goes away.
  ~HostFrame() { EXPECT_TRUE(timers.empty()) << "a timer is still registered"; }
  HostFrame(const HostFrame&) = delete;
  HostFrame& operator=(const HostFrame&) = delete;

  v3::IPlugFrame* Frame() { return &mFrame; }
  // One pass of the host's main loop: the timers that are due fire.
  void Pump() {
    // A new timer is due at registration, so it fires on the first Pump. The next due time is
    // counted from now, not from the old due time, so a late Pump fires a timer once rather than
    // catching up: period 16 ms, pumped 40 ms late, fires once and is next due 16 ms later.
    const auto now = std::chrono::steady_clock::now();
    for (auto& [handler, timer] : timers) {
      if (now < timer.due) continue;
      timer.due = now + std::chrono::milliseconds(timer.periodMs);
      handler->vtbl->onTimer(handler);
    }
  }

  struct Timer {
    uint64_t periodMs = 0;
    std::chrono::steady_clock::time_point due;
  };
  std::map<v3::ITimerHandler*, Timer> timers;
  std::vector<std::pair<int, int>> resizeRequests;
  // One count shared by both interfaces: addRef, release and successful queries all change it.
  int refs = 0;

 private:
  struct FrameIface : v3::IPlugFrame {
    HostFrame* owner;
  };
  struct LoopIface : v3::IRunLoop {
    HostFrame* owner;
  };
  static HostFrame* Self(v3::IPlugFrame* s) { return static_cast<FrameIface*>(s)->owner; }
  static HostFrame* Self(v3::IRunLoop* s) { return static_cast<LoopIface*>(s)->owner; }

  v3::tresult QueryInterface(const char* iid, void** obj) {
    mCheck.Check("IPlugFrame::queryInterface");
    // FUnknown and IPlugFrame both yield the frame; the run loop is handed out only when offered.
    // Any other id nulls obj and leaves refs unchanged.
    if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIPlugFrameIid)) {
      *obj = &mFrame;
    } else if (mOfferRunLoop && v3::UidEquals(iid, v3::kIRunLoopIid)) {
      *obj = &mLoop;
    } else {
      *obj = nullptr;
      return v3::kNoInterface;
    }
    ++refs;
    return v3::kResultOk;
  }

  static const v3::IPlugFrameVtbl kFrameVtbl;
  static const v3::IRunLoopVtbl kLoopVtbl;

  MainThreadCheck& mCheck;
  HostWindow& mWindow;
  bool mOfferRunLoop;
  FrameIface mFrame;
  LoopIface mLoop;
};

inline const v3::IPlugFrameVtbl HostFrame::kFrameVtbl = {
    [](v3::IPlugFrame* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::IPlugFrame* s) -> v3::uint32 { return static_cast<v3::uint32>(++Self(s)->refs); },
    [](v3::IPlugFrame* s) -> v3::uint32 { return static_cast<v3::uint32>(--Self(s)->refs); },
    [](v3::IPlugFrame* s, v3::IPlugView* view, v3::ViewRect* rect) {
      HostFrame* self = Self(s);
      self->mCheck.Check("IPlugFrame::resizeView");
      // The rect is turned into a size, the parent window is resized first, and then the view gets
      // onSize with the same rect.
      const int w = rect->right - rect->left;
      const int h = rect->bottom - rect->top;
      self->resizeRequests.push_back({w, h});
      self->mWindow.ResizeParent(w, h);
      view->vtbl->onSize(view, rect);
      return v3::kResultOk;
    },
};

inline const v3::IRunLoopVtbl HostFrame::kLoopVtbl = {
    [](v3::IRunLoop* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::IRunLoop* s) -> v3::uint32 { return static_cast<v3::uint32>(++Self(s)->refs); },
    [](v3::IRunLoop* s) -> v3::uint32 { return static_cast<v3::uint32>(--Self(s)->refs); },
    [](v3::IRunLoop* s, v3::IEventHandler*, v3::FileDescriptor) {
      // File-descriptor handlers are not supported; the call is only thread-checked.
      Self(s)->mCheck.Check("IRunLoop::registerEventHandler");
      return v3::kNotImplemented;
    },
    [](v3::IRunLoop* s, v3::IEventHandler*) {
      Self(s)->mCheck.Check("IRunLoop::unregisterEventHandler");
      return v3::kNotImplemented;
    },
    [](v3::IRunLoop* s, v3::ITimerHandler* handler, v3::TimerInterval ms) {
      HostFrame* self = Self(s);
      self->mCheck.Check("IRunLoop::registerTimer");
      // A null handler or zero period is rejected. A period above 30 ms is flagged as a test
      // failure but still registered.
      if (!handler || ms == 0) return v3::kInvalidArgument;
      EXPECT_LE(ms, 30u) << "timer period";
      handler->vtbl->addRef(handler);
      // Registering a handler that is already present replaces its entry and restarts it as due
      // now.
      self->timers[handler] = {ms, std::chrono::steady_clock::now()};
      return v3::kResultOk;
    },
    [](v3::IRunLoop* s, v3::ITimerHandler* handler) {
      HostFrame* self = Self(s);
      self->mCheck.Check("IRunLoop::unregisterTimer");
      auto it = self->timers.find(handler);
      // An unknown handler is rejected without a release; otherwise release balances the addRef
      // from registerTimer.
      if (it == self->timers.end()) return v3::kInvalidArgument;
      self->timers.erase(it);
      handler->vtbl->release(handler);
      return v3::kResultOk;
    },
};

}  // namespace pulsetide::test
