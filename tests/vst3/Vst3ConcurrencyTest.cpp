// The built bundle under the threads a VST3 host uses at once: the audio thread processes
// blocks with automation and bypass changes while the main thread saves and restores state and
// reads and writes parameters. Run under ThreadSanitizer (the tsan preset) it proves the
// hand-overs free of data races; elsewhere it proves them free of crashes.

#include <atomic>
#include <thread>

#include "Vst3TestHost.h"

namespace pulsetide::test {
namespace {

using v3::kResultOk;

Vst3Module& Module() {
  static Vst3Module module(PT_VST3_MODULE);
  return module;
}

TEST(Vst3Concurrency, AudioThreadAgainstStateAndParameterCalls) {
  ASSERT_NE(Module().Handle(), nullptr) << Module().Error();
  ASSERT_TRUE(EnterModule(Module()));
  ScopedSegment segment("concurrency");
  HostContext context(segment.Name());
  {
    Ref<v3::IPluginFactory> factory(Module().Entry().getPluginFactory());
    auto factory3 = Query<v3::IPluginFactory3>(factory.get(), v3::kIPluginFactory3Iid);
    ASSERT_TRUE(factory3);
    ASSERT_EQ(factory3.vt()->setHostContext(factory3.get(), context.Unknown()), kResultOk);
    Vst3Instance inst = CreateInstance(factory.get(), context.Unknown());
    ASSERT_TRUE(inst.component);
    ASSERT_EQ(inst.Prepare(v3::kSample32, 256), kResultOk);
    const std::vector<uint8_t> saved = inst.State();

    std::atomic<bool> done{false};
    std::thread audio([&] {
      Buses<float> b(2, 1, 256);
      b.FillInput(0, 0, 0.5);
      b.FillInput(0, 1, 0.5);
      for (int block = 0; block < 400; ++block) {
        ParamChanges changes;
        changes.Add(0, {{0, (block % 10) / 10.0}});
        changes.Add(1, {{0, (block % 4) / 4.0}});
        changes.Add(4, {{0, (block % 3) / 2.0}});
        changes.Add(0x10000, {{0, (block % 7 == 0) ? 1.0 : 0.0}});
        v3::ProcessData d = b.Data(changes.Get());
        inst.Process(d);
      }
      done.store(true);
    });

    auto* ec = inst.controller.get();
    int rounds = 0;
    while (!done.load() || rounds < 20) {
      EXPECT_EQ(inst.State().size(), 204u);  // chunk, bypass flag, extension
      EXPECT_EQ(inst.Restore(saved), kResultOk);
      ec->vtbl->setParamNormalized(ec, 3, (rounds % 5) / 4.0);
      ec->vtbl->setParamNormalized(ec, 1, (rounds % 3) / 3.0);  // also automated meanwhile
      v3::String128 text;
      ec->vtbl->getParamStringByValue(ec, 1, ec->vtbl->getParamNormalized(ec, 1), text);
      ++rounds;
    }
    audio.join();
    EXPECT_EQ(inst.processor.vt()->setProcessing(inst.processor.get(), 0), kResultOk);
  }
  EXPECT_TRUE(LeaveModule(Module()));
}

}  // namespace
}  // namespace pulsetide::test
