// The built Pulsetide.vst3 bundle, loaded with dlopen and driven through the VST3 ABI only, the
// way a host does: entry points, factory and class information, instances and their
// interfaces, buses, parameters, processing, bypass, state and the editor view.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Vst3ModuleSeam.h"
#include "Vst3TestHost.h"

namespace pulsetide::test {
namespace {

using v3::kResultFalse;
using v3::kResultOk;

// A function-local static, so the bundle is loaded once, on first use, and shared by every test in
// this file; C++ makes that first construction thread-safe. Each test checks Handle() before it
// touches Entry(), because a failed load leaves only Error() to report.
Vst3Module& Module() {
  static Vst3Module module(PT_VST3_MODULE);
  return module;
}

#if defined(_WIN32)
// The class id's 16 bytes as Windows hosts see them, in COM order: the first word
// little-endian, the second as its two halves, high half first, each little-endian, the last
// two words most significant byte first.
constexpr uint8_t kCidBytes[16] = {0x0D, 0xE7, 0xAE, 0xF2, 0xDE, 0x00, 0x4E, 0x4F,
                                   0x56, 0x65, 0x6C, 0x6C, 0x56, 0x6C, 0x70, 0x74};
#else
// The class id's 16 bytes as Linux hosts see them: each word most significant byte first.
constexpr uint8_t kCidBytes[16] = {0xF2, 0xAE, 0xE7, 0x0D, 0x00, 0xDE, 0x4F, 0x4E,
                                   0x56, 0x65, 0x6C, 0x6C, 0x56, 0x6C, 0x70, 0x74};
#endif

// Each test here runs inside the module: SetUp enters it and takes the factory, and TearDown lets
// go of both factory references before leaving it. Between those two calls, Create() hands out
// instances that all belong to the fixture's registry segment.
class Vst3ModuleTest : public ::testing::Test {
 protected:
  // The order matters: the entry points are checked before EnterModule, and the factory is fetched
  // only after the module has been entered.
  void SetUp() override {
    ASSERT_NE(Module().Handle(), nullptr) << Module().Error();
    const EntryPoints& e = Module().Entry();
    ASSERT_TRUE(e.getPluginFactory && e.initDll && e.exitDll);
#if !defined(_WIN32)
    // Outside Windows the module must also export ModuleEntry and ModuleExit. The Windows build
    // instead checks that they resolve to null.
    ASSERT_TRUE(e.moduleEntry && e.moduleExit);
#endif
    ASSERT_TRUE(EnterModule(Module()));
    // The factory comes straight from GetPluginFactory. IPluginFactory3 is then queried from it,
    // because setHostContext exists only on that interface.
    mFactory = Ref<v3::IPluginFactory>(e.getPluginFactory());
    ASSERT_TRUE(mFactory);
    mFactory3 = Query<v3::IPluginFactory3>(mFactory.get(), v3::kIPluginFactory3Iid);
    ASSERT_TRUE(mFactory3);
    // Every instance of this test joins the test's own registry segment.
    ASSERT_EQ(mFactory3.vt()->setHostContext(mFactory3.get(), mContext.Unknown()), kResultOk);
  }
  // This runs SetUp in reverse. The factory references are dropped first, so that LeaveModule runs
  // with no factory still held by the fixture.
  void TearDown() override {
    mFactory3.Reset();
    mFactory.Reset();
    EXPECT_TRUE(LeaveModule(Module()));
  }

  // Every call builds a new instance through the fixture's factory with the same host context. Two
  // instances made in one test therefore share a segment but not their parameters.
  Vst3Instance Create() {
    return CreateInstance(mFactory.get(), mContext.Unknown());
  }

  // mSegment must stay declared before mContext. Members are built in declaration order, and
  // mContext reads mSegment.Name() while it is constructed.
  ScopedSegment mSegment{"module"};
  HostContext mContext{mSegment.Name()};
  Ref<v3::IPluginFactory> mFactory;
  Ref<v3::IPluginFactory3> mFactory3;
};

// ---- Module ----

#if defined(_WIN32)
// The Windows module's exports are checked from its export table by the build (objdump).

TEST(Vst3ModuleEntry, NoLinuxEntryPoints) {
  // Only ModuleEntry and ModuleExit are checked to be absent here. The Windows entry points are
  // already required to be present by the fixture's SetUp.
  ASSERT_NE(Module().Handle(), nullptr) << Module().Error();
  EXPECT_EQ(Module().Entry().moduleEntry, nullptr);
  EXPECT_EQ(Module().Entry().moduleExit, nullptr);
}

// The use count runs 0, 1, 2, 1, 0, and the third exit is refused. The init and exit pair that
// follows succeeds, which shows the refused exits left the count at 0 rather than below it.
TEST(Vst3ModuleEntry, UseCountNeverGoesBelowZero) {
  ASSERT_NE(Module().Handle(), nullptr) << Module().Error();
  const EntryPoints& e = Module().Entry();
  EXPECT_FALSE(e.exitDll()) << "ExitDll without InitDll";
  EXPECT_TRUE(e.initDll());
  EXPECT_TRUE(e.initDll());
  EXPECT_TRUE(e.exitDll());
  EXPECT_TRUE(e.exitDll());
  EXPECT_FALSE(e.exitDll()) << "one exit too many";
  EXPECT_TRUE(e.initDll());
  EXPECT_TRUE(e.exitDll());
}

// DllMain found the module's folder: the bundle's Contents\x86_64-win, with its trailing
// backslash.
TEST_F(Vst3ModuleTest, ModuleFolderIsTheBundlesWindowsFolder) {
  // IModuleFolder is asked of the factory, not of an instance, so the folder is known before any
  // instance exists.
  void* obj = nullptr;
  ASSERT_EQ(mFactory.vt()->queryInterface(mFactory.get(), v3::kIModuleFolderIid.bytes, &obj),
            kResultOk);
  auto* folder = static_cast<v3::IModuleFolder*>(obj);
  // 300 UTF-16 units are enough for the bundle path. The four-unit buffer further down is too
  // short, and the call must refuse it rather than cut the path.
  v3::char16 path[300] = {};
  ASSERT_EQ(folder->vtbl->getModuleFolder(folder, path, 300), kResultOk);
  std::wstring got(reinterpret_cast<const wchar_t*>(path));
  std::wstring expected = WidePath(PT_VST3_MODULE);
  // This keeps everything up to and including the last backslash. For example, C:\b\M.vst3 becomes
  // C:\b\.
  expected.erase(expected.rfind(L'\\') + 1);  // the folder, with its trailing backslash
  // Wine reports the folder on its drive letter for the Unix root (Z:).
  const std::size_t at = got.size() >= expected.size() ? got.size() - expected.size() : 0;
  EXPECT_EQ(got.substr(at), expected) << "module folder " << std::string(got.begin(), got.end());
  EXPECT_EQ(got.back(), L'\\');
  EXPECT_NE(got.find(L"\\Pulsetide.vst3\\Contents\\x86_64-win\\"), std::wstring::npos);
  v3::char16 tiny[4] = {};
  // A buffer of 4 cannot hold the path, so the call returns kResultFalse.
  EXPECT_EQ(folder->vtbl->getModuleFolder(folder, tiny, 4), kResultFalse);
}
#else
// The expected list is in alphabetical order, and EXPECT_EQ compares the vectors element by
// element. ExportedSymbols must therefore yield exactly these five names in this order, with
// nothing else exported.
TEST(Vst3ModuleExports, ExactlyTheFiveEntryPoints) {
  const std::vector<std::string> expected = {"ExitDll", "GetPluginFactory", "InitDll",
                                             "ModuleEntry", "ModuleExit"};
  EXPECT_EQ(ExportedSymbols(PT_VST3_MODULE), expected);
}

// InitDll and ModuleEntry feed one shared count: init makes it 1, ModuleEntry makes it 2, ExitDll
// brings it to 1 and ModuleExit to 0. After that, a further ExitDll is refused. Either kind of
// exit is refused at 0.
TEST(Vst3ModuleEntry, UseCountIsSharedAndNeverGoesBelowZero) {
  ASSERT_NE(Module().Handle(), nullptr) << Module().Error();
  const EntryPoints& e = Module().Entry();
  EXPECT_FALSE(e.exitDll()) << "ExitDll without InitDll";
  EXPECT_FALSE(e.moduleExit()) << "ModuleExit without ModuleEntry";
  EXPECT_TRUE(e.initDll());
  EXPECT_TRUE(e.moduleEntry(Module().Handle()));
  EXPECT_TRUE(e.exitDll());
  EXPECT_TRUE(e.moduleExit());
  EXPECT_FALSE(e.exitDll()) << "one exit too many";
  // The refused exits left the count at 0: one entry and one exit balance again.
  EXPECT_TRUE(e.initDll());
  EXPECT_TRUE(e.exitDll());
  EXPECT_FALSE(e.exitDll());
}
#endif

// ---- Factory ----

TEST_F(Vst3ModuleTest, FactoryInfo) {
  // The struct is filled with 0x7F bytes first, so every string checked below must actually be
  // written by getFactoryInfo, terminator included. The empty url and email would fail if the call
  // left them untouched.
  v3::PFactoryInfo info;
  std::memset(&info, 0x7F, sizeof(info));
  ASSERT_EQ(mFactory.vt()->getFactoryInfo(mFactory.get(), &info), kResultOk);
  EXPECT_STREQ(info.vendor, "Velloran");
  EXPECT_STREQ(info.url, "");
  EXPECT_STREQ(info.email, "");
  EXPECT_EQ(info.flags, 0x10);
  // The factory offers exactly one class, at index 0. The bad-index checks at the end of the next
  // test depend on this.
  EXPECT_EQ(mFactory.vt()->countClasses(mFactory.get()), 1);
}

TEST_F(Vst3ModuleTest, ClassInfoInAllThreeForms) {
  v3::PClassInfo c1;
  ASSERT_EQ(mFactory.vt()->getClassInfo(mFactory.get(), 0, &c1), kResultOk);
  // The class id is compared byte for byte with this platform's table, so an id written in the
  // other byte order fails here.
  EXPECT_EQ(std::memcmp(c1.cid, kCidBytes, 16), 0);
  EXPECT_EQ(c1.cardinality, 0x7FFFFFFF);
  EXPECT_STREQ(c1.category, "Audio Module Class");
  EXPECT_STREQ(c1.name, "Pulsetide");

  // IPluginFactory2 is queried from the same factory object. The fixture holds no separate
  // reference to it.
  auto f2 = Query<v3::IPluginFactory2>(mFactory.get(), v3::kIPluginFactory2Iid);
  ASSERT_TRUE(f2);
  v3::PClassInfo2 c2;
  ASSERT_EQ(f2.vt()->getClassInfo2(f2.get(), 0, &c2), kResultOk);
  EXPECT_EQ(std::memcmp(c2.cid, kCidBytes, 16), 0);
  EXPECT_EQ(c2.cardinality, 0x7FFFFFFF);
  EXPECT_STREQ(c2.category, "Audio Module Class");
  EXPECT_STREQ(c2.name, "Pulsetide");
  EXPECT_EQ(c2.classFlags, 2u);
  EXPECT_STREQ(c2.subCategories, "Fx|Modulation");
  EXPECT_STREQ(c2.vendor, "");
  EXPECT_STREQ(c2.version, "1.1.0");
  EXPECT_STREQ(c2.sdkVersion, "VST 3.8.0");

  // In the Unicode form, name, vendor, version and sdkVersion are UTF-16 and are read through U16
  // with a 64-unit limit. Category and subCategories stay char strings, as in the other two forms.
  v3::PClassInfoW cw;
  ASSERT_EQ(mFactory3.vt()->getClassInfoUnicode(mFactory3.get(), 0, &cw), kResultOk);
  EXPECT_EQ(std::memcmp(cw.cid, kCidBytes, 16), 0);
  EXPECT_EQ(cw.cardinality, 0x7FFFFFFF);
  EXPECT_STREQ(cw.category, "Audio Module Class");
  EXPECT_EQ(U16(cw.name, 64), u"Pulsetide");
  EXPECT_EQ(cw.classFlags, 2u);
  EXPECT_STREQ(cw.subCategories, "Fx|Modulation");
  EXPECT_EQ(U16(cw.vendor, 64), u"");
  EXPECT_EQ(U16(cw.version, 64), u"1.1.0");
  EXPECT_EQ(U16(cw.sdkVersion, 64), u"VST 3.8.0");

  // There is one class only; bad arguments are refused.
  EXPECT_EQ(mFactory.vt()->getClassInfo(mFactory.get(), 1, &c1), v3::kInvalidArgument);
  // Index -1 is refused just like index 1. A null output pointer at a valid index is refused as
  // well.
  EXPECT_EQ(f2.vt()->getClassInfo2(f2.get(), -1, &c2), v3::kInvalidArgument);
  EXPECT_EQ(mFactory3.vt()->getClassInfoUnicode(mFactory3.get(), 1, &cw), v3::kInvalidArgument);
  EXPECT_EQ(mFactory.vt()->getClassInfo(mFactory.get(), 0, nullptr), v3::kInvalidArgument);
}

// GetPluginFactory must return the same object on every call. Asking that factory for FUnknown
// must give back the same address, and asking it for IComponent must give nothing.
TEST_F(Vst3ModuleTest, LaterCallsReturnTheSameFactory) {
  Ref<v3::IPluginFactory> again(Module().Entry().getPluginFactory());
  EXPECT_EQ(again.get(), mFactory.get());
  auto unknown = Query<v3::FUnknown>(mFactory.get(), v3::kFUnknownIid);
  EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(mFactory.get()));
  EXPECT_FALSE((Query<v3::FUnknown>(mFactory.get(), v3::kIComponentIid)));
}

TEST_F(Vst3ModuleTest, CreateInstanceRefusesOtherClassesAndInterfaces) {
  // The out-pointer is preset to a non-null value, so the test can see that a refusal writes null
  // into it instead of leaving it alone.
  void* obj = reinterpret_cast<void*>(0x1);
  // This id uses the same first three words as the class id but a different last word, so it names
  // some other class.
  const v3::Uid other = v3::MakeUid(0xF2AEE70D, 0x00DE4F4E, 0x56656C6C, 0x566C7075);
  EXPECT_EQ(
      mFactory.vt()->createInstance(mFactory.get(), other.bytes, v3::kIComponentIid.bytes, &obj),
      v3::kNoInterface);
  EXPECT_EQ(obj, nullptr);
  // The class id in the other platform's byte order is another class.
#if defined(_WIN32)
  const v3::Uid otherOrder = v3::MakeUidPlain(0xF2AEE70D, 0x00DE4F4E, 0x56656C6C, 0x566C7074);
#else
  // This is the plugin's own four words packed in the other platform's byte order. It must be
  // treated as an unknown class, not matched loosely.
  const v3::Uid otherOrder = v3::MakeUidCom(0xF2AEE70D, 0x00DE4F4E, 0x56656C6C, 0x566C7074);
#endif
  obj = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(mFactory.vt()->createInstance(mFactory.get(), otherOrder.bytes,
                                          v3::kIComponentIid.bytes, &obj),
            v3::kNoInterface);
  EXPECT_EQ(obj, nullptr);
  obj = reinterpret_cast<void*>(0x1);
  // The class is right here, but IPlugView cannot be created through the factory, only through the
  // controller's createView.
  EXPECT_EQ(mFactory.vt()->createInstance(mFactory.get(), kPulsetideCid.bytes,
                                          v3::kIPlugViewIid.bytes, &obj),
            v3::kNoInterface);
  EXPECT_EQ(obj, nullptr);
}

// The segment is created only when the first instance joins it, through the host context set in
// SetUp. Before that, it must not exist.
TEST_F(Vst3ModuleTest, InstancesJoinTheRegistrySegmentTheHostContextNames) {
  EXPECT_FALSE(mSegment.Exists());
  Vst3Instance inst = Create();
  ASSERT_TRUE(inst.component);
  EXPECT_TRUE(mSegment.Exists());
}

// Changing a's Sensitivity to 0.9 and its bypass to 1 leaves b at its defaults of 0.5 and 0.
// Parameter state therefore belongs to each instance, not to the module.
TEST_F(Vst3ModuleTest, TwoInstancesAreIndependent) {
  Vst3Instance a = Create();
  Vst3Instance b = Create();
  ASSERT_TRUE(a.component && b.component);
  EXPECT_NE(a.component.get(), b.component.get());
  a.SetParams({{0, 0.9}, {v3::ParamID{0x10000}, 1.0}});
  EXPECT_DOUBLE_EQ(a.Normalized(0), 0.9);
  EXPECT_DOUBLE_EQ(b.Normalized(0), 0.5);
  EXPECT_EQ(a.Normalized(0x10000), 1.0);
  EXPECT_EQ(b.Normalized(0x10000), 0.0);
}

// ---- Interfaces ----

TEST_F(Vst3ModuleTest, OneObjectAnswersForEveryInterface) {
  Vst3Instance inst = Create();
  ASSERT_TRUE(inst.component && inst.processor && inst.controller);
  // The lambda asks any interface for FUnknown and returns the raw address. Equal addresses mean
  // one object answers for that interface.
  auto identity = [](auto* iface) {
    auto u = Query<v3::FUnknown>(iface, v3::kFUnknownIid);
    return static_cast<void*>(u.get());
  };
  void* self = identity(inst.component.get());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(identity(inst.processor.get()), self);
  EXPECT_EQ(identity(inst.controller.get()), self);
  auto base = Query<v3::IPluginBase>(inst.controller.get(), v3::kIPluginBaseIid);
  EXPECT_TRUE(base);
  // IUnitInfo is reached from the processor here and from the controller in ParameterInfoTable.
  // Both paths must lead to the same object.
  auto units = Query<v3::IUnitInfo>(inst.processor.get(), v3::kIUnitInfoIid);
  ASSERT_TRUE(units);
  EXPECT_EQ(identity(units.get()), self);
  auto context = Query<v3::IProcessContextRequirements>(inst.component.get(),
                                                        v3::kIProcessContextRequirementsIid);
  ASSERT_TRUE(context);
  // The processor asks for no process-context fields at all, so a host may leave ProcessContext
  // out.
  EXPECT_EQ(context.vt()->getProcessContextRequirements(context.get()), 0u);
  // Interfaces it does not have.
  for (const v3::Uid* iid : {&v3::kIPlugViewIid, &v3::kIPluginFactoryIid, &v3::kIBStreamIid}) {
    // The out-pointer is reset to non-null on each pass, so each refusal is seen to write null.
    void* obj = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(inst.component.vt()->queryInterface(inst.component.get(), iid->bytes, &obj),
              v3::kNoInterface);
    EXPECT_EQ(obj, nullptr);
  }
  // A single component: no separate controller class.
  v3::TUID cid;
  // Only "not kResultOk" is required. The component and controller are one object, so there is no
  // id to report.
  EXPECT_NE(inst.component.vt()->getControllerClassId(inst.component.get(), cid), kResultOk);
}

TEST_F(Vst3ModuleTest, ProcessorQueries) {
  Vst3Instance inst = Create();
  auto* p = inst.processor.get();
  // Both 32-bit and 64-bit samples are accepted. Any other symbolic size, such as 2, is refused.
  EXPECT_EQ(p->vtbl->canProcessSampleSize(p, v3::kSample32), v3::kResultTrue);
  EXPECT_EQ(p->vtbl->canProcessSampleSize(p, v3::kSample64), v3::kResultTrue);
  EXPECT_EQ(p->vtbl->canProcessSampleSize(p, 2), kResultFalse);
  // Latency is 0 for a fresh instance. It changes only when Timing is set to Aligned and
  // processing is set up again.
  EXPECT_EQ(p->vtbl->getLatencySamples(p), 0u);
  EXPECT_EQ(p->vtbl->getTailSamples(p), 0u);
}

// ---- Buses ----

TEST_F(Vst3ModuleTest, BusesAfterInitialize) {
  Vst3Instance inst = Create();
  auto* c = inst.component.get();
  // The component has two audio inputs (main and aux), one audio output and no event buses.
  EXPECT_EQ(c->vtbl->getBusCount(c, v3::kAudio, v3::kInput), 2);
  EXPECT_EQ(c->vtbl->getBusCount(c, v3::kAudio, v3::kOutput), 1);
  EXPECT_EQ(c->vtbl->getBusCount(c, v3::kEvent, v3::kInput), 0);
  EXPECT_EQ(c->vtbl->getBusCount(c, v3::kEvent, v3::kOutput), 0);

  struct Expected {
    v3::BusDirection dir;
    int index;
    const char16_t* name;
    v3::BusType type;
    uint32_t flags;
  };
  // The aux input is the one bus that is not active by default. All three buses are stereo.
  const Expected table[] = {{v3::kInput, 0, u"Main", v3::kMain, v3::kDefaultActive},
                            {v3::kInput, 1, u"Aux", v3::kAux, 0},
                            {v3::kOutput, 0, u"Output", v3::kMain, v3::kDefaultActive}};
  for (const Expected& e : table) {
    SCOPED_TRACE(testing::Message() << "dir " << e.dir << " bus " << e.index);
    v3::BusInfo info;
    ASSERT_EQ(c->vtbl->getBusInfo(c, v3::kAudio, e.dir, e.index, &info), kResultOk);
    EXPECT_EQ(info.mediaType, v3::kAudio);
    EXPECT_EQ(info.direction, e.dir);
    EXPECT_EQ(info.channelCount, 2);
    EXPECT_EQ(U16(info.name, 128), e.name);
    EXPECT_EQ(info.busType, e.type);
    EXPECT_EQ(info.flags, e.flags);
    // arr starts at 0, so the test can see that getBusArrangement writes kArrStereo rather than
    // leaving the value as it was.
    v3::SpeakerArrangement arr = 0;
    EXPECT_EQ(inst.processor.vt()->getBusArrangement(inst.processor.get(), e.dir, e.index, &arr),
              v3::kResultTrue);
    EXPECT_EQ(arr, v3::kArrStereo);
  }
  v3::BusInfo info;
  // Bus indices past the last bus, and any event bus, are invalid arguments for both getBusInfo
  // and activateBus. Activating the aux input is accepted.
  EXPECT_EQ(c->vtbl->getBusInfo(c, v3::kAudio, v3::kOutput, 1, &info), v3::kInvalidArgument);
  EXPECT_EQ(c->vtbl->getBusInfo(c, v3::kEvent, v3::kInput, 0, &info), v3::kInvalidArgument);
  EXPECT_EQ(c->vtbl->activateBus(c, v3::kAudio, v3::kInput, 1, 1), v3::kResultTrue);
  EXPECT_EQ(c->vtbl->activateBus(c, v3::kAudio, v3::kInput, 2, 1), v3::kInvalidArgument);
  EXPECT_EQ(c->vtbl->activateBus(c, v3::kEvent, v3::kInput, 0, 1), v3::kInvalidArgument);
}

// The accepted shapes are one or two stereo inputs with one stereo output. Mono buses, a mix of
// stereo and mono, a stereo output with an extra speaker bit, and a third input are all refused.
TEST_F(Vst3ModuleTest, OnlyStereoArrangementsAreAccepted) {
  Vst3Instance inst = Create();
  auto* p = inst.processor.get();
  struct Case {
    std::vector<v3::SpeakerArrangement> ins, outs;
    v3::tresult expected;
  };
  const Case cases[] = {
      {{v3::kArrStereo, v3::kArrStereo}, {v3::kArrStereo}, v3::kResultTrue},
      {{v3::kArrStereo}, {v3::kArrStereo}, v3::kResultTrue},
      {{v3::kArrMono}, {v3::kArrMono}, kResultFalse},
      {{v3::kArrStereo, v3::kArrMono}, {v3::kArrStereo}, kResultFalse},
      {{v3::kArrStereo}, {v3::kArrStereo | 0x4}, kResultFalse},
      {{v3::kArrStereo, v3::kArrStereo, v3::kArrStereo}, {v3::kArrStereo}, kResultFalse},
  };
  for (const Case& c : cases) {
    // These are local copies because c is const, and data() on a const vector yields const
    // pointers.
    auto ins = c.ins;
    auto outs = c.outs;
    EXPECT_EQ(p->vtbl->setBusArrangements(p, ins.data(), static_cast<v3::int32>(ins.size()),
                                          outs.data(), static_cast<v3::int32>(outs.size())),
              c.expected);
  }
}

// ---- Parameters ----

TEST_F(Vst3ModuleTest, ParameterInfoTable) {
  Vst3Instance inst = Create();
  auto* ec = inst.controller.get();
  // The count is 7 and indices run 0 to 6. IDs are not the same as indices: Bypass has id 0x10000
  // but index 6.
  ASSERT_EQ(ec->vtbl->getParameterCount(ec), 7);
  struct Expected {
    v3::ParamID id;
    const char16_t* title;
    const char16_t* units;
    int stepCount;
    double defaultNorm;
    int flags;
  };
  // The defaults come from plain ranges. Attack defaults to 5 ms in 0.1 to 100 ms, which gives (5
  // − 0.1)/99.9 ≈ 0.049. Release defaults to 80 ms in 5 to 2000 ms, which gives 75/1995 ≈ 0.038.
  // Role has stepCount 2, so it has three items, and its default 1.0 is the third.
  const Expected table[] = {
      {0, u"Sensitivity", u"", 0, 0.5, v3::kCanAutomate},
      {1, u"Attack", u"ms", 0, (5.0 - 0.1) / 99.9, v3::kCanAutomate},
      {2, u"Release", u"ms", 0, (80.0 - 5.0) / 1995.0, v3::kCanAutomate},
      {3, u"Mix", u"dB", 0, 0.5, v3::kCanAutomate},
      {4, u"Role", u"", 2, 1.0, v3::kCanAutomate | v3::kIsList},
      {5, u"Timing", u"", 1, 0.0, v3::kCanAutomate | v3::kIsList},
      {0x10000, u"Bypass", u"", 1, 0.0, v3::kCanAutomate | v3::kIsList | v3::kIsBypass},
  };
  for (int i = 0; i < 7; ++i) {
    const Expected& e = table[i];
    SCOPED_TRACE(i);
    v3::ParameterInfo info;
    // getParameterInfo takes the index i, while getParamNormalized below takes the id e.id. For
    // Bypass these are 6 and 0x10000.
    ASSERT_EQ(ec->vtbl->getParameterInfo(ec, i, &info), kResultOk);
    EXPECT_EQ(info.id, e.id);
    EXPECT_EQ(U16(info.title, 128), e.title);
    EXPECT_EQ(U16(info.units, 128), e.units);
    EXPECT_EQ(info.stepCount, e.stepCount);
    EXPECT_NEAR(info.defaultNormalizedValue, e.defaultNorm, 1e-12);
    EXPECT_EQ(info.unitId, v3::kRootUnitId);
    EXPECT_EQ(info.flags, e.flags);
    // A fresh instance holds the defaults.
    EXPECT_NEAR(ec->vtbl->getParamNormalized(ec, e.id), e.defaultNorm, 1e-12);
  }
  v3::ParameterInfo info;
  // Both indices are just outside the 0 to 6 range.
  EXPECT_EQ(ec->vtbl->getParameterInfo(ec, 7, &info), v3::kInvalidArgument);
  EXPECT_EQ(ec->vtbl->getParameterInfo(ec, -1, &info), v3::kInvalidArgument);

  // The unit info is queried from the controller this time. There is a single root unit with no
  // program lists.
  auto units = Query<v3::IUnitInfo>(ec, v3::kIUnitInfoIid);
  ASSERT_TRUE(units);
  EXPECT_EQ(units.vt()->getUnitCount(units.get()), 1);
  v3::UnitInfo unit;
  ASSERT_EQ(units.vt()->getUnitInfo(units.get(), 0, &unit), kResultOk);
  EXPECT_EQ(unit.id, v3::kRootUnitId);
  EXPECT_EQ(unit.parentUnitId, v3::kNoParentUnitId);
  EXPECT_EQ(U16(unit.name, 128), u"Root");
  EXPECT_EQ(unit.programListId, v3::kNoProgramListId);
  EXPECT_EQ(units.vt()->getUnitInfo(units.get(), 1, &unit), v3::kInvalidArgument);
  EXPECT_EQ(units.vt()->getProgramListCount(units.get()), 0);
}

TEST_F(Vst3ModuleTest, ValueTextsBothWays) {
  Vst3Instance inst = Create();
  auto* ec = inst.controller.get();
  struct Case {
    v3::ParamID id;
    double norm;
    const char16_t* text;
  };
  // Mix maps linearly from −24 to +24 dB: 0.625 × 48 − 24 = 6. For Role, 0.3 × 2 = 0.6, which
  // rounds to item 1, Receiver.
  const Case toText[] = {{0, 0.5, u"0.500"},     {1, 0.0, u"0.1"},     {2, 1.0, u"2000"},
                         {3, 0.5, u"0.0"},       {3, 0.625, u"6.0"},   {4, 0.0, u"Sender"},
                         {4, 0.5, u"Receiver"},  {4, 1.0, u"Both"},    {4, 0.3, u"Receiver"},
                         {0x10000, 0.0, u"off"}, {0x10000, 1.0, u"on"}};
  for (const Case& c : toText) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " value " << c.norm);
    v3::String128 text = {};
    ASSERT_EQ(ec->vtbl->getParamStringByValue(ec, c.id, c.norm, text), kResultOk);
    EXPECT_EQ(U16(text, 128), c.text);
  }
  struct Parse {
    v3::ParamID id;
    const char* text;
    double norm;
  };
  // Parsing accepts a trailing unit, as in "6 dB". Attack "50" becomes (50 − 0.1)/99.9.
  // Sensitivity "2" lies above its range and comes back as 1.0.
  const Parse fromText[] = {{4, "Receiver", 0.5},  {4, "Sender", 0.0}, {1, "50", 49.9 / 99.9},
                            {3, "-24", 0.0},       {3, "6 dB", 0.625}, {0x10000, "on", 1.0},
                            {0x10000, "off", 0.0}, {0, "2", 1.0}};
  for (const Parse& p : fromText) {
    SCOPED_TRACE(p.text);
    auto u = ToU16(p.text);
    // norm is preset to −1, so the check can see that the call wrote a value.
    double norm = -1.0;
    ASSERT_EQ(ec->vtbl->getParamValueByString(ec, p.id, u.data(), &norm), kResultOk);
    EXPECT_NEAR(norm, p.norm, 1e-12);
  }
  auto junk = ToU16("loud");
  double norm = 0.0;
  // Text that matches no list item is refused with kResultFalse. An unknown id, such as 7, is an
  // invalid argument instead.
  EXPECT_EQ(ec->vtbl->getParamValueByString(ec, 4, junk.data(), &norm), kResultFalse);
  v3::String128 text;
  EXPECT_EQ(ec->vtbl->getParamStringByValue(ec, 7, 0.5, text), v3::kInvalidArgument);

  // Plain and normalised values.
  EXPECT_DOUBLE_EQ(ec->vtbl->normalizedParamToPlain(ec, 3, 0.75), 12.0);
  // Role snaps to an item: 0.7 × 2 = 1.4, which rounds to item 1, whose plain value is 1.
  EXPECT_DOUBLE_EQ(ec->vtbl->normalizedParamToPlain(ec, 4, 0.7), 1.0);  // snapped to an item
  // Release at its 5 ms minimum normalises to 0. Role's last item, 2, normalises to 1.0.
  EXPECT_DOUBLE_EQ(ec->vtbl->plainParamToNormalized(ec, 2, 5.0), 0.0);
  EXPECT_DOUBLE_EQ(ec->vtbl->plainParamToNormalized(ec, 4, 2.0), 1.0);
  EXPECT_DOUBLE_EQ(ec->vtbl->normalizedParamToPlain(ec, 0x10000, 1.0), 1.0);
}

// setParamNormalized stores values through the same rules as processing. Role 0.4 gives 0.8, which
// rounds to item 1, so the stored value is 0.5.
TEST_F(Vst3ModuleTest, SetParamNormalizedStoresTheValue) {
  Vst3Instance inst = Create();
  auto* ec = inst.controller.get();
  EXPECT_EQ(ec->vtbl->setParamNormalized(ec, 3, 0.75), kResultOk);
  EXPECT_DOUBLE_EQ(ec->vtbl->getParamNormalized(ec, 3), 0.75);
  EXPECT_EQ(ec->vtbl->setParamNormalized(ec, 4, 0.4), kResultOk);
  EXPECT_DOUBLE_EQ(ec->vtbl->getParamNormalized(ec, 4), 0.5);  // Role snaps to "Receiver"
  EXPECT_EQ(ec->vtbl->setParamNormalized(ec, 0x10000, 1.0), kResultOk);
  EXPECT_EQ(ec->vtbl->getParamNormalized(ec, 0x10000), 1.0);
  // Id 6 does not exist, since 6 is only Bypass's index. A NaN is refused, and the value it would
  // have replaced stays at the default 0.5.
  EXPECT_EQ(ec->vtbl->setParamNormalized(ec, 6, 0.5), v3::kInvalidArgument);
  EXPECT_EQ(ec->vtbl->setParamNormalized(ec, 0, std::nan("")), v3::kInvalidArgument);
  EXPECT_DOUBLE_EQ(ec->vtbl->getParamNormalized(ec, 0), 0.5);
}

// ---- Processing ----

// Role 0 (Sender) passes audio through untouched; the wrapper's own path must too, in both
// sample sizes, for blocks within and beyond the announced maximum.
template <class S>
void ExpectSenderPassesThrough(Vst3Instance& inst, int maxBlock, int frames) {
  // The symbolic sample size follows S. maxBlock is what setup announces, while frames is what is
  // actually processed.
  ASSERT_EQ(inst.Prepare(std::is_same_v<S, float> ? v3::kSample32 : v3::kSample64, maxBlock),
            kResultOk);
  ParamChanges changes;
  changes.Add(4, {{0, 1.0}, {0, 0.0}});  // the last point counts: Sender
  Buses<S> b(2, 1, frames);
  b.FillInput(0, 0, 0.5);
  b.FillInput(0, 1, 0.25);
  b.FillInput(1, 0, 0.9);
  // The outputs are prefilled with 7, so any sample left unwritten shows up in the comparison.
  b.FillOutputs(S(7));
  v3::ProcessData d = b.Data(changes.Get());
  ASSERT_EQ(inst.Process(d), kResultOk);
  // The queued change has reached the parameter state by the time process returns.
  EXPECT_EQ(inst.Normalized(4), 0.0);
  // Each output channel equals the main input's channel exactly. The aux input's 0.9 must not
  // appear in the output.
  EXPECT_EQ(b.Out(0), b.In(0, 0));
  EXPECT_EQ(b.Out(1), b.In(0, 1));
}

TEST_F(Vst3ModuleTest, SenderPassesThrough64) {
  Vst3Instance inst = Create();
  ExpectSenderPassesThrough<double>(inst, 512, 512);
}

TEST_F(Vst3ModuleTest, SenderPassesThrough32) {
  Vst3Instance inst = Create();
  ExpectSenderPassesThrough<float>(inst, 512, 512);
}

// The announced maximum is 64, but blocks of 1000 and 5000 frames are passed. Every frame must
// still come out passed through.
TEST_F(Vst3ModuleTest, BlocksLongerThanAnnouncedAreProcessedWhole) {
  Vst3Instance a = Create();
  ExpectSenderPassesThrough<float>(a, 64, 1000);
  Vst3Instance b = Create();
  ExpectSenderPassesThrough<double>(b, 64, 5000);
}

// Receiver without a peer applies the Mix gain alone; the bypass skips it.
template <class S>
void ExpectMixGainAndBypass(Vst3Instance& inst) {
  ASSERT_EQ(inst.Prepare(std::is_same_v<S, float> ? v3::kSample32 : v3::kSample64, 4800),
            kResultOk);
  // Mix 30/48 = 0.625 means +6 dB, so the gain is 10^(6/20) ≈ 1.995. With 0.5 in, each checked
  // sample should be about 0.998.
  inst.SetParams({{4, 0.5}, {3, 30.0 / 48.0}});  // Receiver, Mix +6 dB
  const double gain = std::pow(10.0, 6.0 / 20.0);
  Buses<S> b(1, 1, 4800);  // 100 ms: the gain settles (2 ms rise)
  b.FillInput(0, 0, 0.5);
  b.FillInput(0, 1, 0.5);
  v3::ProcessData d = b.Data();
  ASSERT_EQ(inst.Process(d), kResultOk);
  // Only the last 100 samples are checked, long after the gain has settled, with an absolute
  // tolerance of 1e-3.
  for (int i = 4700; i < 4800; ++i) {
    const double in = b.In(0, 0)[static_cast<size_t>(i)];
    EXPECT_NEAR(b.Out(0)[static_cast<size_t>(i)], gain * in, 1e-3) << i;
  }
  // Bypassed: the input comes through bit for bit.
  ParamChanges bypass;
  // Bypass set at offset 0 covers the whole block. The outputs are refilled with 7 so that a stale
  // processed block cannot pass.
  bypass.Add(0x10000, {{0, 1.0}});
  b.FillOutputs(S(7));
  d = b.Data(bypass.Get());
  ASSERT_EQ(inst.Process(d), kResultOk);
  EXPECT_EQ(b.Out(0), b.In(0, 0));
  EXPECT_EQ(b.Out(1), b.In(0, 1));
  // And back.
  ParamChanges resume;
  // After resuming, only the final sample is checked. By then the 4800-frame block has settled
  // back to the +6 dB gain.
  resume.Add(0x10000, {{0, 0.0}});
  d = b.Data(resume.Get());
  ASSERT_EQ(inst.Process(d), kResultOk);
  EXPECT_NEAR(b.Out(1)[4799], gain * b.In(0, 1)[4799], 1e-3);
}

TEST_F(Vst3ModuleTest, MixGainAndBypass64) {
  Vst3Instance inst = Create();
  ExpectMixGainAndBypass<double>(inst);
}

TEST_F(Vst3ModuleTest, MixGainAndBypass32) {
  Vst3Instance inst = Create();
  ExpectMixGainAndBypass<float>(inst);
}

// The process call is made several times, and each call takes away more of the data. Every one of
// these calls must return kResultOk.
TEST_F(Vst3ModuleTest, CallsWithoutAudioFlushParametersAndDoNotCrash) {
  Vst3Instance inst = Create();
  ASSERT_EQ(inst.Prepare(v3::kSample32, 256), kResultOk);
  // No samples, no buffers: only the parameter changes.
  ParamChanges changes;
  changes.Add(0, {{0, 0.2}});
  // With numSamples 0 and no buses, process still applies the queued parameter changes:
  // Sensitivity becomes 0.2.
  v3::ProcessData d{};
  d.symbolicSampleSize = v3::kSample32;
  d.inputParameterChanges = changes.Get();
  EXPECT_EQ(inst.Process(d), kResultOk);
  EXPECT_DOUBLE_EQ(inst.Normalized(0), 0.2);
  // Samples announced but no output bus.
  d.numSamples = 128;
  d.inputParameterChanges = nullptr;
  EXPECT_EQ(inst.Process(d), kResultOk);
  // An output bus whose channel list is missing.
  v3::AudioBusBuffers out{};
  out.numChannels = 2;
  d.numOutputs = 1;
  d.outputs = &out;
  EXPECT_EQ(inst.Process(d), kResultOk);
  // No input bus at all: a Sender's output is silence.
  inst.SetParams({{4, 0.0}});
  Buses<float> b(0, 1, 128);
  b.FillOutputs(7.0f);
  d = b.Data();
  EXPECT_EQ(inst.Process(d), kResultOk);
  EXPECT_EQ(b.Out(0), std::vector<float>(128, 0.0f));
  EXPECT_EQ(b.Out(1), std::vector<float>(128, 0.0f));
  // A sample size nobody announced.
  d.symbolicSampleSize = 7;
  EXPECT_NE(inst.Process(d), kResultOk);
  EXPECT_NE(inst.processor.vt()->process(inst.processor.get(), nullptr), kResultOk);
}

TEST_F(Vst3ModuleTest, SetupProcessingRefusesNonsense) {
  Vst3Instance inst = Create();
  // A sample rate of 0, a symbolic size of 3 and a null setup are each refused. A 44100 Hz 64-bit
  // setup is accepted afterwards, so the refusals left the processor usable.
  v3::ProcessSetup s = inst.Setup(v3::kSample64, 512, 0.0);
  EXPECT_NE(inst.processor.vt()->setupProcessing(inst.processor.get(), &s), kResultOk);
  s = inst.Setup(3, 512);
  EXPECT_NE(inst.processor.vt()->setupProcessing(inst.processor.get(), &s), kResultOk);
  EXPECT_NE(inst.processor.vt()->setupProcessing(inst.processor.get(), nullptr), kResultOk);
  s = inst.Setup(v3::kSample64, 512, 44100.0);
  EXPECT_EQ(inst.processor.vt()->setupProcessing(inst.processor.get(), &s), kResultOk);
}

// ---- State ----

// The chunk every build reads, the bypass flag where older builds look for it (after the chunk),
// then the extension with the Timing.
TEST_F(Vst3ModuleTest, FreshStateIs204Bytes) {
  Vst3Instance inst = Create();
  // The layout is as follows. Bytes 0–3 hold the tag and bytes 4–7 the version. Bytes 8–135 hold a
  // 128-byte name, and bytes 136 and 140 hold the editor width and height. Bytes 144–183 hold five
  // plain doubles, which makes 184 bytes of chunk. The bypass int sits at 184. The extension
  // follows: tag at 188, length 8 at 192, and the Timing double at 196, ending at 204.
  const std::vector<uint8_t> s = inst.State();
  ASSERT_EQ(s.size(), 204u);
  const uint8_t magic[4] = {0x47, 0x50, 0x54, 0x50};
  EXPECT_EQ(std::memcmp(s.data(), magic, 4), 0);
  EXPECT_EQ(I32At(s, 4), 1);
  // The default name is saved like any other: the first instance in this registry is #1.
  EXPECT_STREQ(reinterpret_cast<const char*>(s.data() + 8), "Pulsetide #1");
  // "Pulsetide #1" fills bytes 8 to 19. Its terminator at byte 20 and the rest of the name field,
  // up to byte 135, are zero.
  EXPECT_EQ(std::vector<uint8_t>(s.begin() + 20, s.begin() + 136), std::vector<uint8_t>(116, 0));
  EXPECT_EQ(I32At(s, 136), 720);
  EXPECT_EQ(I32At(s, 140), 320);
  // The parameters are stored as plain values, not normalised ones: Sensitivity 0.5, Attack 5 ms,
  // Release 80 ms, Mix 0 dB, and Role 2, which is Both.
  const double params[5] = {0.5, 5.0, 80.0, 0.0, 2.0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(F64At(s, 144 + 8 * static_cast<size_t>(i)), params[i]);
  EXPECT_EQ(I32At(s, 184), 0);
  EXPECT_EQ(I32At(s, 188), 0x50545854);
  EXPECT_EQ(I32At(s, 192), 8);
  EXPECT_EQ(F64At(s, 196), 0.0);

  // Bypass on and Timing Aligned show up as the flag at 184 and the extension double at 196.
  inst.SetParams({{0x10000, 1.0}, {5, 1.0}});
  const std::vector<uint8_t> aligned = inst.State();
  EXPECT_EQ(I32At(aligned, 184), 1);
  EXPECT_EQ(F64At(aligned, 196), 1.0);

  // Aligned round-trips; a state of an older build (188 bytes) loads as Live, flag and all.
  Vst3Instance b = Create();
  ASSERT_EQ(b.Restore(aligned), kResultOk);
  EXPECT_EQ(b.Normalized(5), 1.0);
  EXPECT_EQ(b.Normalized(0x10000), 1.0);
  // The first 188 bytes are the chunk and flag with no extension. Timing then falls back to 0 even
  // though it was 1 before, while the flag is still read.
  ASSERT_EQ(b.Restore(std::vector<uint8_t>(aligned.begin(), aligned.begin() + 188)), kResultOk);
  EXPECT_EQ(b.Normalized(5), 0.0);
  EXPECT_EQ(b.Normalized(0x10000), 1.0);
}

// Aligned reports one largest block of latency from the next setup on, and the host is told
// that the latency changed.
TEST_F(Vst3ModuleTest, AlignedTimingReportsOneBlockOfLatency) {
  // A change to Timing alters the latency only at the next setupProcessing. With a 512-sample
  // maximum the reported latency is 1024, and the 256-sample case below reports 512.
  Vst3Instance inst = Create();
  auto* ec = inst.controller.get();
  v3::ProcessSetup setup = inst.Setup(v3::kSample64, 512);
  ASSERT_EQ(inst.processor.vt()->setupProcessing(inst.processor.get(), &setup), kResultOk);
  EXPECT_EQ(inst.processor.vt()->getLatencySamples(inst.processor.get()), 0u);
  EXPECT_EQ(ec->vtbl->setParamNormalized(ec, 5, 1.0), kResultOk);
  ASSERT_EQ(inst.processor.vt()->setupProcessing(inst.processor.get(), &setup), kResultOk);
  EXPECT_EQ(inst.processor.vt()->getLatencySamples(inst.processor.get()), 1024u);
}

// A bypassed instance with latency keeps it: its audio comes out delayed by the latency, in
// both sample sizes and in one line with the processed blocks around it, so that the host's
// compensation keeps the track where it was.
template <class S>
void ExpectBypassKeepsTheLatency(Vst3Instance& inst) {
  auto* ec = inst.controller.get();
  // Timing is set before Prepare, so that the setup inside Prepare already sees Aligned and
  // reports the latency.
  ASSERT_EQ(ec->vtbl->setParamNormalized(ec, 5, 1.0), kResultOk);  // Timing: Aligned
  ASSERT_EQ(inst.Prepare(std::is_same_v<S, float> ? v3::kSample32 : v3::kSample64, 256), kResultOk);
  const auto latency = inst.processor.vt()->getLatencySamples(inst.processor.get());
  ASSERT_EQ(latency, 512u);
  inst.SetParams({{4, 0.0}});  // Sender: the audio goes through, delayed
  std::vector<S> input;
  std::vector<S> output;
  for (int block = 0; block < 4; ++block) {
    ParamChanges bypass;
    // Blocks 1 and 2 are bypassed, and blocks 0 and 3 are processed as Sender. The input levels
    // are 0.5, 0.6, 0.7 and 0.8, one per block, so any misaligned block shows up.
    bypass.Add(0x10000, {{0, block == 1 || block == 2 ? 1.0 : 0.0}});
    Buses<S> b(1, 1, 256);
    b.FillInput(0, 0, 0.5 + 0.1 * block);
    b.FillInput(0, 1, 0.5 + 0.1 * block);
    v3::ProcessData d = b.Data(bypass.Get());
    ASSERT_EQ(inst.Process(d), kResultOk);
    input.insert(input.end(), b.In(0, 0).begin(), b.In(0, 0).end());
    output.insert(output.end(), b.Out(0).begin(), b.Out(0).end());
  }
  for (size_t i = 0; i < output.size(); ++i) {
    // The first 512 frames must be zero. After that, each frame equals the input 512 frames
    // earlier. The expected value goes through float, and since the comparison is exact, the
    // 64-bit path must output values at float precision.
    const S expected = i < latency ? S(0) : static_cast<S>(static_cast<float>(input[i - latency]));
    ASSERT_EQ(output[i], expected) << "frame " << i;
  }
}

TEST_F(Vst3ModuleTest, BypassKeepsTheLatency64) {
  Vst3Instance inst = Create();
  ExpectBypassKeepsTheLatency<double>(inst);
}

TEST_F(Vst3ModuleTest, BypassKeepsTheLatency32) {
  Vst3Instance inst = Create();
  ExpectBypassKeepsTheLatency<float>(inst);
}

// The restored copy must save exactly the bytes it was given, including a's name. b would
// otherwise save its own default name.
TEST_F(Vst3ModuleTest, StateRoundTripsIntoAnotherInstance) {
  Vst3Instance a = Create();
  a.SetParams({{0, 0.25}, {3, 0.75}, {4, 0.0}, {0x10000, 1.0}});
  const std::vector<uint8_t> saved = a.State();
  Vst3Instance b = Create();
  ASSERT_EQ(b.Restore(saved), kResultOk);
  EXPECT_DOUBLE_EQ(b.Normalized(0), 0.25);
  EXPECT_DOUBLE_EQ(b.Normalized(3), 0.75);
  EXPECT_EQ(b.Normalized(4), 0.0);
  EXPECT_EQ(b.Normalized(0x10000), 1.0);
  EXPECT_EQ(b.State(), saved);
}

// This builds 168 bytes: the name at offset 0 with zero padding, and five doubles at 128. The name
// must be shorter than 128 bytes or it would run into the parameters.
std::vector<uint8_t> LegacyChunk(const char* name, const double (&params)[5]) {
  std::vector<uint8_t> c(168, 0);
  std::memcpy(c.data(), name, std::strlen(name));
  for (int i = 0; i < 5; ++i) std::memcpy(c.data() + 128 + 8 * i, &params[i], 8);
  return c;
}

TEST_F(Vst3ModuleTest, LegacyChunkFollowedByTheBypassFlag) {
  // In this older layout Mix is −6 dB, which normalises to (−6 + 24)/48 = 18/48. Role 0 is Sender.
  const double params[5] = {0.25, 10.0, 200.0, -6.0, 0.0};
  for (int32_t flag : {1, 0}) {
    SCOPED_TRACE(flag);
    std::vector<uint8_t> stream = LegacyChunk("Legacy", params);
    // Resizing to 172 adds four bytes at offset 168 for the int flag.
    stream.resize(172);
    std::memcpy(stream.data() + 168, &flag, 4);
    Vst3Instance inst = Create();
    // For flag 0 the instance is bypassed first, so that restoring must actively clear the bypass,
    // not merely leave it alone.
    if (flag == 0) inst.SetParams({{0x10000, 1.0}});
    ASSERT_EQ(inst.Restore(stream), kResultOk);
    EXPECT_EQ(inst.Normalized(0x10000), static_cast<double>(flag));
    EXPECT_DOUBLE_EQ(inst.Normalized(0), 0.25);
    EXPECT_DOUBLE_EQ(inst.Normalized(3), 18.0 / 48.0);
    EXPECT_EQ(inst.Normalized(4), 0.0);
    // Saved again in the current layout, with the restored name.
    const std::vector<uint8_t> s = inst.State();
    // The restored instance saves back in the 204-byte layout, with the name and flag it read.
    ASSERT_EQ(s.size(), 204u);
    EXPECT_STREQ(reinterpret_cast<const char*>(s.data() + 8), "Legacy");
    EXPECT_EQ(I32At(s, 184), flag);
  }
}

TEST_F(Vst3ModuleTest, StatesWithoutAFlagFail) {
  Vst3Instance donor = Create();
  const std::vector<uint8_t> full = donor.State();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Every case lacks a complete flag, or even a complete chunk. Each one must be refused and must
  // leave the bypass at 0 on a fresh instance.
  const Case cases[] = {
      {"empty", {}},
      {"chunk without flag", std::vector<uint8_t>(full.begin(), full.begin() + 184)},
      {"half a flag", std::vector<uint8_t>(full.begin(), full.begin() + 186)},
      {"truncated chunk", std::vector<uint8_t>(full.begin(), full.begin() + 100)},
      // Too short for any state: its first bytes are never taken for the flag.
      {"four bytes", {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vst3Instance inst = Create();
    EXPECT_EQ(inst.Restore(c.bytes), kResultFalse);
    EXPECT_EQ(inst.Normalized(0x10000), 0.0);
  }
  Vst3Instance inst = Create();
  // Null streams are refused for both setState and getState.
  EXPECT_NE(inst.component.vt()->setState(inst.component.get(), nullptr), kResultOk);
  EXPECT_NE(inst.component.vt()->getState(inst.component.get(), nullptr), kResultOk);
}

TEST_F(Vst3ModuleTest, ControllerStateCallsDoNothing) {
  Vst3Instance inst = Create();
  auto* ec = inst.controller.get();
  // The controller's state calls accept anything and touch nothing. The junk stream's position
  // stays at 0, getState writes no bytes, and Sensitivity keeps its default.
  MemoryStream junk(std::vector<uint8_t>(50, 0xAB));
  EXPECT_EQ(ec->vtbl->setComponentState(ec, junk.Get()), kResultOk);
  EXPECT_EQ(ec->vtbl->setState(ec, junk.Get()), kResultOk);
  MemoryStream out;
  EXPECT_EQ(ec->vtbl->getState(ec, out.Get()), kResultOk);
  EXPECT_TRUE(out.data.empty());
  EXPECT_EQ(junk.pos, 0);
  EXPECT_DOUBLE_EQ(inst.Normalized(0), 0.5);
}

// ---- Editor view ----

TEST_F(Vst3ModuleTest, EditorViewOnlyUnderItsName) {
  // Each platform's module takes its own window type only.
#if defined(_WIN32)
  const char* native = "HWND";
  // This is the other platform's window type. It must be refused both by isPlatformTypeSupported
  // and by attached.
  const char* other = "X11EmbedWindowID";
#else
  const char* native = "X11EmbedWindowID";
  const char* other = "HWND";
#endif
  Vst3Instance inst = Create();
  auto* ec = inst.controller.get();
  // A view is created only under the name "editor". Any other name, and a null name, yield null.
  EXPECT_EQ(ec->vtbl->createView(ec, "other"), nullptr);
  EXPECT_EQ(ec->vtbl->createView(ec, nullptr), nullptr);
  Ref<v3::IPlugView> view(ec->vtbl->createView(ec, "editor"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view.vt()->isPlatformTypeSupported(view.get(), native), v3::kResultTrue);
  EXPECT_EQ(view.vt()->isPlatformTypeSupported(view.get(), other), kResultFalse);
  EXPECT_EQ(view.vt()->attached(view.get(), reinterpret_cast<void*>(0x1234), other), kResultFalse);
  v3::ViewRect r{};
  ASSERT_EQ(view.vt()->getSize(view.get(), &r), kResultOk);
  // The default size of 720 × 320 is the same pair the state stores at offsets 136 and 140.
  EXPECT_EQ(r.right - r.left, 720);
  EXPECT_EQ(r.bottom - r.top, 320);
  EXPECT_EQ(view.vt()->canResize(view.get()), v3::kResultTrue);
  // The proposal is 300 × 500. It comes back as 432 × 192, which is 0.6 of 720 × 320 and keeps the
  // 9:4 ratio. The left edge stays at 10.
  v3::ViewRect proposal{10, 20, 310, 520};
  ASSERT_EQ(view.vt()->checkSizeConstraint(view.get(), &proposal), v3::kResultTrue);
  EXPECT_EQ(proposal.left, 10);
  EXPECT_EQ(proposal.right - proposal.left, 432);
  EXPECT_EQ(proposal.bottom - proposal.top, 192);
  auto scale =
      Query<v3::IPlugViewContentScaleSupport>(view.get(), v3::kIPlugViewContentScaleSupportIid);
  ASSERT_TRUE(scale);
  // A content scale of 1.5 is accepted.
  EXPECT_EQ(scale.vt()->setContentScaleFactor(scale.get(), 1.5f), v3::kResultTrue);
}

}  // namespace
}  // namespace pulsetide::test
