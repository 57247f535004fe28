// The editor in a host's window, through the real modules, under an X server of the test's own
// (see RunUnderXvfb.sh). The host owns the parent window on its own connection and runs a main
// loop; every host call must come from that loop's thread.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "EditorPainter.h"
#include "FormatHosts.h"

namespace pulsetide::test {
namespace {

constexpr double kFrameMs = 16.666;

// The host's own X error handler, installed before any editor exists, as a host does at
// start-up; it counts what reaches it.
std::atomic<int> sHostErrors{0};
const bool sHostHandlerInstalled = [] {
  XSetErrorHandler([](Display*, XErrorEvent*) {
    sHostErrors.fetch_add(1);
    return 0;
  });
  return true;
}();

ClapEditorModule& Clap() {
  static ClapEditorModule module(PT_CLAP_MODULE);
  return module;
}

// The VST3 module, entered once, with a factory whose instances join the test's registry.
struct Vst3Editor {
  Vst3Editor() : module(PT_VST3_MODULE) {
    if (!module.Handle() || !module.Entry().moduleEntry(module.Handle())) return;
    factory = Ref<v3::IPluginFactory>(module.Entry().getPluginFactory());
    auto f3 = Query<v3::IPluginFactory3>(factory.get(), v3::kIPluginFactory3Iid);
    if (f3) f3.vt()->setHostContext(f3.get(), context.Unknown());
  }
  Vst3Instance Create(std::string* name) {
    Vst3Instance inst = CreateInstance(factory.get(), context.Unknown());
    if (name && inst.component) {
      // The display name as the instance saves it (the name field of its state).
      const std::vector<uint8_t> state = inst.State();
      const char* field = reinterpret_cast<const char*>(state.data() + 8);
      *name = state.size() >= 72 ? std::string(field, strnlen(field, 63)) : std::string();
    }
    return inst;
  }
  Vst3Module module;
  ScopedSegment segment{"editor"};
  HostContext context{segment.Name()};
  Ref<v3::IPluginFactory> factory;
};

Vst3Editor& Vst3() {
  static Vst3Editor editor;
  return editor;
}

class EditorWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under an X server (RunUnderXvfb.sh)";
    ASSERT_NE(host.display, nullptr) << "cannot connect to " << std::getenv("DISPLAY");
    host.ClearResources();
  }
  void TearDown() override {
    if (host.display) host.ClearResources();
    EXPECT_EQ(check.offThread.load(), 0);
  }

  // Runs the host's main loop for ms milliseconds.
  template <class... Pumps>
  void Run(double ms, Pumps&... pumps) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
    do {
      host.Pump();
      (pumps.Pump(), ...);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
  }
  // Runs the main loop until done() or 2 s; the milliseconds it took, or -1.
  template <class Done, class... Pumps>
  double RunUntil(Done done, Pumps&... pumps) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
      host.Pump();
      (pumps.Pump(), ...);
      if (done())
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1.0;
  }

  // The one child window the editor made in the parent.
  Window EditorChild() {
    const auto kids = host.Children(host.parent);
    return kids.size() == 1 ? kids[0] : 0;
  }

  // The parent's pixels equal the painter's frame for a fresh instance named name, at width by
  // height; both pictures are kept next to the test for a person to look at.
  void ExpectShowsFrame(const std::string& name, int width, int height, const std::string& tag,
                        const EditorFrameState& base = {}) {
    EditorFrameState state = base;
    state.width = width;
    state.height = height;
    state.instanceName = name;
    state.scope.assign(kScopePoints, 0.0f);
    EditorPainter painter;
    painter.Paint(state);
    ASSERT_EQ(painter.Width(), width);
    Screenshot expected;
    expected.width = width;
    expected.height = height;
    expected.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(painter.Pixels() + y * painter.Stride());
      for (int x = 0; x < width; ++x)
        expected.pixels[static_cast<size_t>(y * width + x)] = row[x] & 0xFFFFFFu;
    }
    // The frame arrives within a few frames of the window's size.
    Screenshot shot;
    int differing = 0;
    for (int attempt = 0; attempt < 40; ++attempt) {
      shot = host.Shoot(width, height);
      differing = 0;
      for (size_t i = 0; i < shot.pixels.size(); ++i) {
        const uint32_t a = shot.pixels[i];
        const uint32_t b = expected.pixels[i];
        for (int c = 0; c < 24; c += 8) {
          const int d = static_cast<int>((a >> c) & 0xFF) - static_cast<int>((b >> c) & 0xFF);
          if (d > 2 || d < -2) {
            ++differing;
            break;
          }
        }
      }
      if (differing == 0) break;
      Run(kFrameMs);
    }
    shot.SavePng(ArtifactPath(tag + "-shown.png"));
    expected.SavePng(ArtifactPath(tag + "-expected.png"));
    EXPECT_EQ(differing, 0) << tag << ": pixels that differ from the painter's frame (see "
                            << ArtifactPath(tag + "-shown.png") << ")";
  }

  MainThreadCheck check;
  HostWindow host;
};

// ---- CLAP ----

TEST_F(EditorWindowTest, ClapEditorAppearsInTheHostsWindow) {
  ClapEditorHost clap(Clap(), check, Vst3().segment.Name());
  ASSERT_TRUE(clap.gui);
  ASSERT_TRUE(clap.gui->create(clap.plugin, CLAP_WINDOW_API_X11, false));
  uint32_t w = 0;
  uint32_t h = 0;
  ASSERT_TRUE(clap.gui->get_size(clap.plugin, &w, &h));
  EXPECT_EQ(w, 720u);
  EXPECT_EQ(h, 320u);
  host.CreateParent(720, 320);
  ASSERT_TRUE(clap.SetParent(host.parent));
  // The child exists, mapped, as set_parent returns.
  const Window child = EditorChild();
  ASSERT_NE(child, 0u);
  EXPECT_EQ(host.ClassOf(child), "Pulsetide");
  int x = -1, y = -1, cw = 0, ch = 0;
  EXPECT_TRUE(host.Geometry(child, x, y, cw, ch));
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(cw, 720);
  EXPECT_EQ(ch, 320);
  Run(5 * kFrameMs, clap);
  ExpectShowsFrame(clap.name, 720, 320, "clap-720x320");
  if (clap.name == "Pulsetide #1") {
    // The first instance of the process shows the drawing's reference frame, within the
    // tolerance the drawing's own tests allow for text rasterised by another library build.
    const Screenshot reference = Screenshot::LoadPng(PT_EDITOR_REFERENCE);
    const Screenshot shot = host.Shoot(720, 320);
    ASSERT_EQ(reference.width, 720) << PT_EDITOR_REFERENCE;
    ASSERT_EQ(reference.height, 320);
    EXPECT_LE(shot.VisibleDifferences(reference, 8), 40)
        << "pixels that differ visibly from " << PT_EDITOR_REFERENCE;
  }
  // The host changes three parameters: only the rectangle around the controls is redrawn and
  // shown, and the window then shows the whole new frame.
  clap.FlushParams({{3, 0.375}, {4, 0.0}, {5, 1.0}});  // Mix -6 dB, Role Sender, Timing Aligned
  EditorFrameState changed;
  changed.params[3] = -6.0;
  changed.params[4] = 0.0;
  changed.params[5] = 1.0;
  ExpectShowsFrame(clap.name, 720, 320, "clap-params", changed);
  // Later partial updates build on the back buffer that the first one completed (with OpenGL:
  // copied in from the texture rather than drawn): again exactly the new frame, the right way up.
  clap.FlushParams({{0, 0.9}});
  changed.params[0] = 0.9;
  ExpectShowsFrame(clap.name, 720, 320, "clap-params-2", changed);
  clap.FlushParams({{1, 0.0}, {3, 1.0}});
  changed.params[1] = 0.1;
  changed.params[3] = 24.0;
  ExpectShowsFrame(clap.name, 720, 320, "clap-params-3", changed);
  EXPECT_TRUE(clap.gui->show(clap.plugin));
  clap.gui->destroy(clap.plugin);
  EXPECT_TRUE(host.Children(host.parent).empty());
}

TEST_F(EditorWindowTest, ChildFollowsTheParentWithTheCanvasCentred) {
  ClapEditorHost clap(Clap(), check, Vst3().segment.Name());
  ASSERT_TRUE(clap.gui->create(clap.plugin, CLAP_WINDOW_API_X11, false));
  host.CreateParent(720, 320);
  ASSERT_TRUE(clap.SetParent(host.parent));
  const Window child = EditorChild();
  ASSERT_NE(child, 0u);
  Run(3 * kFrameMs, clap);
  struct Case {
    int w, h;
  };
  // Wider, taller and smaller than the design's proportions.
  for (const Case c : {Case{1000, 400}, Case{800, 600}, Case{500, 300}}) {
    host.ResizeParent(c.w, c.h);
    ASSERT_TRUE(
        clap.gui->set_size(clap.plugin, static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.h)));
    const double ms = RunUntil(
        [&] {
          int x = 0, y = 0, cw = 0, ch = 0;
          return host.Geometry(child, x, y, cw, ch) && cw == c.w && ch == c.h;
        },
        clap);
    ASSERT_GE(ms, 0.0) << "the child did not follow " << c.w << "x" << c.h;
    std::printf("child followed %dx%d after %.1f ms (%.1f frames)\n", c.w, c.h, ms, ms / kFrameMs);
    ExpectShowsFrame(clap.name, c.w, c.h,
                     "clap-" + std::to_string(c.w) + "x" + std::to_string(c.h));
  }
  // The host's size is the stored size for the next opening.
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(clap.gui->get_size(clap.plugin, &w, &h));
  EXPECT_EQ(w, 500u);
  EXPECT_EQ(h, 300u);
  clap.gui->destroy(clap.plugin);
}

// The frame the painter draws for a fresh instance named name at width by height.
Screenshot PaintedFrame(const std::string& name, int width, int height,
                        const EditorFrameState& base = {}) {
  EditorFrameState state = base;
  state.width = width;
  state.height = height;
  state.instanceName = name;
  state.scope.assign(kScopePoints, 0.0f);
  EditorPainter painter;
  painter.Paint(state);
  Screenshot frame;
  frame.width = width;
  frame.height = height;
  frame.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(painter.Pixels() + y * painter.Stride());
    for (int x = 0; x < width; ++x)
      frame.pixels[static_cast<size_t>(y * width + x)] = row[x] & 0xFFFFFFu;
  }
  return frame;
}

// The colour of the host's window (HostWindow), which the editor never draws, and the editor
// window's own background (also its frames' between the controls).
constexpr uint32_t kHostBackground = 0xFF00FFu;
constexpr uint32_t kEditorBackground = 0x0D0D0Du;

// Whether the shot's top-left shows the frame, over the area both cover: every pixel that is not
// a background (the host's around an editor window smaller than it, the editor window's where
// nothing is drawn yet) is the frame's.
bool ShowsAtOrigin(const Screenshot& shot, const Screenshot& frame) {
  const int w = std::min(shot.width, frame.width);
  const int h = std::min(shot.height, frame.height);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t a = shot.At(x, y);
      if (a == kHostBackground || a == kEditorBackground) continue;
      const uint32_t b = frame.At(x, y);
      for (int c = 0; c < 24; c += 8) {
        const int d = static_cast<int>((a >> c) & 0xFF) - static_cast<int>((b >> c) & 0xFF);
        if (d > 2 || d < -2) return false;
      }
    }
  return true;
}

// At scale 2 the host resizes the editor again and again while the machine is busy and a control
// has just changed (a partial frame on its way). Until 50 ms after each set_size, every picture
// the window shows is a frame from its top-left corner (the new one, or one the editor showed
// before; cut where the editor's window has not followed the host's yet, or by the window's
// background where it is not drawn yet): never a frame shifted by a change of size.
TEST_F(EditorWindowTest, ResizesUnderLoadShowWholeFrames) {
  ClapEditorHost clap(Clap(), check, Vst3().segment.Name());
  ASSERT_TRUE(clap.gui->create(clap.plugin, CLAP_WINDOW_API_X11, false));
  ASSERT_TRUE(clap.gui->set_scale(clap.plugin, 2.0));
  host.CreateParent(1440, 640);
  ASSERT_TRUE(clap.SetParent(host.parent));
  ExpectShowsFrame(clap.name, 1440, 640, "resize-start");
  // Load: two threads that never sleep, on top of whatever else the machine runs.
  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i)
    load.emplace_back([&] {
      volatile uint64_t n = 0;
      while (busy.load(std::memory_order_relaxed)) n = n + 1;
    });
  struct Size {
    int w, h;
  };
  // Larger and smaller by turns, and back to the design's double.
  const Size sizes[] = {{1800, 800}, {1440, 640}, {1620, 720}, {1260, 560}, {1440, 640}};
  // The painter's frames, each made once.
  std::map<std::tuple<int, int, double>, Screenshot> frames;
  auto frame = [&](Size size, double mix) -> const Screenshot& {
    Screenshot& f = frames[{size.w, size.h, mix}];
    if (f.pixels.empty()) {
      EditorFrameState state;
      state.params[3] = std::round((-24.0 + 48.0 * mix) * 10.0) / 10.0;  // Mix keeps 0.1 dB steps
      f = PaintedFrame(clap.name, size.w, size.h, state);
    }
    return f;
  };
  for (const Size size : sizes)
    for (const double m : {0.3, 0.5, 0.7}) frame(size, m);
  Size previous{1440, 640};
  double mix = 0.5;  // the host's value of Mix
  int pictures = 0;
  int shifted = 0;
  for (int round = 0; round < 4; ++round) {
    for (const Size s : sizes) {
      mix = mix > 0.6 ? 0.3 : mix + 0.2;
      clap.FlushParams({{3, mix}});
      host.ResizeParent(s.w, s.h);
      ASSERT_TRUE(
          clap.gui->set_size(clap.plugin, static_cast<uint32_t>(s.w), static_cast<uint32_t>(s.h)));
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      bool last = false;
      while (!last) {
        last = std::chrono::steady_clock::now() >= end;
        host.Pump();
        clap.Pump();
        const Screenshot shot = host.Shoot(s.w, s.h);
        ++pictures;
        bool whole = false;
        for (auto it = frames.begin(); it != frames.end() && !whole; ++it)
          whole = ShowsAtOrigin(shot, it->second);
        if (!whole && shifted++ < 5) {
          const std::string tag = "resize-" + std::to_string(round) + "-" + std::to_string(s.w) +
                                  "x" + std::to_string(s.h);
          shot.SavePng(ArtifactPath(tag + "-shown.png"));
          ADD_FAILURE() << "after the resize from " << previous.w << "x" << previous.h << " to "
                        << s.w << "x" << s.h << " the window shows no whole frame (see "
                        << ArtifactPath(tag + "-shown.png") << ")";
        }
      }
      previous = s;
    }
  }
  busy.store(false);
  for (std::thread& t : load) t.join();
  std::printf("%d pictures over 20 resizes, %d of them no whole frame\n", pictures, shifted);
  clap.gui->destroy(clap.plugin);
}

// A host that resizes the editor's own window is followed too.
TEST_F(EditorWindowTest, HostMayResizeTheChildDirectly) {
  ClapEditorHost clap(Clap(), check, Vst3().segment.Name());
  ASSERT_TRUE(clap.gui->create(clap.plugin, CLAP_WINDOW_API_X11, false));
  host.CreateParent(900, 400);
  ASSERT_TRUE(clap.SetParent(host.parent));
  const Window child = EditorChild();
  ASSERT_NE(child, 0u);
  Run(3 * kFrameMs, clap);
  XResizeWindow(host.display, child, 900, 400);
  XSync(host.display, False);
  ExpectShowsFrame(clap.name, 900, 400, "clap-direct-900x400");
  clap.gui->destroy(clap.plugin);
}

// Open, close and destroy the parent, in every order a host may choose: nothing stays behind.
TEST_F(EditorWindowTest, HundredCyclesLeaveNothingBehind) {
  ClapEditorHost clap(Clap(), check, Vst3().segment.Name());
  auto cycle = [&](int i) {
    ASSERT_TRUE(clap.gui->create(clap.plugin, CLAP_WINDOW_API_X11, false));
    host.CreateParent(720, 320);
    ASSERT_TRUE(clap.SetParent(host.parent)) << "cycle " << i;
    Run(2 * kFrameMs, clap);
    switch (i % 3) {
      case 0:  // the usual order
        clap.gui->destroy(clap.plugin);
        host.DestroyParent();
        break;
      case 1:  // the host destroys its window first, then closes at once
        host.DestroyParent();
        clap.gui->destroy(clap.plugin);
        break;
      default:  // the host destroys its window, the editor notices, the host closes later
        host.DestroyParent();
        Run(2 * kFrameMs, clap);
        clap.gui->destroy(clap.plugin);
        break;
    }
  };
  cycle(0);  // the first opening loads what stays loaded (OpenGL, fonts)
  const int hostErrors = sHostErrors.load();
  const ProcessResources before = ProcessResources::Now();
  const int clients = host.ClientCount();
  ASSERT_GT(clients, 0) << "the X-Resource extension counts the server's clients";
  const int windows = host.CountWindows();
  for (int i = 0; i < 100; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  const ProcessResources after = ProcessResources::Now();
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(host.ClientCount(), clients);
  EXPECT_EQ(host.CountWindows(), windows);
  EXPECT_EQ(sHostErrors.load(), hostErrors) << "an editor's X error reached the host's handler";
}

// The editor's handler passes the host's own errors on to the host's handler.
TEST_F(EditorWindowTest, TheHostsErrorsStillReachTheHostsHandler) {
  ASSERT_TRUE(sHostHandlerInstalled);
  ClapEditorHost clap(Clap(), check, Vst3().segment.Name());
  ASSERT_TRUE(clap.gui->create(clap.plugin, CLAP_WINDOW_API_X11, false));
  host.CreateParent(720, 320);
  ASSERT_TRUE(clap.SetParent(host.parent));  // the editor's handler is in place from here
  Run(2 * kFrameMs, clap);
  const int before = sHostErrors.load();
  XMapWindow(host.display, XAllocID(host.display));  // no such window: BadWindow
  XSync(host.display, False);
  EXPECT_EQ(sHostErrors.load(), before + 1);
  clap.gui->destroy(clap.plugin);
}

// The host's scale wins; without one the display's Xft.dpi sets it.
TEST_F(EditorWindowTest, ScaleFromTheHostOrTheDisplay) {
  struct Case {
    const char* resources;
    double hostScale;  // 0: none given
    uint32_t w, h;
  };
  const Case cases[] = {
      {"", 0.0, 720, 320},
      {"Xft.dpi:\t144\n", 0.0, 1080, 480},
      {"Xft.antialias:\t1\nXft.dpi:\t120\n", 0.0, 900, 400},
      {"Xft.dpi:\t144\n", 1.0, 720, 320},
      {"Xft.dpi:\t144\n", 2.0, 1440, 640},
      {"Xft.dpi:\t96\n", 5.0, 2160, 960},
      {"Xft.dpi:\tnonsense\n", 0.0, 720, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.resources) + " host scale " + std::to_string(c.hostScale));
    host.SetResources(c.resources);
    ClapEditorHost clap(Clap(), check, Vst3().segment.Name());
    ASSERT_TRUE(clap.gui->create(clap.plugin, CLAP_WINDOW_API_X11, false));
    if (c.hostScale > 0.0) {
      EXPECT_TRUE(clap.gui->set_scale(clap.plugin, c.hostScale));
    }
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(clap.gui->get_size(clap.plugin, &w, &h));
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    clap.gui->destroy(clap.plugin);
  }
  EXPECT_FALSE([&] {
    ClapEditorHost clap(Clap(), check, Vst3().segment.Name());
    clap.gui->create(clap.plugin, CLAP_WINDOW_API_X11, false);
    const bool r = clap.gui->set_scale(clap.plugin, -1.0);
    clap.gui->destroy(clap.plugin);
    return r;
  }()) << "a scale that does not apply is refused";

  // Opened at the display's scale, the editor fills the size the host was told.
  host.SetResources("Xft.dpi:\t144\n");
  ClapEditorHost clap(Clap(), check, Vst3().segment.Name());
  ASSERT_TRUE(clap.gui->create(clap.plugin, CLAP_WINDOW_API_X11, false));
  host.CreateParent(1080, 480);
  ASSERT_TRUE(clap.SetParent(host.parent));
  int x = 0, y = 0, cw = 0, ch = 0;
  ASSERT_TRUE(host.Geometry(EditorChild(), x, y, cw, ch));
  EXPECT_EQ(cw, 1080);
  EXPECT_EQ(ch, 480);
  Run(3 * kFrameMs, clap);
  ExpectShowsFrame(clap.name, 1080, 480, "clap-dpi144");
  clap.gui->destroy(clap.plugin);
}

TEST_F(EditorWindowTest, WithoutADisplayNoEditorIsOffered) {
  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  {
    ClapEditorHost clap(Clap(), check, Vst3().segment.Name());
    ASSERT_TRUE(clap.gui);
    EXPECT_FALSE(clap.gui->create(clap.plugin, CLAP_WINDOW_API_X11, false));
    std::string name;
    Vst3Instance inst = Vst3().Create(&name);
    Ref<v3::IPlugView> view(inst.controller.vt()->createView(inst.controller.get(), "editor"));
    ASSERT_TRUE(view);
    HostFrame frame(check, host);
    view.vt()->setFrame(view.get(), frame.Frame());
    EXPECT_EQ(view.vt()->attached(view.get(), reinterpret_cast<void*>(uintptr_t{0x400001}),
                                  "X11EmbedWindowID"),
              v3::kResultFalse);
    view.vt()->setFrame(view.get(), nullptr);
  }
  setenv("DISPLAY", display.c_str(), 1);
}

// ---- VST3 ----

TEST_F(EditorWindowTest, Vst3ViewAppearsInTheHostsWindow) {
  std::string name;
  Vst3Instance inst = Vst3().Create(&name);
  ASSERT_TRUE(inst.controller);
  Ref<v3::IPlugView> view(inst.controller.vt()->createView(inst.controller.get(), "editor"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view.vt()->isPlatformTypeSupported(view.get(), "X11EmbedWindowID"), v3::kResultTrue);
  EXPECT_EQ(view.vt()->canResize(view.get()), v3::kResultTrue);
  v3::ViewRect size{};
  ASSERT_EQ(view.vt()->getSize(view.get(), &size), v3::kResultOk);
  EXPECT_EQ(size.right - size.left, 720);
  EXPECT_EQ(size.bottom - size.top, 320);
  HostFrame frame(check, host);
  ASSERT_EQ(view.vt()->setFrame(view.get(), frame.Frame()), v3::kResultOk);
  host.CreateParent(720, 320);
  ASSERT_EQ(
      view.vt()->attached(view.get(), reinterpret_cast<void*>(host.parent), "X11EmbedWindowID"),
      v3::kResultOk);
  const Window child = EditorChild();
  ASSERT_NE(child, 0u);
  EXPECT_EQ(host.ClassOf(child), "Pulsetide");
  EXPECT_EQ(frame.timers.size(), 1u) << "a run-loop timer passes requests on";
  Run(5 * kFrameMs, frame);
  ExpectShowsFrame(name, 720, 320, "vst3-720x320");

  // The host resizes its frame and tells the view.
  host.ResizeParent(1080, 480);
  v3::ViewRect bigger{0, 0, 1080, 480};
  EXPECT_EQ(view.vt()->onSize(view.get(), &bigger), v3::kResultOk);
  ExpectShowsFrame(name, 1080, 480, "vst3-1080x480");
  v3::ViewRect proposal{0, 0, 1000, 500};
  EXPECT_EQ(view.vt()->checkSizeConstraint(view.get(), &proposal), v3::kResultTrue);
  EXPECT_EQ(proposal.right, 1000);
  EXPECT_EQ(proposal.bottom, 444);

  EXPECT_EQ(view.vt()->removed(view.get()), v3::kResultOk);
  EXPECT_TRUE(frame.timers.empty());
  EXPECT_TRUE(host.Children(host.parent).empty());
  view.vt()->setFrame(view.get(), nullptr);
}

TEST_F(EditorWindowTest, Vst3WithoutARunLoopGetsNoEditor) {
  std::string name;
  Vst3Instance inst = Vst3().Create(&name);
  Ref<v3::IPlugView> view(inst.controller.vt()->createView(inst.controller.get(), "editor"));
  HostFrame frame(check, host, /*offerRunLoop=*/false);
  view.vt()->setFrame(view.get(), frame.Frame());
  host.CreateParent(720, 320);
  EXPECT_EQ(
      view.vt()->attached(view.get(), reinterpret_cast<void*>(host.parent), "X11EmbedWindowID"),
      v3::kResultFalse);
  EXPECT_TRUE(host.Children(host.parent).empty());
  view.vt()->setFrame(view.get(), nullptr);
}

TEST_F(EditorWindowTest, Vst3ScaleAndCyclesWithTheParentDestroyedFirst) {
  host.SetResources("Xft.dpi:\t144\n");
  std::string name;
  Vst3Instance inst = Vst3().Create(&name);
  {
    Ref<v3::IPlugView> view(inst.controller.vt()->createView(inst.controller.get(), "editor"));
    v3::ViewRect size{};
    view.vt()->getSize(view.get(), &size);
    EXPECT_EQ(size.right, 1080);
    EXPECT_EQ(size.bottom, 480);
    auto scale =
        Query<v3::IPlugViewContentScaleSupport>(view.get(), v3::kIPlugViewContentScaleSupportIid);
    ASSERT_TRUE(scale);
    EXPECT_EQ(scale.vt()->setContentScaleFactor(scale.get(), 1.0f), v3::kResultTrue);
    view.vt()->getSize(view.get(), &size);
    EXPECT_EQ(size.right, 720);
    EXPECT_EQ(size.bottom, 320);
  }
  host.ClearResources();
  const ProcessResources before = ProcessResources::Now();
  for (int i = 0; i < 20; ++i) {
    Ref<v3::IPlugView> view(inst.controller.vt()->createView(inst.controller.get(), "editor"));
    HostFrame frame(check, host);
    view.vt()->setFrame(view.get(), frame.Frame());
    host.CreateParent(720, 320);
    ASSERT_EQ(
        view.vt()->attached(view.get(), reinterpret_cast<void*>(host.parent), "X11EmbedWindowID"),
        v3::kResultOk);
    Run(2 * kFrameMs, frame);
    host.DestroyParent();
    if (i % 2) Run(kFrameMs, frame);
    EXPECT_EQ(view.vt()->removed(view.get()), v3::kResultOk);
    view.vt()->setFrame(view.get(), nullptr);
  }
  const ProcessResources after = ProcessResources::Now();
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
}

}  // namespace
}  // namespace pulsetide::test
