// The editor's input and the host's automation of the same parameter at the same time, with the
// host's main thread draining what the editor reports (for ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PulsetideTestUtil.h"
#include "PulsetideUI.h"

namespace pulsetide::test {
namespace {

using Kind = iplug::MainThreadMessage::Kind;

TEST(EditorInputConcurrency, EditorDragsWhileTheHostAutomatesTheSameParameter) {
  ScopedRegistry reg("editor_input_tsan");
  auto plug = MakeInstance(reg.Name());
  PulsetideUI ui;
  ui.AttachWithoutWindow(plug.get());

  std::atomic<bool> uiDone{false};
  struct Seen {
    int begins = 0, ends = 0, values = 0;
    bool outOfRange = false;
  } seen;
  std::atomic<bool> stop{false};

  std::thread audio([&] {
    Block block(64, 0.1);
    for (int i = 0; !stop.load(); ++i) {
      // Automation of Mix and Role, as a wrapper applies it at the start of a block.
      plug->GetParam(kMix)->Set((i % 97) * 0.5 - 24.0);
      plug->OnParamChange(kMix);
      plug->GetParam(kRole)->Set(i % 3);
      plug->OnParamChange(kRole);
      block.Process(*plug);
    }
  });
  std::thread main([&] {
    auto drain = [&] {
      plug->RunMainThreadMessages(
          [](void* ctx, const iplug::MainThreadMessage& m) {
            auto* s = static_cast<Seen*>(ctx);
            s->begins += m.kind == Kind::kBeginGesture;
            s->ends += m.kind == Kind::kEndGesture;
            if (m.kind == Kind::kParamValue) {
              ++s->values;
              s->outOfRange |= m.a == kMix ? (m.value < -24.0 || m.value > 24.0)
                                           : (m.value < 0.0 || m.value > 2.0);
            }
          },
          &seen);
    };
    while (!uiDone.load()) {
      drain();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    drain();
  });
  std::thread editor([&] {
    for (int i = 0; i < 2000; ++i) {
      ui.HandlePress(594, 105, 0, 0);  // Mix
      for (int k = 0; k < 5; ++k) {
        ui.HandleMotion(524.0f + static_cast<float>((i * 7 + k * 31) % 140), 105, 0, 0);
        ui.ReportPendingValue();
      }
      ui.HandleRelease();
      ui.HandlePress(216.0f + static_cast<float>(i % 288), 164, 0, 0);  // Role
      ui.HandleRelease();
      ui.RefreshPeerList();
    }
    // Frames go on until the host heard every gesture end (the queue may have been full).
    while (ui.GestureUnfinished()) {
      ui.ReportPendingValue();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uiDone.store(true);
  });
  editor.join();
  main.join();
  stop.store(true);
  audio.join();

  EXPECT_GT(seen.begins, 0);
  EXPECT_LE(seen.begins, 4000) << "a gesture refused by a full queue is not begun";
  EXPECT_EQ(seen.ends, seen.begins) << "every gesture the host heard of ended";
  EXPECT_GE(seen.values, seen.begins);
  EXPECT_FALSE(seen.outOfRange);
  // The plug-in's cached value is the parameter's last value.
  plug->OnParamChange(kMix);
  EXPECT_EQ(static_cast<float>(plug->GetParam(kMix)->Value()), plug->Processor().mixDb);
}

}  // namespace
}  // namespace pulsetide::test
