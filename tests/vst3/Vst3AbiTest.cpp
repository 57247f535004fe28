// Our VST3 declarations against facts that do not come from them: the byte orders of unique
// ids, the layout the C++ compiler gives a host's virtual interface classes, and the text
// conversions at the boundary. (Sizes, offsets and slot numbers are static_asserts in the
// header itself.)

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Vst3Abi.h"
#include "Vst3Strings.h"

namespace pulsetide::vst3 {
namespace {

std::string Hex(const Uid& uid) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s;
  for (char c : uid.bytes) {
    const auto b = static_cast<unsigned char>(c);
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

TEST(Vst3Uid, ClassIdInBothByteOrders) {
  // Windows hosts see the COM order; Linux hosts each word most significant byte first.
  EXPECT_EQ(Hex(MakeUidCom(0xF2AEE70D, 0x00DE4F4E, 0x56656C6C, 0x566C7074)),
            "0DE7AEF2DE004E4F56656C6C566C7074");
  EXPECT_EQ(Hex(MakeUidPlain(0xF2AEE70D, 0x00DE4F4E, 0x56656C6C, 0x566C7074)),
            "F2AEE70D00DE4F4E56656C6C566C7074");
#if !defined(_WIN32)
  EXPECT_EQ(Hex(MakeUid(0xF2AEE70D, 0x00DE4F4E, 0x56656C6C, 0x566C7074)),
            "F2AEE70D00DE4F4E56656C6C566C7074");
#endif
}

TEST(Vst3Uid, ComOrderIsAGuidInMemory) {
  // A GUID {E831FF31-F2D5-4301-928E-BBEE25697802}: Data1 (32 bits), Data2 and Data3 (16 bits)
  // little-endian, then the eight bytes of Data4 as written.
  struct Guid {
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
  } g{0xE831FF31, 0xF2D5, 0x4301, {0x92, 0x8E, 0xBB, 0xEE, 0x25, 0x69, 0x78, 0x02}};
  static_assert(sizeof(Guid) == 16);
  const Uid com = MakeUidCom(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
  EXPECT_EQ(std::memcmp(com.bytes, &g, 16), 0);
}

TEST(Vst3Uid, EqualityComparesAll16Bytes) {
  const Uid a = MakeUid(1, 2, 3, 4);
  Uid b = a;
  EXPECT_TRUE(UidEquals(b.bytes, a));
  b.bytes[15] = static_cast<char>(b.bytes[15] + 1);
  EXPECT_FALSE(UidEquals(b.bytes, a));
  EXPECT_FALSE(UidEquals(nullptr, a));
}

// How a C++ host (or plug-in) declares an interface: pure virtual functions in published order.
class CppComponent {
 public:
  virtual tresult PT_VST3_API queryInterface(const TUID, void**) = 0;
  virtual uint32 PT_VST3_API addRef() = 0;
  virtual uint32 PT_VST3_API release() = 0;
  virtual tresult PT_VST3_API initialize(FUnknown*) = 0;
  virtual tresult PT_VST3_API terminate() = 0;
  virtual tresult PT_VST3_API getControllerClassId(TUID) = 0;
  virtual tresult PT_VST3_API setIoMode(IoMode) = 0;
  virtual int32 PT_VST3_API getBusCount(MediaType, BusDirection) = 0;
  virtual tresult PT_VST3_API getBusInfo(MediaType, BusDirection, int32, BusInfo&) = 0;
  virtual tresult PT_VST3_API getRoutingInfo(RoutingInfo&, RoutingInfo&) = 0;
  virtual tresult PT_VST3_API activateBus(MediaType, BusDirection, int32, TBool) = 0;
  virtual tresult PT_VST3_API setActive(TBool) = 0;
  virtual tresult PT_VST3_API setState(IBStream*) = 0;
  virtual tresult PT_VST3_API getState(IBStream*) = 0;

 protected:
  ~CppComponent() = default;
};

class CppComponentImpl final : public CppComponent {
 public:
  tresult PT_VST3_API queryInterface(const TUID, void**) override { return 100; }
  uint32 PT_VST3_API addRef() override { return 101; }
  uint32 PT_VST3_API release() override { return 102; }
  tresult PT_VST3_API initialize(FUnknown*) override { return 103; }
  tresult PT_VST3_API terminate() override { return 104; }
  tresult PT_VST3_API getControllerClassId(TUID) override { return 105; }
  tresult PT_VST3_API setIoMode(IoMode m) override { return 106 + m; }
  int32 PT_VST3_API getBusCount(MediaType t, BusDirection d) override { return 107 + t + d; }
  tresult PT_VST3_API getBusInfo(MediaType, BusDirection, int32 i, BusInfo& b) override {
    b.channelCount = i;
    return 108;
  }
  tresult PT_VST3_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return 109; }
  tresult PT_VST3_API activateBus(MediaType, BusDirection, int32, TBool s) override {
    return 110 + s;
  }
  tresult PT_VST3_API setActive(TBool) override { return 111; }
  tresult PT_VST3_API setState(IBStream*) override { return 112; }
  tresult PT_VST3_API getState(IBStream*) override { return 113; }
};

TEST(Vst3Tables, OurTableReachesACppObjectsVirtualFunctions) {
  CppComponentImpl impl;
  // A C++ object seen through our declaration: its first word is our table.
  auto* c = reinterpret_cast<IComponent*>(static_cast<CppComponent*>(&impl));
  void* obj = nullptr;
  BusInfo bus{};
  RoutingInfo r{};
  TUID cid = {};
  EXPECT_EQ(c->vtbl->queryInterface(c, cid, &obj), 100);
  EXPECT_EQ(c->vtbl->addRef(c), 101u);
  EXPECT_EQ(c->vtbl->release(c), 102u);
  EXPECT_EQ(c->vtbl->initialize(c, nullptr), 103);
  EXPECT_EQ(c->vtbl->terminate(c), 104);
  EXPECT_EQ(c->vtbl->getControllerClassId(c, cid), 105);
  EXPECT_EQ(c->vtbl->setIoMode(c, 2), 108);
  EXPECT_EQ(c->vtbl->getBusCount(c, 1, 1), 109);
  EXPECT_EQ(c->vtbl->getBusInfo(c, 0, 0, 7, &bus), 108);
  EXPECT_EQ(bus.channelCount, 7);
  EXPECT_EQ(c->vtbl->getRoutingInfo(c, &r, &r), 109);
  EXPECT_EQ(c->vtbl->activateBus(c, 0, 0, 0, 1), 111);
  EXPECT_EQ(c->vtbl->setActive(c, 0), 111);
  EXPECT_EQ(c->vtbl->setState(c, nullptr), 112);
  EXPECT_EQ(c->vtbl->getState(c, nullptr), 113);
}

// ---- Texts ----

TEST(Vst3Strings, Utf8ToUtf16CutsToFitAndTerminates) {
  char16 out[8];
  std::memset(out, 0x55, sizeof(out));
  Utf8ToUtf16(out, 8, "Receiver and more");
  EXPECT_EQ(std::u16string(out), u"Receive");
  Utf8ToUtf16(out, 8, "d\xC3\xA9j\xC3\xA0");  // two-byte sequences
  EXPECT_EQ(std::u16string(out), u"d\u00e9j\u00e0");
  Utf8ToUtf16(out, 8, "\xF0\x9F\x8E\xB5!");  // a supplementary character: a surrogate pair
  EXPECT_EQ(std::u16string(out), u"\U0001F3B5!");
  Utf8ToUtf16(out, 3, "ab\xF0\x9F\x8E\xB5");  // no room for the pair: dropped whole
  EXPECT_EQ(std::u16string(out), u"ab");
  Utf8ToUtf16(out, 8, "a\xC3");  // cut sequence at the end
  EXPECT_EQ(std::u16string(out), u"a\uFFFD");
  Utf8ToUtf16(out, 8, "\xFFz");
  EXPECT_EQ(std::u16string(out), u"\uFFFDz");
  Utf8ToUtf16(out, 8, nullptr);
  EXPECT_EQ(out[0], 0);
}

TEST(Vst3Strings, Utf16ToUtf8StopsAtTheLimit) {
  char out[8];
  const char16 unterminated[4] = {u'o', u'n', u'x', u'y'};
  Utf16ToUtf8(out, sizeof(out), unterminated, 2);
  EXPECT_STREQ(out, "on");
  Utf16ToUtf8(out, sizeof(out), u"\u00e9t\u00e9", 16);
  EXPECT_STREQ(out, "\xC3\xA9t\xC3\xA9");
  Utf16ToUtf8(out, 4, u"\u00e9\u00e9", 16);  // the second one does not fit
  EXPECT_STREQ(out, "\xC3\xA9");
  const char16 lone[2] = {0xD800, 0};
  Utf16ToUtf8(out, sizeof(out), lone, 16);
  EXPECT_STREQ(out, "\xEF\xBF\xBD");
}

TEST(Vst3Strings, CopyAsciiFillsTheField) {
  char field[6];
  std::memset(field, 'x', sizeof(field));
  CopyAscii(field, sizeof(field), "Velloran");
  EXPECT_STREQ(field, "Vello");
  CopyAscii(field, sizeof(field), "ab");
  EXPECT_EQ(std::memcmp(field, "ab\0\0\0\0", 6), 0);
}

}  // namespace
}  // namespace pulsetide::vst3
