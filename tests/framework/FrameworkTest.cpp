// The plug-in layer: parameter values and text, byte chunks, parameter serialisation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "IPluginBase.h"

namespace iplug {
namespace {

// A continuous parameter clamps what Set is given to [0.1, 100] and keeps anything in between
// exactly, so 12.345 reads back as 12.345 and not 12.3.
TEST(IParam, DoubleParameterStoresPlainValuesUnrounded) {
  IParam p;
  p.InitDouble("Attack", 5.0, 0.1, 100.0, 0.1, "ms");
  EXPECT_EQ(p.Value(), 5.0);
  EXPECT_FALSE(p.IsStepped());
  struct Case {
    double in, out;
  };
  // Continuous parameters are clamped but not rounded to their step.
  for (const Case c : {Case{12.345, 12.345}, Case{-3.0, 0.1}, Case{250.0, 100.0}, Case{0.1, 0.1}}) {
    p.Set(c.in);
    EXPECT_EQ(p.Value(), c.out) << c.in;
  }
  p.SetNormalized(0.5);
  // Normalised values map linearly over the range: 0.5 gives 0.1 + 0.5 × 99.9 = 50.05.
  EXPECT_DOUBLE_EQ(p.Value(), 0.1 + 0.5 * 99.9);
  EXPECT_DOUBLE_EQ(p.ToNormalized(100.0), 1.0);
  // GetDefault(true) returns the default in normalised form: (5.0 − 0.1) / 99.9 ≈ 0.049.
  EXPECT_DOUBLE_EQ(p.GetDefault(true), (5.0 - 0.1) / 99.9);
}

TEST(IParam, EnumerationRoundsHalvesAwayFromZeroAndClamps) {
  IParam p;
  p.InitEnum("Role", 2, 3, "", 0, "", {"Sender", "Receiver", "Both"});
  EXPECT_TRUE(p.IsStepped());
  EXPECT_EQ(p.Type(), IParam::EParamType::kTypeEnum);
  struct Case {
    double in, out;
  };
  // With three choices the values run from 0 to 2. Here 0.49 goes to 0 and 0.5 goes up to 1, while
  // −0.4 rounds to 0 and the far values −7 and 9 clamp to 0 and 2.
  for (const Case c : {Case{0.49, 0.0}, Case{0.5, 1.0}, Case{1.5, 2.0}, Case{-0.4, 0.0},
                       Case{-7.0, 0.0}, Case{9.0, 2.0}}) {
    p.Set(c.in);
    EXPECT_EQ(p.Value(), c.out) << c.in;
  }
  EXPECT_EQ(p.NDisplayTexts(), 3);
  // Index 3 is one past the last of the three texts, so there is no text.
  EXPECT_EQ(p.GetDisplayText(3), nullptr);
  // Choice 1 in the range 0 to 2 normalises to 1 / 2 = 0.5.
  EXPECT_DOUBLE_EQ(p.ToNormalized(1.0), 0.5);
}

TEST(IParam, TextRoundTrips) {
  IParam mix, role;
  mix.InitDouble("Mix", 0.0, -24.0, 24.0, 0.1, "dB");
  role.InitEnum("Role", 2, 3, "", 0, "", {"Sender", "Receiver", "Both"});
  char buf[32];
  mix.GetDisplay(-6.25, buf, sizeof(buf));
  EXPECT_STREQ(buf, "-6.2");  // one decimal for a step of 0.1
  role.GetDisplay(1.0, buf, sizeof(buf));
  EXPECT_STREQ(buf, "Receiver");

  double v = 0.0;
  // Leading spaces and a trailing unit are accepted, and parsed numbers are clamped like Set, so
  // "99" gives the maximum 24.
  EXPECT_TRUE(mix.StringToValue(" -3.5 dB", v));
  EXPECT_EQ(v, -3.5);
  EXPECT_TRUE(mix.StringToValue("99", v));
  EXPECT_EQ(v, 24.0);
  EXPECT_TRUE(role.StringToValue("Both", v));
  EXPECT_EQ(v, 2.0);
  // A choice can be given either by its text or by its index in digits.
  EXPECT_TRUE(role.StringToValue("1", v));
  EXPECT_EQ(v, 1.0);
  // Empty text, words and the non-finite spellings are refused, as is a null pointer.
  for (const char* bad : {"", "loud", "nan", "inf"}) EXPECT_FALSE(mix.StringToValue(bad, v)) << bad;
  EXPECT_FALSE(mix.StringToValue(nullptr, v));
}

TEST(IByteChunk, ReadsAreBoundedAndReportFailure) {
  IByteChunk chunk;
  const int32_t a = 7;
  const double b = 2.5;
  // Put returns the end offset after appending: the int32 ends at 4, and the double at 4 + 8 = 12.
  EXPECT_EQ(chunk.Put(&a), 4);
  EXPECT_EQ(chunk.Put(&b), 12);
  int32_t ra = 0;
  double rb = 0.0;
  EXPECT_EQ(chunk.Get(&ra, 0), 4);
  EXPECT_EQ(chunk.Get(&rb, 4), 12);
  EXPECT_EQ(ra, 7);
  EXPECT_EQ(rb, 2.5);
  rb = -1.0;
  // Every position here fails: −1 is negative, 5 leaves only 7 of the 8 bytes, 12 is the end, and
  // INT_MAX must fail without pos + 8 wrapping round.
  for (int pos : {-1, 5, 12, std::numeric_limits<int>::max()}) {
    EXPECT_EQ(chunk.Get(&rb, pos), -1) << pos;
    EXPECT_EQ(rb, -1.0) << "the destination stays untouched";
  }
}

// A plug-in that records the order of its parameter notifications.
class Recorder : public IPluginBase {
 public:
  static Config MakeConfig() {
    Config c;
    c.nParams = 3;
    // This string yields the two I/O configurations checked in ChannelIOAndBusNames.
    c.channelIOStr = "2-2 2.2-2";
    c.plugWidth = 720;
    c.plugHeight = 320;
    return c;
  }
  Recorder() : IPluginBase(MakeConfig()) {
    GetParam(0)->InitDouble("A", 0.5, 0.0, 1.0, 0.001);
    GetParam(1)->InitDouble("B", 10.0, 1.0, 100.0, 1.0);
    GetParam(2)->InitEnum("C", 1, 3, "", 0, "", {"x", "y", "z"});
  }
  // Records each index in the order the base class notifies it.
  void OnParamChange(int idx) override { notified.push_back(idx); }
  void ProcessBlock(double**, double**, int) override {}
  std::vector<int> notified;
};

TEST(IPluginBase, ParametersSerialiseInIndexOrderAndRestoreRoundedAndClamped) {
  Recorder a;
  a.GetParam(0)->Set(0.25);
  a.GetParam(1)->Set(42.0);
  a.GetParam(2)->Set(0.0);
  IByteChunk chunk;
  ASSERT_TRUE(a.SerializeParams(chunk));
  // Three parameters stored as doubles take 3 × 8 = 24 bytes.
  ASSERT_EQ(chunk.Size(), 24);

  Recorder b;
  EXPECT_EQ(b.UnserializeParams(chunk, 0), 24);
  EXPECT_EQ(b.GetParam(0)->Value(), 0.25);
  EXPECT_EQ(b.GetParam(1)->Value(), 42.0);
  EXPECT_EQ(b.GetParam(2)->Value(), 0.0);
  EXPECT_EQ(b.notified, (std::vector<int>{0, 1, 2}));

  IByteChunk odd;
  // Each bad value is repaired by that parameter's own rules: NaN falls back to A's default, 1000
  // is clamped to B's maximum, and 1.7 rounds to C's choice 2.
  for (double v : {std::numeric_limits<double>::quiet_NaN(), 1000.0, 1.7}) odd.Put(&v);
  Recorder c;
  EXPECT_EQ(c.UnserializeParams(odd, 0), 24);
  EXPECT_EQ(c.GetParam(0)->Value(), 0.5);    // not a number: the default
  EXPECT_EQ(c.GetParam(1)->Value(), 100.0);  // clamped
  EXPECT_EQ(c.GetParam(2)->Value(), 2.0);    // rounded to the step
}

TEST(IPluginBase, ShortChunkStopsWithMinusOneButStillNotifiesEveryParameter) {
  Recorder a;
  IByteChunk chunk;
  const double v0 = 0.75, v1 = 64.0;
  chunk.Put(&v0);
  chunk.Put(&v1);
  chunk.PutBytes("abc", 3);
  // The first two doubles read whole, but the third read finds only 3 bytes, so the result is −1
  // and C keeps its default 1. All three are notified all the same.
  EXPECT_EQ(a.UnserializeParams(chunk, 0), -1);
  EXPECT_EQ(a.GetParam(0)->Value(), 0.75);
  EXPECT_EQ(a.GetParam(1)->Value(), 64.0);
  EXPECT_EQ(a.GetParam(2)->Value(), 1.0);
  EXPECT_EQ(a.notified, (std::vector<int>{0, 1, 2}));

  Recorder b;
  // From a negative start nothing is read and every parameter keeps its default, yet all three are
  // still notified.
  EXPECT_EQ(b.UnserializeParams(chunk, -1), -1);
  EXPECT_EQ(b.GetParam(0)->Value(), 0.5);
  EXPECT_EQ(b.notified, (std::vector<int>{0, 1, 2}));
}

TEST(IPluginBase, ChannelIOAndBusNames) {
  Recorder p;
  ASSERT_EQ(p.NIOConfigs(), 2);
  EXPECT_EQ(p.GetIOConfig(0)->nInputBuses, 1);
  EXPECT_EQ(p.GetIOConfig(0)->nOutputBuses, 1);
  EXPECT_EQ(p.GetIOConfig(1)->nInputBuses, 2);
  EXPECT_EQ(p.GetIOConfig(1)->inputChannels[1], 2);
  // Only indices 0 and 1 exist, so index 2 gives null.
  EXPECT_EQ(p.GetIOConfig(2), nullptr);
  struct Case {
    EBusDirection dir;
    int bus, buses;
    const char* name;
  };
  // A lone bus is called "Input" or "Output", and two input buses are "Main" and "Aux". In the
  // other cases shown, the bus index is appended.
  const Case cases[] = {
      {EBusDirection::kInput, 0, 1, "Input"},   {EBusDirection::kInput, 0, 2, "Main"},
      {EBusDirection::kInput, 1, 2, "Aux"},     {EBusDirection::kInput, 2, 3, "Input 2"},
      {EBusDirection::kOutput, 0, 1, "Output"}, {EBusDirection::kOutput, 1, 2, "Output 1"}};
  for (const auto& c : cases) {
    char buf[16];
    IPluginBase::GetBusName(c.dir, c.bus, c.buses, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.name);
  }
}

TEST(IPluginBase, EditorSizeIsStoredWholeAndSomeHostsKeepIt) {
  Recorder p;
  EXPECT_EQ(p.GetEditorWidth(), 720);
  EXPECT_EQ(p.GetEditorHeight(), 320);
  p.OnParentWindowResize(900, 400);
  EXPECT_EQ(p.GetEditorWidth(), 900);
  // A zero width is ignored, so the stored width stays at 900.
  p.OnParentWindowResize(0, 400);
  EXPECT_EQ(p.GetEditorWidth(), 900);
  // Under this host name, resizes from the parent window leave the stored size alone.
  p.SetHostName("Cubase Pro");
  p.OnParentWindowResize(1000, 444);
  EXPECT_EQ(p.GetEditorWidth(), 900);
  EXPECT_EQ(p.GetEditorHeight(), 400);
}

// Hosts that tell a plug-in with latency the position of its output have it moved back to the
// position of the input; the others pass unchanged, and so does a stopped transport.
TEST(IPluginBase, TransportIsThePositionOfTheInput) {
  struct Case {
    const char* host;
    bool playing;
    int64_t expected;
  };
  // With a latency of 512, hosts in the Ardour family (matched case-insensitively, and including
  // Mixbus) get 1000 + 512 = 1512. Every other host, no host name and a stopped transport all keep
  // 1000.
  const Case cases[] = {
      {nullptr, true, 1000},   {"Bitwig Studio", true, 1000}, {"REAPER", true, 1000},
      {"Ardour", true, 1512},  {"ardour7", true, 1512},       {"Harrison Mixbus", true, 1512},
      {"Ardour", false, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "no host name");
    Recorder p;
    p.SetHostName(c.host);
    p.SetLatency(512);
    p.SetTransport({c.playing, 1000});
    EXPECT_EQ(p.GetTransport().playing, c.playing);
    EXPECT_EQ(p.GetTransport().samplePos, c.expected);
  }
}

}  // namespace
}  // namespace iplug
