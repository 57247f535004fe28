// The built Pulsetide.clap, loaded the way a CLAP host loads it and driven through the ABI only.
// Every instance joins a registry segment of the test's own through the private test extension.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <elf.h>
#include <unistd.h>
#endif

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ClapTestHost.h"
#include "TestRegistry.h"

namespace pulsetide::test {
namespace {

// Loads the module once per test process and hands the same object to every test, so the entry's
// init and deinit calls made by one test affect the module state seen by the tests after it.
const ClapModule& Module() {
  static const ClapModule sModule(PT_CLAP_MODULE);
  return sModule;
}

// Size of the state chunk: magic and version (8 bytes), two name fields of 64 bytes each, width
// and height (8 bytes), then five doubles (40 bytes), giving 8 + 128 + 8 + 40 = 184.
constexpr size_t kStateSize = 184;

// A state chunk in the current layout.
std::vector<uint8_t> StateChunk(const std::string& name, const std::string& peer, int32_t width,
                                int32_t height, const std::array<double, 5>& params) {
  // The vector starts zeroed, so each name field keeps at least one zero byte after its at most 63
  // characters, and a shorter name is zero-padded to the next field.
  std::vector<uint8_t> out(kStateSize, 0);
  const int32_t magic = 0x50545047, version = 1;
  std::memcpy(&out[0], &magic, 4);
  std::memcpy(&out[4], &version, 4);
  // The name field spans offsets 8 to 71, and the peer field spans 72 to 135; the copies never
  // write past them because each is cut at 63 bytes.
  std::memcpy(&out[8], name.data(), std::min<size_t>(name.size(), 63));
  std::memcpy(&out[72], peer.data(), std::min<size_t>(peer.size(), 63));
  std::memcpy(&out[136], &width, 4);
  std::memcpy(&out[140], &height, 4);
  // Parameters are stored in their own units, not the host's 0 to 1 values: sensitivity, attack in
  // ms, release in ms, mix in dB, role. The sixth parameter, Timing, is not part of the chunk.
  std::memcpy(&out[144], params.data(), 40);
  return out;
}

// The state extension a save appends after the chunk: magic "PTXT", 8, the Timing value.
std::vector<uint8_t> Extension(double timing) {
  // 16 bytes: a 4-byte magic, a 4-byte length that always says 8 here, and the 8-byte Timing value
  // that this length covers.
  std::vector<uint8_t> out(16, 0);
  const int32_t magic = 0x50545854, length = 8;
  std::memcpy(&out[0], &magic, 4);
  std::memcpy(&out[4], &length, 4);
  std::memcpy(&out[8], &timing, 8);
  return out;
}

// Builds what a save produces: the 184-byte chunk followed by the 16-byte extension, 200 bytes in
// all. The default Timing of 0.0 matches what a fresh instance saves.
std::vector<uint8_t> WithExtension(std::vector<uint8_t> chunk, double timing = 0.0) {
  const std::vector<uint8_t> extension = Extension(timing);
  chunk.insert(chunk.end(), extension.begin(), extension.end());
  return chunk;
}

// Copies through memcpy so the value can be read at any byte offset without alignment concerns;
// the caller must keep offset + sizeof(T) within the vector.
template <class T>
T Read(const std::vector<uint8_t>& bytes, size_t offset) {
  T v{};
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

// Records a failed save as a test failure but still returns the bytes collected, so a caller
// comparing them sees the failure too.
std::vector<uint8_t> Save(const Instance& inst) {
  MemoryOStream out;
  EXPECT_TRUE(inst.state->save(inst.plugin, out.Stream()));
  return out.bytes;
}

// With errorAtEnd set, the stream hands over all the bytes and then ends in an error rather than a
// plain end of data; StreamErrorAppliesNothing uses this to check that a full chunk followed by a
// stream error is rejected.
bool Load(const Instance& inst, const std::vector<uint8_t>& bytes, bool errorAtEnd = false) {
  MemoryIStream in(bytes);
  in.errorAtEnd = errorAtEnd;
  return inst.state->load(inst.plugin, in.Stream());
}

// Each test gets a registry segment of its own and a host bound to it. The registry must stay
// declared before the host, because the host is built from registry.Name() and members are
// constructed in declaration order.
class ClapModuleTest : public ::testing::Test {
 protected:
  // ASSERT inside SetUp stops the test body from running when the module could not be loaded, and
  // prints the loader's error message.
  void SetUp() override { ASSERT_NE(Module().Factory(), nullptr) << Module().Error(); }
  ScopedRegistry registry{"clap"};
  TestHost host{registry.Name()};
};

// ---- Entry, factory, descriptor ----

TEST_F(ClapModuleTest, EntryAndFactory) {
  const clap_plugin_entry_t* entry = Module().Entry();
  EXPECT_EQ(entry->clap_version.major, 1u);
  EXPECT_EQ(entry->clap_version.minor, 2u);
  EXPECT_EQ(entry->clap_version.revision, 10u);
  EXPECT_EQ(entry->get_factory(CLAP_PLUGIN_FACTORY_ID), Module().Factory());
  // The entry hands out only the plugin factory; other factory ids and a null id both give null.
  EXPECT_EQ(entry->get_factory("clap.preset-discovery-factory/2"), nullptr);
  EXPECT_EQ(entry->get_factory(nullptr), nullptr);
  EXPECT_EQ(Module().Symbol("clap_factory"), Module().Factory());

  const clap_plugin_factory_t* f = Module().Factory();
  EXPECT_EQ(f->get_plugin_count(f), 1u);
  EXPECT_NE(f->get_plugin_descriptor(f, 0), nullptr);
  EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
  // Ids are matched exactly: the two spellings with different capitals, and a null id, all create
  // nothing.
  EXPECT_EQ(f->create_plugin(f, host.Host(), "com.Velloran.Other"), nullptr);
  EXPECT_EQ(f->create_plugin(f, host.Host(), "com.velloran.pulsetide"), nullptr);
  EXPECT_EQ(f->create_plugin(f, host.Host(), nullptr), nullptr);
}

TEST_F(ClapModuleTest, Descriptor) {
  const clap_plugin_descriptor_t* d =
      Module().Factory()->get_plugin_descriptor(Module().Factory(), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->clap_version.major, 1u);
  EXPECT_EQ(d->clap_version.minor, 2u);
  EXPECT_EQ(d->clap_version.revision, 10u);
  EXPECT_STREQ(d->id, "com.Velloran.Pulsetide");
  EXPECT_STREQ(d->name, "Pulsetide");
  EXPECT_STREQ(d->vendor, "Velloran");
  EXPECT_STREQ(d->url, "");
  EXPECT_STREQ(d->manual_url, "");
  EXPECT_STREQ(d->support_url, "");
  EXPECT_STREQ(d->version, "1.1.0");
  EXPECT_STREQ(d->description, "Inter-plugin transient envelope modulator");
  std::vector<std::string> features;
  for (const char* const* f = d->features; *f; ++f) features.emplace_back(*f);
  EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "modulation", "envelope"}));
}

// A host may call init again while an instance lives. The second init must neither rebuild nor
// free the descriptor: the existing instance keeps pointing at it, and the descriptor pointer
// stays the same.
TEST_F(ClapModuleTest, RepeatedInitKeepsOneValidDescriptorAndBalancesDeinit) {
  const clap_plugin_factory_t* f = Module().Factory();
  const clap_plugin_descriptor_t* first = f->get_plugin_descriptor(f, 0);
  Instance alive(Module(), host);
  ASSERT_TRUE(alive.initialised);

  ASSERT_TRUE(Module().Entry()->init(PT_CLAP_MODULE));
  const clap_plugin_descriptor_t* second = f->get_plugin_descriptor(f, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->id, "com.Velloran.Pulsetide");
  // The instance made before still holds a descriptor that is intact.
  EXPECT_STREQ(alive.plugin->desc->id, "com.Velloran.Pulsetide");
  EXPECT_EQ(first, second);

  // Only one deinit follows the two inits, so the module must count them; the factory still works
  // afterwards and a new instance can initialise.
  Module().Entry()->deinit();  // balances the second init; the module stays initialised
  EXPECT_EQ(f->get_plugin_count(f), 1u);
  EXPECT_NE(f->get_plugin_descriptor(f, 0), nullptr);
  Instance later(Module(), host);
  EXPECT_TRUE(later.initialised);
}

TEST_F(ClapModuleTest, TwoInstancesAreIndependent) {
  // Instance b uses a separate host on the same registry, so the two share a segment but nothing
  // else.
  Instance a(Module(), host);
  TestHost hostB(registry.Name());
  Instance b(Module(), hostB);
  ASSERT_TRUE(a.initialised);
  ASSERT_TRUE(b.initialised);
  EXPECT_NE(a.plugin, b.plugin);
  // Both instances point at the one descriptor, yet a parameter change flushed into a leaves b at
  // the Mix default of 0.5.
  EXPECT_EQ(a.plugin->desc, b.plugin->desc);
  EventList events;
  events.AddParam(3, 0.75);
  a.params->flush(a.plugin, events.In(), events.Out());
  EXPECT_NEAR(a.Value(3), 0.75, 1e-12);
  EXPECT_NEAR(b.Value(3), 0.5, 1e-12);
}

// ---- Audio ports and configurations ----

struct PortsCase {
  clap_id config;
  std::vector<std::string> inputs;
};

class ClapModulePortsTest : public ClapModuleTest,
                            public ::testing::WithParamInterface<PortsCase> {};

TEST_P(ClapModulePortsTest, PortsOfTheSelectedConfiguration) {
  Instance inst(Module(), host);
  ASSERT_TRUE(inst.configs->select(inst.plugin, GetParam().config));
  const auto& names = GetParam().inputs;
  ASSERT_EQ(inst.ports->count(inst.plugin, true), names.size());
  ASSERT_EQ(inst.ports->count(inst.plugin, false), 1u);
  for (bool isInput : {true, false}) {
    const uint32_t n = inst.ports->count(inst.plugin, isInput);
    for (uint32_t i = 0; i < n; ++i) {
      clap_audio_port_info_t info;
      // Filling the struct with 0xAB first makes any field the plugin leaves unwritten show up as
      // a mismatch rather than as a lucky zero.
      std::memset(&info, 0xAB, sizeof(info));
      ASSERT_TRUE(inst.ports->get(inst.plugin, i, isInput, &info));
      EXPECT_EQ(info.id, i);
      EXPECT_STREQ(info.name, isInput ? names[i].c_str() : "Output");
      uint32_t flags = CLAP_AUDIO_PORT_SUPPORTS_64BITS | CLAP_AUDIO_PORT_PREFERS_64BITS |
                       CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE;
      // Only port 0 carries the main flag; in configuration 1 the second input is a stereo side
      // port.
      if (i == 0) flags |= CLAP_AUDIO_PORT_IS_MAIN;
      EXPECT_EQ(info.flags, flags);
      EXPECT_EQ(info.channel_count, 2u);
      EXPECT_STREQ(info.port_type, CLAP_PORT_STEREO);
      // No input is paired with the output for in-place processing.
      EXPECT_EQ(info.in_place_pair, CLAP_INVALID_ID);
    }
    clap_audio_port_info_t info{};
    // Index n is one past the last port, so it must be refused.
    EXPECT_FALSE(inst.ports->get(inst.plugin, n, isInput, &info));
  }
}

// Configuration 0 has the single "Input" port; configuration 1 has "Main" and "Aux". Both have one
// "Output".
INSTANTIATE_TEST_SUITE_P(Configs, ClapModulePortsTest,
                         ::testing::Values(PortsCase{0, {"Input"}}, PortsCase{1, {"Main", "Aux"}}));

TEST_F(ClapModuleTest, TwoConfigurationsStartingWithTheStereoOne) {
  Instance inst(Module(), host);
  ASSERT_EQ(inst.configs->count(inst.plugin), 2u);
  EXPECT_EQ(inst.ports->count(inst.plugin, true), 1u);  // "2-2" selected at init
  const char* names[] = {"2-2", "2.2-2"};
  for (uint32_t i = 0; i < 2; ++i) {
    clap_audio_ports_config_t c{};
    ASSERT_TRUE(inst.configs->get(inst.plugin, i, &c));
    EXPECT_EQ(c.id, i);
    EXPECT_STREQ(c.name, names[i]);
    // Configuration i has i + 1 stereo inputs: "2-2" has one, "2.2-2" has two.
    EXPECT_EQ(c.input_port_count, i + 1);
    EXPECT_EQ(c.output_port_count, 1u);
    EXPECT_TRUE(c.has_main_input);
    EXPECT_EQ(c.main_input_channel_count, 2u);
    EXPECT_STREQ(c.main_input_port_type, CLAP_PORT_STEREO);
    EXPECT_TRUE(c.has_main_output);
    EXPECT_EQ(c.main_output_channel_count, 2u);
    EXPECT_STREQ(c.main_output_port_type, CLAP_PORT_STEREO);
  }
  clap_audio_ports_config_t c{};
  EXPECT_FALSE(inst.configs->get(inst.plugin, 2, &c));
  EXPECT_FALSE(inst.configs->select(inst.plugin, 2));
  EXPECT_FALSE(inst.configs->select(inst.plugin, CLAP_INVALID_ID));
  EXPECT_EQ(inst.latency->get(inst.plugin), 0u);
  EXPECT_EQ(inst.tail->get(inst.plugin), 0u);
  EXPECT_EQ(inst.plugin->get_extension(inst.plugin, "clap.note-ports"), nullptr);
}

// ---- Parameters ----

TEST_F(ClapModuleTest, ParameterInfo) {
  Instance inst(Module(), host);
  ASSERT_EQ(inst.params->count(inst.plugin), 6u);
  struct Expected {
    const char* name;
    double min, max, def;
    bool stepped;
  };
  // Host values are normalised to 0..1 except Role (0..2). Attack covers 0.1 to 100 ms, so its 5
  // ms default is (5 - 0.1) / 99.9 ≈ 0.049. Release covers 5 to 2000 ms, so its 80 ms default is
  // 75 / 1995 ≈ 0.0376.
  const Expected table[] = {{"Sensitivity", 0, 1, 0.5, false},
                            {"Attack", 0, 1, (5.0 - 0.1) / 99.9, false},
                            {"Release", 0, 1, 75.0 / 1995.0, false},
                            {"Mix", 0, 1, 0.5, false},
                            {"Role", 0, 2, 2, true},
                            {"Timing", 0, 1, 0, true}};
  for (uint32_t i = 0; i < 6; ++i) {
    clap_param_info_t info;
    std::memset(&info, 0xCD, sizeof(info));
    ASSERT_TRUE(inst.params->get_info(inst.plugin, i, &info));
    EXPECT_EQ(info.id, i);
    EXPECT_STREQ(info.name, table[i].name);
    EXPECT_STREQ(info.module, "");
    // Every parameter is automatable and needs processing to take effect; only Role and Timing are
    // stepped.
    uint32_t flags = CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_REQUIRES_PROCESS;
    if (table[i].stepped) flags |= CLAP_PARAM_IS_STEPPED;
    EXPECT_EQ(info.flags, flags) << i;
    EXPECT_EQ(info.min_value, table[i].min);
    EXPECT_EQ(info.max_value, table[i].max);
    EXPECT_NEAR(info.default_value, table[i].def, 1e-12) << i;
    // A fresh instance must already hold every default, not only report it in the info.
    EXPECT_NEAR(inst.Value(i), table[i].def, 1e-12) << i;
  }
  clap_param_info_t info{};
  EXPECT_FALSE(inst.params->get_info(inst.plugin, 6, &info));
}

struct TextCase {
  clap_id id;
  double value;  // as the host sees it
  const char* text;
};

class ClapModuleTextTest : public ClapModuleTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(ClapModuleTextTest, ValueToTextAndBack) {
  Instance inst(Module(), host);
  const TextCase& tc = GetParam();
  EXPECT_EQ(inst.Text(tc.id, tc.value), tc.text);
  double back = -1.0;
  ASSERT_TRUE(inst.params->text_to_value(inst.plugin, tc.id, tc.text, &back));
  EXPECT_NEAR(back, tc.value, 1e-9);
}

// Mix maps 0..1 onto -24..+24 dB, so 0.375 gives 0.375 * 48 - 24 = -6 dB and 0.5 gives 0 dB. Each
// text must also parse back to within 1e-9 of the value.
INSTANTIATE_TEST_SUITE_P(Params, ClapModuleTextTest,
                         ::testing::Values(TextCase{0, 0.5, "0.500"}, TextCase{0, 1.0, "1.000"},
                                           TextCase{1, (5.0 - 0.1) / 99.9, "5.0 ms"},
                                           TextCase{1, 1.0, "100.0 ms"},
                                           TextCase{2, 75.0 / 1995.0, "80 ms"},
                                           TextCase{3, 0.375, "-6.0 dB"},
                                           TextCase{3, 0.5, "0.0 dB"}, TextCase{4, 0.0, "Sender"},
                                           TextCase{4, 1.0, "Receiver"}, TextCase{4, 2.0, "Both"}));

TEST_F(ClapModuleTest, TextConversionRefusesWhatItCannotUse) {
  Instance inst(Module(), host);
  char buf[64];
  EXPECT_FALSE(inst.params->value_to_text(inst.plugin, 0, std::nan(""), buf, sizeof(buf)));
  EXPECT_FALSE(inst.params->value_to_text(inst.plugin, 6, 0.5, buf, sizeof(buf)));
  // A zero-sized buffer has no room even for the terminator, so it is refused.
  EXPECT_FALSE(inst.params->value_to_text(inst.plugin, 0, 0.5, buf, 0));
  char tiny[4];
  // "100.0 ms" cut to a 4-byte buffer leaves three characters and the terminating zero.
  ASSERT_TRUE(inst.params->value_to_text(inst.plugin, 1, 1.0, tiny, sizeof(tiny)));
  EXPECT_STREQ(tiny, "100");  // cut to the buffer, terminated
  double v = 0.0;
  EXPECT_FALSE(inst.params->text_to_value(inst.plugin, 4, "Loud", &v));
  EXPECT_FALSE(inst.params->text_to_value(inst.plugin, 3, "", &v));
  EXPECT_FALSE(inst.params->text_to_value(inst.plugin, 3, nullptr, &v));
  // Out-of-range text is clamped rather than refused: 99 dB lands at the +24 dB top, which is host
  // value 1.0.
  EXPECT_TRUE(inst.params->text_to_value(inst.plugin, 3, "99 dB", &v));
  EXPECT_EQ(v, 1.0);  // clamped to +24 dB
}

// ---- State ----

TEST_F(ClapModuleTest, FreshInstanceSavesTheDefaultChunk) {
  Instance inst(Module(), host);
  const std::vector<uint8_t> bytes = Save(inst);
  // The chunk every build reads, then the extension with the Timing (Live).
  ASSERT_EQ(bytes.size(), kStateSize + 16);
  // These are the magic's bytes in the order memcpy stores a little-endian int32.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<uint8_t>{0x47, 0x50, 0x54, 0x50}));
  EXPECT_EQ(Read<int32_t>(bytes, 4), 1);
  // The default name is saved like any other: the first instance in this registry is #1.
  EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[8]), "Pulsetide #1");
  // The name "Pulsetide #1" takes 12 bytes from offset 8, so everything from offset 20 up to the
  // end of the peer field at 135 must be zero.
  for (size_t i = 8 + 12; i < 136; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // The default editor size is 720 by 320.
  EXPECT_EQ(Read<int32_t>(bytes, 136), 720);
  EXPECT_EQ(Read<int32_t>(bytes, 140), 320);
  const double defaults[] = {0.5, 5.0, 80.0, 0.0, 2.0};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Read<double>(bytes, 144 + 8 * i), defaults[i]);
  EXPECT_EQ(bytes,
            WithExtension(StateChunk("Pulsetide #1", "", 720, 320, {0.5, 5.0, 80.0, 0.0, 2.0})));
}

TEST_F(ClapModuleTest, LoadRestoresNamesEditorSizeAndParameters) {
  Instance inst(Module(), host);
  // Mix is stored as -6 dB, which must come back to the host as (-6 + 24) / 48 = 0.375; Role 1 is
  // Receiver.
  const auto chunk = StateChunk("Kick bus", "Snare", 1080, 480, {0.25, 10.0, 200.0, -6.0, 1.0});
  ASSERT_TRUE(Load(inst, chunk));
  EXPECT_NEAR(inst.Value(0), 0.25, 1e-12);
  EXPECT_NEAR(inst.Value(3), 0.375, 1e-12);
  EXPECT_EQ(inst.Value(4), 1.0);
  uint32_t w = 0, h = 0;
  ASSERT_NE(inst.gui, nullptr);
  ASSERT_TRUE(inst.gui->get_size(inst.plugin, &w, &h));
  EXPECT_EQ(w, 1080u);
  EXPECT_EQ(h, 480u);
  // The restored name counts as user-given and is saved back; a state without an extension
  // loads as Live.
  EXPECT_EQ(Save(inst), WithExtension(chunk));
}

TEST_F(ClapModuleTest, TruncatedChunkChangesNothingAndReportsFailure) {
  Instance inst(Module(), host);
  const std::vector<uint8_t> before = Save(inst);
  auto chunk = StateChunk("Renamed", "Peer", 1080, 480, {0.25, 10.0, 200.0, 24.0, 0.0});
  // 100 bytes cuts into the peer name, 168 into the parameters, and 183 is one byte short; each
  // must fail without touching the instance.
  for (size_t size : {size_t{100}, size_t{168}, kStateSize - 1}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(Load(inst, std::vector<uint8_t>(chunk.begin(), chunk.begin() + size)));
    EXPECT_EQ(Save(inst), before);
    // The truncated chunk stores Mix as +24 dB, so a partial apply would show up here as 1.0
    // instead of 0.5.
    EXPECT_NEAR(inst.Value(3), 0.5, 1e-12);  // no +24 dB
  }
}

TEST_F(ClapModuleTest, StreamErrorAppliesNothing) {
  Instance inst(Module(), host);
  const std::vector<uint8_t> before = Save(inst);
  const auto chunk = StateChunk("Renamed", "Peer", 1080, 480, {0.25, 10.0, 200.0, -6.0, 0.0});
  EXPECT_FALSE(Load(inst, chunk, /*errorAtEnd=*/true));
  EXPECT_EQ(Save(inst), before);
}

// The Timing travels in the extension after the chunk. Aligned reports one largest block of
// latency from the next activation on: the host is asked for a restart when it changes while
// active, and told of the new latency during activate.
TEST_F(ClapModuleTest, AlignedTimingIsSavedAndReportsItsLatencyAtActivation) {
  // Role 1 in the chunk and Timing 1.0 in the extension, so the instance loads as an Aligned
  // receiver.
  Instance inst(Module(), host);
  const auto chunk = StateChunk("Pad", "Drums", 720, 320, {0.5, 5.0, 80.0, 0.0, 1.0});
  ASSERT_TRUE(Load(inst, WithExtension(chunk, 1.0)));
  EXPECT_EQ(inst.Value(5), 1.0);
  EXPECT_EQ(Save(inst), WithExtension(chunk, 1.0));
  EXPECT_EQ(inst.latency->get(inst.plugin), 0u);  // not active yet
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000.0, 1, 1024));
  // With a largest block of 1024 frames, the test expects a latency of 2048 frames.
  EXPECT_EQ(inst.latency->get(inst.plugin), 2048u);  // two blocks
  EXPECT_EQ(host.latencyChanges, 1);

  // Back to Live while active: a restart is asked for; the latency changes at the activation.
  const int restarts = host.restartRequests;
  // Timing 0 is sent as an event in a process call, which is how a change arrives while the plugin
  // is active.
  ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
  StereoBuffers buf(64, true);
  EventList events;
  events.AddParam(5, 0.0);
  buf.process.in_events = events.In();
  ASSERT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(host.restartRequests, restarts + 1);
  // The reported latency stays at 2048 until the next activation, even though the restart has been
  // asked for.
  EXPECT_EQ(inst.latency->get(inst.plugin), 2048u);
  inst.plugin->stop_processing(inst.plugin);
  inst.plugin->deactivate(inst.plugin);
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000.0, 1, 1024));
  EXPECT_EQ(inst.latency->get(inst.plugin), 0u);
  EXPECT_EQ(host.latencyChanges, 2);
  inst.plugin->deactivate(inst.plugin);

  // A state of an older build (no extension) loads as Live; a broken extension too.
  ASSERT_TRUE(Load(inst, WithExtension(chunk, 1.0)));
  ASSERT_TRUE(Load(inst, chunk));
  EXPECT_EQ(inst.Value(5), 0.0);
  std::vector<uint8_t> broken = WithExtension(chunk, 1.0);
  // Offset 184 is the first byte of the extension's magic; flipping it leaves a chunk that still
  // loads, but with an extension that is not recognised, so Timing falls back to 0.
  broken[184] ^= 0xFF;
  ASSERT_TRUE(Load(inst, broken));
  EXPECT_EQ(inst.Value(5), 0.0);
}

// ---- Processing ----

TEST_F(ClapModuleTest, SenderPassesAudioThroughIn64And32Bits) {
  Instance inst(Module(), host);
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000.0, 1, 512));
  ASSERT_TRUE(inst.plugin->start_processing(inst.plugin));
  for (bool use64 : {true, false}) {
    StereoBuffers buf(512, use64);
    EventList events;
    events.AddParam(4, 0.0);  // Sender
    buf.process.in_events = events.In();
    for (uint32_t i = 0; i < 512; ++i) {
      buf.SetInput(0, i, std::sin(0.01 * i) * 0.3);
      buf.SetInput(1, i, std::cos(0.013 * i) * 0.2);
    }
    ASSERT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_CONTINUE);
    for (uint32_t i = 0; i < 512; ++i) {
      // The Sender role must pass its input through bit for bit, so the output is compared with
      // exact equality against the buffer of the same sample width.
      ASSERT_EQ(buf.Out(0, i), use64 ? buf.in64[0][i] : buf.in32[0][i]) << i;
      ASSERT_EQ(buf.Out(1, i), use64 ? buf.in64[1][i] : buf.in32[1][i]) << i;
    }
  }
  inst.plugin->stop_processing(inst.plugin);
  inst.plugin->deactivate(inst.plugin);
}

TEST_F(ClapModuleTest, ReceiverWithoutPeerAppliesTheMixGain) {
  Instance inst(Module(), host);
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000.0, 1, 256));
  EventList events;
  events.AddParam(4, 1.0);                  // Receiver
  // Mix +6 dB as a host value is (6 + 24) / 48 = 0.625. A Receiver with no peer must then apply
  // only this gain.
  events.AddParam(3, (6.0 + 24.0) / 48.0);  // Mix +6 dB
  inst.params->flush(inst.plugin, events.In(), events.Out());
  for (bool use64 : {true, false}) {
    double last = 0.0;
    for (int block = 0; block < 20; ++block) {
      StereoBuffers buf(256, use64);
      for (uint32_t i = 0; i < 256; ++i) buf.SetInput(0, i, 0.1), buf.SetInput(1, i, 0.1);
      ASSERT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_CONTINUE);
      // Only the last sample of the last of the 20 blocks is kept, so the earlier blocks do not
      // enter the comparison against 10^(6/20) ≈ 1.995.
      last = buf.Out(0, 255) / 0.1;
    }
    EXPECT_NEAR(last, std::pow(10.0, 6.0 / 20.0), 1e-3) << use64;
  }
}

TEST_F(ClapModuleTest, ReceiverRidesOnTheSendersTransients) {
  TestHost senderHost(registry.Name());
  Instance sender(Module(), senderHost);
  Instance receiver(Module(), host);
  ASSERT_TRUE(sender.initialised && receiver.initialised);
  // The process id in the name keeps it distinct from the sender name used by another test
  // process.
  const std::string senderName = "Drums " + std::to_string(ProcessId());
  ASSERT_TRUE(Load(sender, StateChunk(senderName, "", 720, 320, {1.0, 1.0, 80.0, 0.0, 0.0})));
  // The receiver's empty own name and the peer field set to the sender's name tie it to the
  // sender. Both start with sensitivity 1.0; the receiver has Role 1 and a Mix of 0 dB.
  ASSERT_TRUE(Load(receiver, StateChunk("", senderName, 720, 320, {1.0, 5.0, 80.0, 0.0, 1.0})));
  ASSERT_TRUE(sender.plugin->activate(sender.plugin, 48000.0, 1, 256));
  ASSERT_TRUE(receiver.plugin->activate(receiver.plugin, 48000.0, 1, 256));

  double firstGain = 0.0, maxGain = 0.0;
  for (int block = 0; block < 400; ++block) {
    StereoBuffers drums(256, true);
    StereoBuffers pad(256, block % 2 == 0);  // the receiver alternates 64- and 32-bit blocks
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t t = static_cast<uint32_t>(block) * 256 + i;
      // At 48 kHz, 12000 samples is 0.25 s. Adding 6000 puts the first hit at t = 6000, so block 0
      // (t = 0..255) holds no hit and its gain should sit near 1.
      const uint32_t sinceHit = (t + 6000) % 12000;  // a hit every 0.25 s, the first after 0.125 s
      // Each hit decays with a time constant of 120 samples and is cut after 480; the sign
      // alternates sample by sample, so the signal has a transient envelope while its waveform
      // swings around zero.
      const double hit = sinceHit < 480 ? 0.9 * std::exp(-double(sinceHit) / 120.0) : 0.0;
      drums.SetInput(0, i, i % 2 ? hit : -hit);
      drums.SetInput(1, i, i % 2 ? hit : -hit);
      pad.SetInput(0, i, 0.25);
      pad.SetInput(1, i, 0.25);
    }
    // The sender is processed before the receiver in each block, so the receiver can see the
    // sender's latest block; 400 blocks span about 2.1 s, or roughly eight hits.
    ASSERT_EQ(sender.plugin->process(sender.plugin, &drums.process), CLAP_PROCESS_CONTINUE);
    ASSERT_EQ(receiver.plugin->process(receiver.plugin, &pad.process), CLAP_PROCESS_CONTINUE);
    const double gain = pad.Out(0, 255) / 0.25;
    if (block == 0) firstGain = gain;
    maxGain = std::max(maxGain, gain);
  }
  EXPECT_NEAR(firstGain, 1.0, 0.05);
  EXPECT_GT(maxGain, 1.5);
}

#if !defined(_WIN32)  // The Windows module's exports are checked from its export table (objdump).
// ---- The module as a file ----

// The names a shared object defines in its dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // Any file too small for a header, not ELF, or not 64-bit gives an empty set, which then fails
  // the export comparison.
  if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof(eh));
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  // The whole section header table has to lie within the file before it is copied out.
  if (eh.e_shoff + sizeof(Elf64_Shdr) * eh.e_shnum > bytes.size()) return names;
  std::memcpy(sections.data(), bytes.data() + eh.e_shoff, sizeof(Elf64_Shdr) * eh.e_shnum);
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    // The loop starts at the second entry because entry 0 of a symbol table is always the null
    // symbol.
    for (size_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= sh.sh_size;
         off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, bytes.data() + sh.sh_offset + off, sizeof(sym));
      const int bind = ELF64_ST_BIND(sym.st_info);
      // Keeps only symbols this module defines and shows outside itself: undefined imports and
      // local bindings are skipped.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      // st_name is an offset into the string table linked from the symbol section.
      names.insert(std::string(bytes.data() + strtab.sh_offset + sym.st_name));
    }
  }
  return names;
}

TEST(ClapModuleFile, ExportsOnlyTheEntryAndTheFactory) {
  const std::string path = PT_CLAP_MODULE;
  // "/Pulsetide.clap" is 15 characters long, so this checks the file name at the end of the path.
  EXPECT_EQ(path.substr(path.size() - 15), "/Pulsetide.clap");
  EXPECT_EQ(DefinedDynamicSymbols(path), (std::set<std::string>{"clap_entry", "clap_factory"}));
}

// ---- A real host's scanner, when installed ----

TEST(ClapModuleFile, QtractorScannerListsThePlugin) {
  const char* scanner = "/usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan";
  if (access(scanner, X_OK) != 0) GTEST_SKIP() << "qtractor's scanner is not installed";
#ifdef PT_CLAP_SANITIZED
  GTEST_SKIP() << "the scanner cannot load a module built with the sanitizers";
#endif
  // The scanner makes an instance, and an instance joins the registry segment in /dev/shm. A
  // mount namespace with a /dev/shm of its own keeps it away from the machine's registry.
  if (std::system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "cannot create a mount namespace (needs root) to isolate the registry";
  // The scanner reads "CLAP:<path>" lines from its input. It runs in a new mount namespace with a
  // fresh 8 MB tmpfs on /dev/shm, so the instance it makes joins an empty registry.
  const std::string command =
      std::string("printf 'CLAP:%s\\n' '") + PT_CLAP_MODULE +
      "' | unshare -m sh -c 'mount -t tmpfs -o size=8m tmpfs /dev/shm && exec " + scanner +
      "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char line[4096];
  while (std::fgets(line, sizeof(line), pipe)) output += line;
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // CLAP|name|in:out|midi|params|flags|file|index|hash
  const size_t at = output.find("CLAP|Pulsetide|");
  ASSERT_NE(at, std::string::npos) << output;
  std::vector<std::string> fields;
  // Takes the scanner's line for this plugin, from "CLAP|Pulsetide|" up to the end of that line,
  // and splits it on '|'.
  std::string rest = output.substr(at, output.find('\n', at) - at);
  for (size_t pos = 0;;) {
    const size_t bar = rest.find('|', pos);
    // When no '|' is left, bar is npos and substr takes the rest of the line as the final field.
    fields.push_back(rest.substr(pos, bar - pos));
    if (bar == std::string::npos) break;
    pos = bar + 1;
  }
  ASSERT_GE(fields.size(), 7u) << rest;
  // Field 2 gives the input and output channel counts, 2:2 for the default stereo configuration.
  EXPECT_EQ(fields[2], "2:2") << rest;
  EXPECT_EQ(fields[4].substr(0, fields[4].find(':')), "6") << rest;  // parameters in:out
  EXPECT_EQ(fields[6], PT_CLAP_MODULE) << rest;
}
#endif

}  // namespace
}  // namespace pulsetide::test
