// The editor's input end to end: synthetic pointer and key input (XTest) into the editor of the
// real CLAP module, opened in the window of a host that owns it on its own connection and runs
// a main loop. What the editor reports must reach the host on that loop's thread, while the
// editor is open: parameter gestures through params.flush after request_flush, state changes
// through mark_dirty, sizes through request_resize. Each test runs with two kinds of host: one
// that calls on_main_thread after request_callback, and one that never does (an empty stub, as
// in some hosts) but serves timers. Runs under an X server of its own (RunUnderXvfb.sh).

// gtest before Xlib, whose macros (None, Bool) would break its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ClapAbi.h"
#include "ClapTestSeam.h"
#include "TestPlatform.h"
// After the others: Xlib's macros.
#include "HostWindow.h"
#include "SyntheticInput.h"

namespace pulsetide::test {
namespace {

constexpr clap_id kMixId = 3;
constexpr clap_id kTimingId = 5;

// One connection open for the whole program: the X server resets when its last client leaves,
// and a test that connects during the reset would fail to.
class KeepServer : public ::testing::Environment {
 public:
  void SetUp() override { mDisplay = XOpenDisplay(nullptr); }
  void TearDown() override {
    if (mDisplay) XCloseDisplay(mDisplay);
    mDisplay = nullptr;
  }

 private:
  Display* mDisplay = nullptr;
};
::testing::Environment* const sKeepServer = ::testing::AddGlobalTestEnvironment(new KeepServer);

const clap_plugin_factory_t* ClapFactory() {
  static const clap_plugin_factory_t* factory = [] {
    const clap_plugin_factory_t* f = nullptr;
    if (void* handle = dlopen(PT_CLAP_MODULE, RTLD_NOW | RTLD_LOCAL)) {
      const auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
      if (entry && entry->init(PT_CLAP_MODULE))
        f = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    }
    return f;
  }();
  return factory;
}

// One event the plug-in sent the host.
struct HostEvent {
  uint16_t type = 0;
  clap_id param = 0;
  double value = 0.0;
};

// How the host's main loop reaches the plug-in.
enum class HostLoop {
  kCallback,  // on_main_thread after request_callback; no timers offered
  kTimers,    // request_callback ignored; clap.timer-support timers served
};

// A CLAP host with the extensions the editor reports through. Every call into it is checked to
// come from the main thread, except request_callback, which may come from any.
class ClapInputHost {
 public:
  ClapInputHost(MainThreadCheck& check, const std::string& registry, HostWindow& window,
                HostLoop loop)
      : mCheck(check), mRegistry(registry), mWindow(window), mLoop(loop) {
    mHost.clap_version = CLAP_VERSION_INIT;
    mHost.host_data = this;
    mHost.name = "Pulsetide input test host";
    mHost.vendor = "Velloran";
    mHost.url = "";
    mHost.version = "1.0";
    mHost.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
      auto* self = static_cast<ClapInputHost*>(h->host_data);
      if (!std::strcmp(id, PT_CLAP_EXT_TEST_REGISTRY)) return &self->mSeam;
      if (!std::strcmp(id, CLAP_EXT_GUI)) return &self->mGui;
      if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &self->mParams;
      if (!std::strcmp(id, CLAP_EXT_STATE)) return &self->mState;
      if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) && self->mLoop == HostLoop::kTimers)
        return &self->mTimers;
      return nullptr;
    };
    mHost.request_restart = [](const clap_host_t* h) {
      Self(h)->mCheck.Check("request_restart");
      ++Self(h)->restartRequests;
    };
    mHost.request_process = [](const clap_host_t*) {};
    mHost.request_callback = [](const clap_host_t* h) { Self(h)->callbackRequested.store(true); };
    mSeam.segment_name = mRegistry.c_str();
    mGui.resize_hints_changed = [](const clap_host_t* h) {
      Self(h)->mCheck.Check("resize_hints_changed");
    };
    mGui.request_resize = [](const clap_host_t* h, uint32_t w, uint32_t hgt) {
      ClapInputHost* self = Self(h);
      self->mCheck.Check("request_resize");
      self->resizeRequests.push_back({w, hgt});
      // As a host does: the frame takes the size, and the plug-in is told.
      self->mWindow.ResizeParent(static_cast<int>(w), static_cast<int>(hgt));
      self->gui->set_size(self->plugin, w, hgt);
      return true;
    };
    mGui.request_show = [](const clap_host_t*) { return false; };
    mGui.request_hide = [](const clap_host_t*) { return false; };
    mGui.closed = [](const clap_host_t* h, bool) { Self(h)->mCheck.Check("closed"); };
    mParams.rescan = [](const clap_host_t* h, uint32_t) { Self(h)->mCheck.Check("rescan"); };
    mParams.clear = [](const clap_host_t* h, clap_id, uint32_t) { Self(h)->mCheck.Check("clear"); };
    mParams.request_flush = [](const clap_host_t* h) {
      Self(h)->mCheck.Check("request_flush");
      Self(h)->flushRequested = true;
    };
    mState.mark_dirty = [](const clap_host_t* h) {
      Self(h)->mCheck.Check("mark_dirty");
      ++Self(h)->dirtyMarks;
    };
    mTimers.register_timer = [](const clap_host_t* h, uint32_t periodMs, clap_id* id) {
      ClapInputHost* self = Self(h);
      self->mCheck.Check("register_timer");
      if (!id || periodMs == 0) return false;
      EXPECT_LE(periodMs, 30u) << "timer period";
      *id = self->mNextTimer++;
      self->timers[*id] = {periodMs, std::chrono::steady_clock::now()};
      return true;
    };
    mTimers.unregister_timer = [](const clap_host_t* h, clap_id id) {
      ClapInputHost* self = Self(h);
      self->mCheck.Check("unregister_timer");
      return self->timers.erase(id) == 1;
    };
    mOut.ctx = this;
    mOut.try_push = [](const clap_output_events_t* list, const clap_event_header_t* e) {
      auto* self = static_cast<ClapInputHost*>(list->ctx);
      self->mCheck.Check("output event");
      HostEvent event;
      event.type = e->type;
      if (e->type == CLAP_EVENT_PARAM_VALUE) {
        const auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
        event.param = v->param_id;
        event.value = v->value;
      } else {
        event.param = reinterpret_cast<const clap_event_param_gesture_t*>(e)->param_id;
      }
      self->events.push_back(event);
      return true;
    };
    mIn.size = [](const clap_input_events_t*) -> uint32_t { return 0; };
    mIn.get = [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* {
      return nullptr;
    };

    const clap_plugin_factory_t* factory = ClapFactory();
    if (!factory) return;
    plugin = factory->create_plugin(factory, &mHost, "com.Velloran.Pulsetide");
    if (!plugin || !plugin->init(plugin)) return;
    gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    params =
        static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    timerSupport = static_cast<const clap_plugin_timer_support_t*>(
        plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
  }
  ~ClapInputHost() {
    if (plugin) plugin->destroy(plugin);
  }
  ClapInputHost(const ClapInputHost&) = delete;
  ClapInputHost& operator=(const ClapInputHost&) = delete;

  bool Open(Window parent) {
    if (!gui || !gui->create(plugin, CLAP_WINDOW_API_X11, false)) return false;
    clap_window_t w{};
    w.api = CLAP_WINDOW_API_X11;
    w.x11 = parent;
    return gui->set_parent(plugin, &w);
  }
  // One pass of the host's main loop. The plug-in is not processing, so its events come
  // through params.flush on this thread.
  void Pump() {
    if (callbackRequested.exchange(false) && mLoop == HostLoop::kCallback)
      plugin->on_main_thread(plugin);
    const auto now = std::chrono::steady_clock::now();
    std::vector<clap_id> due;
    for (auto& [id, timer] : timers) {
      if (now < timer.due) continue;
      timer.due = now + std::chrono::milliseconds(timer.periodMs);
      due.push_back(id);
    }
    // A timer may be unregistered by an earlier one's call.
    for (clap_id id : due)
      if (timers.count(id) && timerSupport) timerSupport->on_timer(plugin, id);
    if (flushRequested) {
      flushRequested = false;
      params->flush(plugin, &mIn, &mOut);
    }
  }
  double Value(clap_id id) const {
    double v = -1.0;
    params->get_value(plugin, id, &v);
    return v;
  }
  std::string SavedState() const {
    std::string bytes;
    clap_ostream_t out{};
    out.ctx = &bytes;
    out.write = [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
      static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(buffer), size);
      return static_cast<int64_t>(size);
    };
    return state->save(plugin, &out) ? bytes : std::string();
  }

  const clap_input_events_t* InputEvents() const { return &mIn; }
  const clap_output_events_t* OutputEvents() const { return &mOut; }

  const clap_plugin_t* plugin = nullptr;
  const clap_plugin_gui_t* gui = nullptr;
  const clap_plugin_params_t* params = nullptr;
  const clap_plugin_state_t* state = nullptr;
  const clap_plugin_timer_support_t* timerSupport = nullptr;
  std::atomic<bool> callbackRequested{false};
  struct Timer {
    uint32_t periodMs = 0;
    std::chrono::steady_clock::time_point due;
  };
  std::map<clap_id, Timer> timers;
  bool flushRequested = false;
  int dirtyMarks = 0;
  std::atomic<int> restartRequests{0};
  std::vector<HostEvent> events;
  std::vector<std::pair<uint32_t, uint32_t>> resizeRequests;

 private:
  static ClapInputHost* Self(const clap_host_t* h) {
    return static_cast<ClapInputHost*>(h->host_data);
  }
  MainThreadCheck& mCheck;
  std::string mRegistry;
  HostWindow& mWindow;
  HostLoop mLoop;
  clap_id mNextTimer = 7;
  clap_host_t mHost{};
  clap_host_gui_t mGui{};
  clap_host_params_t mParams{};
  clap_host_state_t mState{};
  clap_host_timer_support_t mTimers{};
  pt_clap_test_registry_t mSeam{};
  clap_output_events_t mOut{};
  clap_input_events_t mIn{};
};

class EditorInputHost : public ::testing::TestWithParam<HostLoop> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under an X server (RunUnderXvfb.sh)";
    ASSERT_NE(window.display, nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(window.display, &event, &error, &major, &minor));
    window.CreateParent(720, 320);
    // The host's window takes the keyboard, as a host's editor frame has it; it hears keys.
    XSelectInput(window.display, window.parent, KeyPressMask | KeyReleaseMask);
    XSetInputFocus(window.display, window.parent, RevertToParent, CurrentTime);
    XSync(window.display, False);
    ASSERT_NE(host.plugin, nullptr);
    ASSERT_TRUE(host.Open(window.parent));
    Run(100);
  }
  void TearDown() override {
    if (host.gui) host.gui->destroy(host.plugin);
    EXPECT_TRUE(host.timers.empty()) << "a timer outlives the editor";
    EXPECT_EQ(check.offThread.load(), 0);
  }

  // The host's main loop until done() or 5 s (a slow machine, a sanitizer); done() at the end.
  template <class Done>
  bool RunUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) Run(5);
    return done();
  }
  bool Renaming() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(window.display, &focus, &revert);
    return focus != window.parent;  // the editor took the keyboard
  }
  // The host's main loop for ms milliseconds; the key presses its own window received count.
  void Run(double ms) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
    do {
      while (XPending(window.display) > 0) {
        XEvent e;
        XNextEvent(window.display, &e);
        if (e.type == KeyPress && e.xkey.window == window.parent) ++hostKeyPresses;
      }
      host.Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
  }
  // Synthetic input, as a user gives it; positions in the parent (at the screen's origin).
  void MoveTo(int x, int y) { FakeMove(window.display, x, y); }
  void Button(bool down) { FakeButton(window.display, down); }
  void Click(int x, int y) { FakeClick(window.display, x, y); }
  void Key(KeySym sym) { FakeKey(window.display, sym); }

  HostWindow window;
  MainThreadCheck check;
  std::string registry = "pt_test_input_host_" + std::to_string(::getpid());
  ClapInputHost host{check, registry, window, GetParam()};
  int hostKeyPresses = 0;
};

TEST_P(EditorInputHost, SliderDragIsOneGestureOnTheHostsMainThread) {
  MoveTo(594, 105);  // Mix, middle
  Button(true);
  Run(50);
  MoveTo(620, 160);  // below the track: the horizontal position counts
  Run(50);
  MoveTo(650, 105);
  Run(50);
  Button(false);
  ASSERT_TRUE(RunUntil([&] {
    return !host.events.empty() && host.events.back().type == CLAP_EVENT_PARAM_GESTURE_END;
  }));

  ASSERT_GE(host.events.size(), 3u);
  EXPECT_EQ(host.events.front().type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
  EXPECT_EQ(host.events.back().type, CLAP_EVENT_PARAM_GESTURE_END);
  int values = 0;
  for (const HostEvent& e : host.events) {
    EXPECT_EQ(e.param, kMixId);
    values += e.type == CLAP_EVENT_PARAM_VALUE;
  }
  EXPECT_GE(values, 2);
  const HostEvent* last = nullptr;
  for (const HostEvent& e : host.events)
    if (e.type == CLAP_EVENT_PARAM_VALUE) last = &e;
  ASSERT_NE(last, nullptr);
  // The host's value is the plug-in's: x 650 is 0.9 along the Mix track.
  EXPECT_EQ(last->value, host.Value(kMixId));
  EXPECT_NEAR(host.Value(kMixId), 0.9, 0.01);
  EXPECT_EQ(host.dirtyMarks, 0) << "a parameter is automation, not a state change";
}

// A click on either side of the timing switch is one gesture of the Timing parameter with that
// side's value. A new timing brings a new latency, which takes a restart: the host is asked on
// its main thread, like everything else.
TEST_P(EditorInputHost, TimingSwitchClicksAreGesturesOnTheHostsMainThread) {
  struct Side {
    int x;
    double value;
  };
  for (const Side side : {Side{630, 1.0}, Side{560, 0.0}}) {
    host.events.clear();
    Click(side.x, 164);
    ASSERT_TRUE(RunUntil([&] {
      return !host.events.empty() && host.events.back().type == CLAP_EVENT_PARAM_GESTURE_END;
    })) << "x "
        << side.x;
    ASSERT_EQ(host.events.size(), 3u) << "x " << side.x;
    EXPECT_EQ(host.events[0].type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(host.events[1].type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(host.events[1].value, side.value);
    EXPECT_EQ(host.events[2].type, CLAP_EVENT_PARAM_GESTURE_END);
    for (const HostEvent& e : host.events) EXPECT_EQ(e.param, kTimingId);
    EXPECT_EQ(host.Value(kTimingId), side.value);
  }
  // Aligned asks for the restart that brings its latency; back to Live before any restart, the
  // timing in effect never changed and nothing more is asked.
  ASSERT_TRUE(RunUntil([&] { return host.restartRequests.load() > 0; }));
  Run(50);
  EXPECT_EQ(host.restartRequests.load(), 1);
  EXPECT_EQ(host.dirtyMarks, 0) << "a parameter is automation, not a state change";
}

TEST_P(EditorInputHost, RenameByDoubleClickTypingAndEnter) {
  Click(360, 20);
  Click(360, 20);
  ASSERT_TRUE(RunUntil([&] { return Renaming(); }));
  for (int i = 0; i < 20; ++i) Key(XK_BackSpace);
  for (const KeySym k : {XK_k, XK_i, XK_c, XK_k}) Key(k);
  Key(XK_Return);
  ASSERT_TRUE(RunUntil([&] { return host.dirtyMarks > 0; }));
  Run(50);
  EXPECT_EQ(host.dirtyMarks, 1) << "the host was told the state changed";
  const std::string saved = host.SavedState();
  EXPECT_NE(saved.find(std::string("kick\0", 5)), std::string::npos) << "the saved state holds it";
  EXPECT_EQ(hostKeyPresses, 0) << "while renaming, keys go to the editor";
  // Renaming over, the keyboard is back with the host's window.
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(window.display, &focus, &revert);
  EXPECT_EQ(focus, window.parent);
}

TEST_P(EditorInputHost, AKeyWhileNotRenamingReachesTheHostsWindow) {
  MoveTo(400, 250);  // over the editor's scope
  Run(50);
  Key(XK_a);
  Key(XK_space);
  Run(100);
  EXPECT_EQ(hostKeyPresses, 2);
  EXPECT_EQ(host.dirtyMarks, 0);
}

TEST_P(EditorInputHost, GripDragAsksTheHostOnItsMainThread) {
  MoveTo(712, 312);
  Button(true);
  Run(50);
  MoveTo(812, 312);
  Run(100);
  Button(false);
  ASSERT_TRUE(RunUntil([&] { return !host.resizeRequests.empty(); }));
  EXPECT_EQ(host.resizeRequests.front(), std::make_pair(820u, 364u));
  // The host applied it: the stored size follows, and the editor's window with it.
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(host.gui->get_size(host.plugin, &w, &h));
  EXPECT_EQ(w, 820u);
  EXPECT_EQ(h, 364u);
}

TEST_P(EditorInputHost, PeerLineBindsToASenderInAnotherProcess) {
  ChildProcess sender({PT_GROOVE_PEER, registry, "0", "Drums"});
  ASSERT_TRUE(sender.Send(""));  // constructed, a member of the registry
  Run(100);                      // the editor's peer list has it
  Click(360, 58);                // the peer line: the first other instance
  ASSERT_TRUE(RunUntil([&] { return host.dirtyMarks > 0; }));
  EXPECT_EQ(host.dirtyMarks, 1) << "the chosen peer is part of the saved state";
  EXPECT_NE(host.SavedState().find(std::string("Drums\0", 6)), std::string::npos);

  // The plug-in (role Both) now rides its gain on the sender's hits.
  ASSERT_TRUE(host.plugin->activate(host.plugin, 48000.0, 64, 64));
  ASSERT_TRUE(host.plugin->start_processing(host.plugin));
  std::vector<float> inL(64, 0.25f), inR(64, 0.25f), outL(64), outR(64);
  float* ins[2] = {inL.data(), inR.data()};
  float* outs[2] = {outL.data(), outR.data()};
  clap_audio_buffer_t in{ins, nullptr, 2, 0, 0};
  clap_audio_buffer_t out{outs, nullptr, 2, 0, 0};
  clap_process_t process{};
  process.steady_time = -1;
  process.frames_count = 64;
  process.audio_inputs = &in;
  process.audio_outputs = &out;
  process.audio_inputs_count = 1;
  process.audio_outputs_count = 1;
  process.in_events = host.InputEvents();
  process.out_events = host.OutputEvents();
  double peak = 0.0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(sender.Send(i % 50 < 4 ? "block 1.0" : "block 0.0"));
    ASSERT_EQ(host.plugin->process(host.plugin, &process), CLAP_PROCESS_CONTINUE);
    peak = std::max(peak, static_cast<double>(outL.back() / inL.back()));
  }
  EXPECT_GT(peak, 2.0) << "the gain follows the sender in the other process";
  host.plugin->stop_processing(host.plugin);
  host.plugin->deactivate(host.plugin);
  ASSERT_TRUE(sender.Send("quit"));
}

INSTANTIATE_TEST_SUITE_P(HostLoops, EditorInputHost,
                         ::testing::Values(HostLoop::kCallback, HostLoop::kTimers),
                         [](const ::testing::TestParamInfo<HostLoop>& loop) {
                           return loop.param == HostLoop::kCallback ? "RequestCallback"
                                                                    : "TimersOnly";
                         });

}  // namespace
}  // namespace pulsetide::test
