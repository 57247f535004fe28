// A host that unloads the module once its last instance is gone, then makes an X error of its
// own: the host's error handler must be the one that runs, and nothing of the unloaded module.
// Each case is a host process of its own (forked before any thread exists), which loads the
// module, opens and closes an editor, destroys the instance, leaves and closes the module, and
// then asks the X server for something that fails. Runs under an X server of its own
// (RunUnderXvfb.sh).

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "FormatHosts.h"

namespace pulsetide::test {
namespace {

constexpr double kFrameMs = 16.666;

enum class Format { kClap, kVst3 };

struct UnloadCase {
  const char* label;
  Format format;
  // While the editor is open the host sets a handler of its own over the editor's, and passes
  // every error on to the handler it replaced (as some toolkits do): the editor's handler may
  // then be called after the last editor closed.
  bool hostChainsOverTheEditor;
};

void PrintTo(const UnloadCase& c, std::ostream* os) {
  *os << c.label;
}

// The host's handlers, counting what reaches them.
int sHostErrors = 0;
int sChainedErrors = 0;
XErrorHandler sChainedPrevious = nullptr;

int HostHandler(Display*, XErrorEvent*) {
  ++sHostErrors;
  return 0;
}

int ChainedHandler(Display* display, XErrorEvent* event) {
  ++sChainedErrors;
  return sChainedPrevious ? sChainedPrevious(display, event) : 0;
}

// A host's main loop for ms milliseconds.
template <class Pump>
void Run(HostWindow& host, double ms, Pump pump) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
  do {
    host.Pump();
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < end);
}

// Failures of the host process, as its exit status.
enum Exit : int {
  kOk = 0,
  kNoDisplay = 10,
  kNoModule,
  kNoEditor,
  kStillLoaded,
  kUnloaded,
  kHostHandlerMissed,
  kChainMissed,
  kOffThread,
};

const char* Explain(int code) {
  switch (code) {
    case kNoDisplay:
      return "the host could not connect to the X server";
    case kNoModule:
      return "the module did not load, or made no instance";
    case kNoEditor:
      return "the editor did not open in the host's window";
    case kStillLoaded:
      return "the module stayed loaded after the host closed it";
    case kUnloaded:
      return "the module was unloaded while the host's handler may call into it";
    case kHostHandlerMissed:
      return "the host's X error did not reach the host's own handler";
    case kChainMissed:
      return "the host's X error did not pass through its chained handler";
    case kOffThread:
      return "a host call came from another thread than the host's main thread";
    default:
      return "unexpected exit status";
  }
}

// Opens an editor of a fresh instance in the host's window, lets it draw a few frames, and
// closes it; the host chains its handler over the editor's while the editor is open when asked.
// Returns kOk once the instance is destroyed.
int OpenAndCloseClap(const UnloadCase& c, HostWindow& host, MainThreadCheck& check,
                     ClapEditorModule& module, const std::string& registry) {
  ClapEditorHost clap(module, check, registry);
  if (!clap.plugin || !clap.gui) return kNoModule;
  if (!clap.gui->create(clap.plugin, CLAP_WINDOW_API_X11, false)) return kNoEditor;
  host.CreateParent(720, 320);
  if (!clap.SetParent(host.parent) || host.Children(host.parent).size() != 1) return kNoEditor;
  Run(host, 5 * kFrameMs, [&] { clap.Pump(); });
  if (c.hostChainsOverTheEditor) sChainedPrevious = XSetErrorHandler(&ChainedHandler);
  clap.gui->destroy(clap.plugin);
  host.DestroyParent();
  return kOk;
}

int OpenAndCloseVst3(const UnloadCase& c, HostWindow& host, MainThreadCheck& check,
                     Vst3Module& module, const std::string& registry) {
  HostContext context(registry);
  Ref<v3::IPluginFactory> factory(module.Entry().getPluginFactory());
  if (!factory) return kNoModule;
  Vst3Instance inst = CreateInstance(factory.get(), context.Unknown());
  if (!inst.controller) return kNoModule;
  {
    Ref<v3::IPlugView> view(inst.controller.vt()->createView(inst.controller.get(), "editor"));
    if (!view) return kNoEditor;
    HostFrame frame(check, host);
    view.vt()->setFrame(view.get(), frame.Frame());
    host.CreateParent(720, 320);
    if (view.vt()->attached(view.get(), reinterpret_cast<void*>(host.parent), "X11EmbedWindowID") !=
        v3::kResultOk)
      return kNoEditor;
    Run(host, 5 * kFrameMs, [&] { frame.Pump(); });
    if (c.hostChainsOverTheEditor) sChainedPrevious = XSetErrorHandler(&ChainedHandler);
    view.vt()->removed(view.get());
    view.vt()->setFrame(view.get(), nullptr);
  }
  inst.component.vt()->terminate(inst.component.get());
  host.DestroyParent();
  return kOk;
}

// The whole life of the host process; its exit status.
int HostProcess(const UnloadCase& c) {
  // The host's handler is in place before any plug-in is loaded, as a host sets it at start-up.
  XSetErrorHandler(&HostHandler);
  HostWindow host;
  if (!host.display) return kNoDisplay;
  MainThreadCheck check;
  const std::string registry = UniqueSegmentName("unload");
  const char* path = c.format == Format::kClap ? PT_CLAP_MODULE : PT_VST3_MODULE;
  int result = kOk;
  if (c.format == Format::kClap) {
    ClapEditorModule module(path);
    if (!module.Factory()) return kNoModule;
    result = OpenAndCloseClap(c, host, check, module, registry);
    module.Unload();
  } else {
    Vst3Module module(path);
    if (!module.Handle() || !EnterModule(module)) return kNoModule;
    result = OpenAndCloseVst3(c, host, check, module, registry);
    LeaveModule(module);
    dlclose(module.Handle());
  }
  RemoveSegment(registry);
  if (result != kOk) return result;
  if (check.offThread.load() != 0) return kOffThread;

  // Whether the module is still mapped: it may be only while a handler of the host can call
  // into it.
  if (void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(handle);
    if (!c.hostChainsOverTheEditor) return kStillLoaded;
  } else if (c.hostChainsOverTheEditor) {
    return kUnloaded;
  }

  // The host's own X error: a window that does not exist (BadWindow).
  XMapWindow(host.display, XAllocID(host.display));
  XSync(host.display, False);
  if (sHostErrors != 1) return kHostHandlerMissed;
  if (c.hostChainsOverTheEditor && sChainedErrors != 1) return kChainMissed;
  return kOk;
}

class EditorUnload : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(EditorUnload, TheHostsXErrorAfterUnloadingReachesTheHostsHandler) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under an X server (RunUnderXvfb.sh)";
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(HostProcess(GetParam()));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status))
      << "the host process died of signal " << WTERMSIG(status) << " ("
      << strsignal(WTERMSIG(status)) << ") at its own X error, after unloading the module";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kOk) << Explain(WEXITSTATUS(status));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, EditorUnload,
    ::testing::Values(UnloadCase{"Clap", Format::kClap, false},
                      UnloadCase{"Vst3", Format::kVst3, false},
                      UnloadCase{"ClapHostChainsItsHandler", Format::kClap, true},
                      UnloadCase{"Vst3HostChainsItsHandler", Format::kVst3, true}),
    [](const ::testing::TestParamInfo<UnloadCase>& param) { return param.param.label; });

}  // namespace
}  // namespace pulsetide::test
