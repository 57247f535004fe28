// The pictures of the user's guide, made from the built CLAP module in a host of our own that
// owns the editor's parent window, under an X server of the test's own (RunUnderXvfb.sh):
// the editor of a Sender whose scope moves on a drum loop, of a Receiver linked to it by name,
// and of an instance in role Both, each at 720 by 320, and the editor with its controls numbered.
// The pictures are written into PT_GUIDE_DIR when that is set (tools/guide-pictures.sh), else
// next to the test. The test fails when an editor is not shown, when the Sender's scope stays
// flat or when the Receiver's level does not rise on the Sender's hits: pictures of an editor
// that does not work are never made.

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ClapTestHost.h"
#include "TestRegistry.h"
// After the others: Xlib's macros.
#include "HostWindow.h"

namespace pulsetide::test {
namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 256;
constexpr int kWidth = 720;
constexpr int kHeight = 320;
// One hit every half second (a 120 bpm quarter-note loop).
constexpr uint32_t kHitEvery = 24000;

std::string PicturePath(const std::string& name) {
  const char* dir = std::getenv("PT_GUIDE_DIR");
  return std::string(dir && *dir ? dir : PT_EDITOR_ARTIFACTS) + "/" + name;
}

// A state chunk as a host saves it for an instance with the given names and parameters.
std::vector<uint8_t> StateChunk(const std::string& name, const std::string& peer,
                                const double (&params)[5]) {
  std::vector<uint8_t> chunk;
  chunk.reserve(184);
  auto put = [&](const void* p, size_t n) {
    const size_t at = chunk.size();
    chunk.resize(at + n);
    std::memcpy(chunk.data() + at, p, n);
  };
  const int32_t header[2] = {0x50545047, 1};
  put(header, sizeof(header));
  char field[64] = {};
  std::strncpy(field, name.c_str(), 63);
  put(field, 64);
  std::memset(field, 0, sizeof(field));
  std::strncpy(field, peer.c_str(), 63);
  put(field, 64);
  const int32_t size[2] = {kWidth, kHeight};
  put(size, sizeof(size));
  put(params, sizeof(params));
  return chunk;
}

// One instance of the module with its editor in a parent window of the host's.
struct GuideInstance {
  GuideInstance(const ClapModule& module, const TestHost& host, HostWindow& window, int x)
      : inst(module, host), buffers(kBlock, false) {
    XSetWindowAttributes a{};
    a.background_pixel = 0xFF00FF;  // a colour the editor never draws
    a.override_redirect = True;
    parent = XCreateWindow(window.display, DefaultRootWindow(window.display), x, 0, kWidth, kHeight,
                           0, CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(window.display, parent);
    XSync(window.display, False);
  }
  bool Load(const std::vector<uint8_t>& chunk) {
    MemoryIStream in(chunk);
    return inst.state->load(inst.plugin, in.Stream());
  }
  bool OpenEditor() {
    if (!inst.gui || !inst.gui->create(inst.plugin, CLAP_WINDOW_API_X11, false)) return false;
    clap_window_t w{};
    w.api = CLAP_WINDOW_API_X11;
    w.x11 = parent;
    editorOpen = inst.gui->set_parent(inst.plugin, &w);
    return editorOpen;
  }
  bool Start() {
    return inst.plugin->activate(inst.plugin, kRate, 1, kBlock) &&
           inst.plugin->start_processing(inst.plugin);
  }
  // The largest output level of the block.
  double Process() {
    inst.plugin->process(inst.plugin, &buffers.process);
    double peak = 0.0;
    for (uint32_t i = 0; i < kBlock; ++i) peak = std::max(peak, std::fabs(buffers.Out(0, i)));
    return peak;
  }
  ~GuideInstance() {
    if (editorOpen) inst.gui->destroy(inst.plugin);
    if (inst.plugin) {
      inst.plugin->stop_processing(inst.plugin);
      inst.plugin->deactivate(inst.plugin);
    }
  }

  Instance inst;
  StereoBuffers buffers;
  Window parent = 0;
  bool editorOpen = false;
};

// Drum-like input: a decaying noise burst at every hit, quiet between.
double Drum(uint64_t frame) {
  const uint64_t t = frame % kHitEvery;
  const double decay = std::exp(-static_cast<double>(t) / 1200.0);
  const double noise = std::sin(static_cast<double>(frame) * 0.7) * std::sin(frame * 1.31);
  return 0.9 * decay * noise;
}
// A sustained chord at a steady level.
double Chord(uint64_t frame) {
  const double t = static_cast<double>(frame) / kRate;
  return 0.1 *
         (std::sin(2 * M_PI * 220.0 * t) + std::sin(2 * M_PI * 277.18 * t) +
          std::sin(2 * M_PI * 329.63 * t)) /
         3.0;
}

// The share of the scope box's pixels (design rectangle 16, 208, 688 x 96) in the envelope's
// yellow fill.
double ScopeFill(const Screenshot& shot) {
  int filled = 0;
  int total = 0;
  for (int y = 212; y < 300; ++y)
    for (int x = 24; x < 696; ++x) {
      const uint32_t p = shot.pixels[static_cast<size_t>(y * shot.width + x)];
      const int r = static_cast<int>((p >> 16) & 0xFF);
      const int g = static_cast<int>((p >> 8) & 0xFF);
      const int b = static_cast<int>(p & 0xFF);
      ++total;
      if (r > 100 && g > 80 && b < 80) ++filled;
    }
  return static_cast<double>(filled) / total;
}

int BackgroundPixels(const Screenshot& shot) {
  int n = 0;
  for (uint32_t p : shot.pixels)
    if (p == 0xFF00FFu) ++n;
  return n;
}

// The editor with its controls numbered, for the guide's walk through it: a circled number at
// each control, placed in design units.
void SaveNumbered(const Screenshot& shot, const std::string& path) {
  struct Mark {
    double x, y;
  };
  // 1 name, 2 peer line, 3-6 sliders, 7 role selector, 8 timing switch, 9 scope, 10 resize grip.
  const Mark marks[] = {{560, 18}, {566, 57},  {52, 96},   {208, 96},  {364, 96},
                        {520, 96}, {206, 164}, {674, 164}, {190, 199}, {690, 296}};
  std::vector<uint32_t> argb(shot.pixels.size());
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = shot.pixels[i] | 0xFF000000u;
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(argb.data()), CAIRO_FORMAT_RGB24, shot.width, shot.height,
      shot.width * 4);
  cairo_t* cr = cairo_create(s);
  cairo_select_font_face(cr, "sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 12);
  for (size_t i = 0; i < std::size(marks); ++i) {
    cairo_new_path(cr);
    cairo_arc(cr, marks[i].x, marks[i].y, 9, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.15, 0.55, 1.0);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    const std::string n = std::to_string(i + 1);
    cairo_text_extents_t e{};
    cairo_text_extents(cr, n.c_str(), &e);
    cairo_move_to(cr, marks[i].x - e.x_bearing - e.width / 2,
                  marks[i].y - e.y_bearing - e.height / 2);
    cairo_show_text(cr, n.c_str());
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

TEST(GuidePictures, EditorsOfALinkedPairAndOfEachRole) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under an X server (RunUnderXvfb.sh)";
  HostWindow window;
  ASSERT_NE(window.display, nullptr);
  window.ClearResources();  // scale 1: no Xft.dpi

  ScopedRegistry registry("guide");
  ClapModule module(PT_CLAP_MODULE);
  ASSERT_NE(module.Factory(), nullptr) << module.Error();
  TestHost host(registry.Name());

  // The first session of the guide: "Drums" sends, "Pad" receives and follows "Drums", and a
  // third instance is left in role Both. Parameters as the host sees them after the steps.
  GuideInstance drums(module, host, window, 0);
  GuideInstance pad(module, host, window, kWidth);
  GuideInstance both(module, host, window, 2 * kWidth);
  ASSERT_TRUE(drums.Load(StateChunk("Drums", "", {0.5, 5.0, 80.0, 0.0, 0.0})));
  ASSERT_TRUE(pad.Load(StateChunk("Pad", "Drums", {0.7, 5.0, 120.0, -6.0, 1.0})));
  ASSERT_TRUE(both.Load(StateChunk("Bass", "Drums", {0.5, 5.0, 80.0, 0.0, 2.0})));
  for (GuideInstance* g : {&drums, &pad, &both}) {
    ASSERT_TRUE(g->Start());
    ASSERT_TRUE(g->OpenEditor());
  }

  // Two seconds of audio in real time, so that the scopes hold a full 1.5 s of envelope; the
  // host's main loop runs between blocks.
  uint64_t frame = 0;
  double quiet = 0.0;   // the Pad's peak output between hits
  double lifted = 0.0;  // and right after them
  const auto start = std::chrono::steady_clock::now();
  for (int block = 0; block < static_cast<int>(2.0 * kRate / kBlock); ++block) {
    for (uint32_t i = 0; i < kBlock; ++i, ++frame) {
      const double d = Drum(frame);
      const double c = Chord(frame);
      for (int ch = 0; ch < 2; ++ch) {
        drums.buffers.SetInput(ch, i, d);
        pad.buffers.SetInput(ch, i, c);
        both.buffers.SetInput(ch, i, 0.5 * (c + d));
      }
    }
    drums.Process();
    const double peak = pad.Process();
    both.Process();
    if (frame > kRate) {  // once the link has formed
      const uint64_t phase = (frame - kBlock) % kHitEvery;
      if (phase < 2400) lifted = std::max(lifted, peak);
      if (phase > 12000 && phase < 20000) quiet = std::max(quiet, peak);
    }
    // The host's main loop: calls back every instance (the editors queue nothing here that
    // the pictures depend on) and reads its own window events.
    for (GuideInstance* g : {&drums, &pad, &both}) g->inst.plugin->on_main_thread(g->inst.plugin);
    window.Pump();
    std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(
                                              (block + 1) * kBlock * 1e6 / kRate)));
  }
  // The Pad rides on the Drums: its level after a hit is well above its level between hits.
  EXPECT_GT(lifted, 2.0 * quiet) << "the Receiver does not follow the Sender";

  const struct {
    GuideInstance* instance;
    const char* file;
  } shots[] = {
      {&drums, "editor-sender.png"}, {&pad, "editor-receiver.png"}, {&both, "editor-both.png"}};
  for (const auto& s : shots) {
    const Screenshot shot = window.Shoot(s.instance->parent, kWidth, kHeight);
    ASSERT_EQ(shot.width, kWidth) << s.file;
    EXPECT_EQ(BackgroundPixels(shot), 0) << s.file << ": the editor does not cover its window";
    EXPECT_GT(ScopeFill(shot), 0.01) << s.file << ": the scope shows no envelope";
    shot.SavePng(PicturePath(s.file));
    if (s.instance == &pad) SaveNumbered(shot, PicturePath("editor-numbered.png"));
  }
}

}  // namespace
}  // namespace pulsetide::test
