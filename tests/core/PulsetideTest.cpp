// Instance lifecycle: parameters, names, registry membership and publications.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PulsetideTestUtil.h"

namespace pulsetide::test {
namespace {

// Copies the name into a buffer of SharedName::kSize chars, so GetInstanceName must write a
// NUL-terminated string that fits in it.
std::string InstanceName(const Pulsetide& p) {
  char name[SharedName::kSize];
  p.GetInstanceName(name);
  return name;
}

// Skips the prefix and parses the digits after it, so "Pulsetide #12" gives 12. std::stoi throws
// if no number follows the prefix.
int NumberOf(const Pulsetide& p) {
  return std::stoi(InstanceName(p).substr(std::strlen("Pulsetide #")));
}

TEST(Pulsetide, DefaultNamesAreTheLowestNumberNoLiveMemberCarries) {
  ScopedRegistry reg("numbers");
  auto a = MakeInstance(reg.Name());
  auto b = MakeInstance(reg.Name());
  auto c = MakeInstance(reg.Name());
  EXPECT_EQ(InstanceName(*a), "Pulsetide #1");
  EXPECT_EQ(InstanceName(*b), "Pulsetide #2");
  EXPECT_EQ(InstanceName(*c), "Pulsetide #3");
  // A default name does not count as set; only SetInstanceName marks it.
  EXPECT_FALSE(a->NameIsSet());
  RawRegistry raw(reg.Name());
  // The default name is also published in the member's registry slot.
  EXPECT_STREQ(raw.Slot(b->Shm().SlotIndex()).displayName, "Pulsetide #2");

  // A number frees up with its carrier, and a name carried for any reason is never handed out.
  b.reset();
  // Trace: b's destruction frees #2, and a now carries "Pulsetide #4" as a given name. That leaves
  // 1 and 2 free, 3 held by c and 4 held by a, so d gets 1, e gets 2 and f skips to 5.
  a->SetInstanceName("Pulsetide #4");
  auto d = MakeInstance(reg.Name());
  auto e = MakeInstance(reg.Name());
  auto f = MakeInstance(reg.Name());
  EXPECT_EQ(InstanceName(*d), "Pulsetide #1");
  EXPECT_EQ(InstanceName(*e), "Pulsetide #2");
  EXPECT_EQ(InstanceName(*f), "Pulsetide #5");

  // A member more than kStaleSeconds silent (its host died) no longer holds its name.
  raw.Slot(d->Shm().SlotIndex()).lastAlive -= 60;
  auto g = MakeInstance(reg.Name());
  EXPECT_EQ(InstanceName(*g), "Pulsetide #1");
}

// Numbers here come from a count inside this module that earlier instances may already have
// advanced, so the test checks only the prefix and that b follows a by one.
TEST(Pulsetide, WithoutARegistryDefaultNamesCountThisModulesInstances) {
  iplug::InstanceInfo info;
  info.registryName = "no/such/registry";
  Pulsetide a(info);
  Pulsetide b(info);
  ASSERT_FALSE(a.Shm().IsOpen());
  // rfind at position 0 returning 0 is a starts-with check.
  EXPECT_EQ(InstanceName(a).rfind("Pulsetide #", 0), 0u);
  EXPECT_EQ(NumberOf(b), NumberOf(a) + 1);
}

TEST(Pulsetide, FreshInstanceHasDefaultParametersAndPublishesThem) {
  ScopedRegistry reg("defaults");
  auto p = MakeInstance(reg.Name());
  // Index, name, default value and unit label of one parameter.
  struct Expected {
    int index;
    const char* name;
    double value;
    const char* label;
  };
  const Expected expected[] = {{kSensitivity, "Sensitivity", 0.5, ""},
                               {kAttack, "Attack", 5.0, "ms"},
                               {kRelease, "Release", 80.0, "ms"},
                               {kMix, "Mix", 0.0, "dB"},
                               {kRole, "Role", 2.0, ""}};
  ASSERT_EQ(p->NParams(), kNumParams);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(p->GetParam(e.index)->GetName(), e.name);
    EXPECT_EQ(p->GetParam(e.index)->Value(), e.value);
    EXPECT_STREQ(p->GetParam(e.index)->GetLabel(), e.label);
  }
  // Role is a list parameter: 0, 1 and 2 display as Sender, Receiver and Both.
  EXPECT_STREQ(p->GetParam(kRole)->GetDisplayText(0), "Sender");
  EXPECT_STREQ(p->GetParam(kRole)->GetDisplayText(1), "Receiver");
  EXPECT_STREQ(p->GetParam(kRole)->GetDisplayText(2), "Both");

  ASSERT_TRUE(p->Shm().IsOpen());
  RawRegistry raw(reg.Name());
  const RegistrySlot& slot = raw.Slot(p->Shm().SlotIndex());
  EXPECT_EQ(slot.active, 1);
  EXPECT_EQ(slot.memberId, p->Shm().MemberId());
  EXPECT_EQ(slot.role, 2);
  EXPECT_EQ(std::string(slot.displayName), InstanceName(*p));
  // The slot holds the four continuous parameters as floats in this order; role is published in
  // its own field. The comparison is bytewise, so the values must match exactly.
  const float params[4] = {0.5f, 5.0f, 80.0f, 0.0f};
  EXPECT_EQ(std::memcmp(slot.params, params, sizeof(params)), 0);
}

TEST(Pulsetide, ParameterChangesReachProcessorAndRegistry) {
  ScopedRegistry reg("params");
  auto p = MakeInstance(reg.Name());
  RawRegistry raw(reg.Name());
  RegistrySlot& slot = raw.Slot(p->Shm().SlotIndex());
  const uint64_t serial = slot.paramSerial;

  SetParam(*p, kSensitivity, 0.25);
  SetParam(*p, kAttack, 12.5);
  SetParam(*p, kRelease, 300.0);
  SetParam(*p, kMix, -6.0);
  SetParam(*p, kRole, 1.0);
  EXPECT_FLOAT_EQ(p->Processor().sensitivity, 0.25f);
  EXPECT_FLOAT_EQ(p->Processor().attackMs, 12.5f);
  EXPECT_FLOAT_EQ(p->Processor().releaseMs, 300.0f);
  EXPECT_FLOAT_EQ(p->Processor().mixDb, -6.0f);
  EXPECT_EQ(p->GetRole(), Receiver);
  EXPECT_EQ(slot.role, 1);
  // Five changes but only four serial bumps: the role change reaches the slot through slot.role
  // without touching paramSerial.
  EXPECT_EQ(slot.paramSerial, serial + 4);
  const float params[4] = {0.25f, 12.5f, 300.0f, -6.0f};
  EXPECT_EQ(std::memcmp(slot.params, params, sizeof(params)), 0);

  // Indices outside the table change nothing.
  p->OnParamChange(5);
  p->OnParamChange(-1);
  EXPECT_EQ(slot.paramSerial, serial + 4);
  EXPECT_EQ(p->GetRole(), Receiver);
}

TEST(Pulsetide, ResetUsesTheFrameworkRateAndClearsTheResetWord) {
  ScopedRegistry reg("reset");
  auto p = MakeInstance(reg.Name(), 0.0);
  RawRegistry raw(reg.Name());
  RegistrySlot& slot = raw.Slot(p->Shm().SlotIndex());
  // An all-ones resetWord shows that OnReset writes 0 rather than leaving a value that was already
  // 0.
  slot.resetWord = 0xFFFFFFFFu;
  p->OnReset();
  EXPECT_EQ(slot.resetWord, 0u);
  // At a rate of 0 the processor ends up with pointStep 0 and fastRise 1.
  EXPECT_EQ(p->Processor().pointStep, 0.0f);
  EXPECT_EQ(p->Processor().fastRise, 1.0f);
  p->SetSampleRate(96000.0);
  p->OnReset();
  // pointStep is 4000 divided by the rate, about 0.0417 at 96 kHz.
  EXPECT_FLOAT_EQ(p->Processor().pointStep, 4000.0f / 96000.0f);
}

TEST(Pulsetide, WorksAloneWithoutARegistry) {
  iplug::InstanceInfo info;
  info.registryName = "no/such/registry";  // not a valid segment name: joining fails
  Pulsetide p(info);
  EXPECT_FALSE(p.Shm().IsOpen());
  p.SetSampleRate(48000.0);
  SetParam(p, kMix, 6.0);
  SetParam(p, kRole, Receiver);
  p.OnReset();
  // 4800 frames of constant level 0.25, which is 0.1 s at 48 kHz. The gain is read from the last
  // sample.
  Block b(4800, 0.25);
  b.Process(p);
  // No peer: the Mix gain alone.
  EXPECT_NEAR(b.LastGain(), std::pow(10.0, 6.0 / 20.0), 1e-3);
}

// Names are cut to 63 characters, both locally and in the slot.
TEST(Pulsetide, NamesAreCutAndPublished) {
  ScopedRegistry reg("names");
  auto p = MakeInstance(reg.Name());
  const std::string longName(70, 'x');
  p->SetInstanceName(longName.c_str());
  EXPECT_EQ(InstanceName(*p), std::string(63, 'x'));
  EXPECT_TRUE(p->NameIsSet());
  RawRegistry raw(reg.Name());
  EXPECT_EQ(std::string(raw.Slot(p->Shm().SlotIndex()).displayName), std::string(63, 'x'));

  p->SetInstanceName(nullptr);  // ignored
  EXPECT_EQ(InstanceName(*p), std::string(63, 'x'));

  // The peer name is cut the same way. Unlike SetInstanceName, passing nullptr here clears the
  // peer to an empty string.
  char peer[SharedName::kSize];
  p->SetPersistedPeerName(longName.c_str());
  p->GetPersistedPeerName(peer);
  EXPECT_EQ(std::string(peer), std::string(63, 'x'));
  p->SetPersistedPeerName(nullptr);
  p->GetPersistedPeerName(peer);
  EXPECT_STREQ(peer, "");
}

// b stays alive so that its slot is taken, and c must reuse the slot a released.
TEST(Pulsetide, DestructionReleasesTheSlotForTheNextInstance) {
  ScopedRegistry reg("release");
  auto a = MakeInstance(reg.Name());
  auto b = MakeInstance(reg.Name());
  const int slotA = a->Shm().SlotIndex();
  a.reset();
  RawRegistry raw(reg.Name());
  EXPECT_EQ(raw.Slot(slotA).active, 0);
  auto c = MakeInstance(reg.Name());
  EXPECT_EQ(c->Shm().SlotIndex(), slotA);
}

// Requested size, the size expected after constraint, and whether the request stood unchanged.
struct ConstrainCase {
  int width, height;
  int expectedWidth, expectedHeight;
  bool allowed;
};

TEST(Pulsetide, EditorResizeKeepsTheAspectRatioWithinLimits) {
  ScopedRegistry reg("constrain");
  auto p = MakeInstance(reg.Name());
  // Limits run from 432x192 to 2160x960 at the 720:320 aspect. The height is the width times
  // 320/720, rounded. 1000 gives 444.4, so 444; 1001 gives 444.9, so 445. Hence 1000x500 becomes
  // 1000x444 and reports false, and 3000x1 clamps to 2160x960.
  const ConstrainCase cases[] = {{300, 500, 432, 192, false},  {3000, 1, 2160, 960, false},
                                 {1000, 444, 1000, 444, true}, {1000, 500, 1000, 444, false},
                                 {1001, 445, 1001, 445, true}, {720, 320, 720, 320, true},
                                 {432, 192, 432, 192, true},   {2160, 960, 2160, 960, true}};
  for (const auto& c : cases) {
    int w = c.width, h = c.height;
    // The width and height are adjusted in place; the return value is true only when the request
    // needed no change.
    EXPECT_EQ(p->ConstrainEditorResize(w, h), c.allowed) << c.width << "x" << c.height;
    EXPECT_EQ(w, c.expectedWidth);
    EXPECT_EQ(h, c.expectedHeight);
  }
}

}  // namespace
}  // namespace pulsetide::test
