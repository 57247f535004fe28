// The host's main thread and audio thread on one instance at the same time, the way a host
// drives a plug-in: the audio thread processes blocks with automation while the main thread
// saves and restores the state and reads parameter values and texts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ClapTestHost.h"
#include "TestRegistry.h"

namespace pulsetide::test {
namespace {

const ClapModule& Module() {
  static const ClapModule sModule(PT_CLAP_MODULE);
  return sModule;
}

TEST(ClapConcurrency, ProcessingWhileTheHostSavesRestoresAndReads) {
  ASSERT_NE(Module().Factory(), nullptr) << Module().Error();
  ScopedRegistry registry("clapconc");
  TestHost host(registry.Name());
  Instance inst(Module(), host);
  ASSERT_TRUE(inst.initialised);
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000.0, 1, 256));

  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    inst.plugin->start_processing(inst.plugin);
    StereoBuffers buf(256, true);
    for (uint32_t i = 0; i < 256; ++i) buf.SetInput(0, i, 0.1), buf.SetInput(1, i, -0.1);
    for (int n = 0; !stop.load() || n < 50; ++n) {
      EventList events;
      events.AddParam(static_cast<clap_id>(n % 4), (n % 10) / 10.0);
      events.AddParam(4, n % 3);
      buf.process.in_events = events.In();
      if (inst.plugin->process(inst.plugin, &buf.process) != CLAP_PROCESS_CONTINUE) break;
      blocks.fetch_add(1);
    }
    inst.plugin->stop_processing(inst.plugin);
  });

  for (int round = 0; round < 50; ++round) {
    MemoryOStream saved;
    ASSERT_TRUE(inst.state->save(inst.plugin, saved.Stream()));
    ASSERT_EQ(saved.bytes.size(), 200u);  // the chunk and the extension with the Timing
    MemoryIStream in(saved.bytes);
    ASSERT_TRUE(inst.state->load(inst.plugin, in.Stream()));
    for (clap_id id = 0; id < 5; ++id) {
      double v = -1.0;
      ASSERT_TRUE(inst.params->get_value(inst.plugin, id, &v));
      char text[64];
      ASSERT_TRUE(inst.params->value_to_text(inst.plugin, id, v, text, sizeof(text)));
    }
  }
  stop.store(true);
  audio.join();
  EXPECT_GE(blocks.load(), 50);
  inst.plugin->deactivate(inst.plugin);
}

}  // namespace
}  // namespace pulsetide::test
