/*
 * Declares, as plain structs, the parts of the VST3 binary interface that the plug-in module and
 * its test host exchange: scalar aliases, result codes, interface ids, constants, the records
 * passed by pointer, and one function-pointer table per interface. Static asserts pin the records
 * and tables to fixed 64-bit byte offsets and slot indexes, so a reordered or mistyped field stops
 * the build instead of corrupting a host call. Two platform switches, PT_VST3_API and
 * PT_VST3_COM_ORDER, pick the calling convention, the result-code values and the byte order of
 * ids. A caller reaches a function as obj->vtbl->fn(obj, ...). Each table repeats its base
 * interface's slots first, through nested slot macros.
 */
#pragma once
// Our declarations of the VST3 binary interface, as far as the module and its test host use it.
//
// VST3 is a COM-like ABI: an interface pointer points at an object whose first word is a
// pointer to a table of function pointers; every function takes the interface pointer as its
// first argument. We spell that out with explicit tables (struct ...Vtbl) instead of C++
// virtual classes, so that the slot order can be checked at compile time. Under the Itanium
// C++ ABI (Linux, macOS) and the MSVC ABI, a C++ class with only pure virtual functions and
// single inheritance has exactly this layout: the virtual pointer at offset 0, the base's slots
// first, then the class's own in declaration order. Hosts never use RTTI on these objects.
//
// Each table lists every slot, inherited ones included, with `self` typed as the interface
// that owns the table, so that callers need no casts.
//
// Interface ids are given as the four 32-bit words under which each interface is published;
// MakeUid turns them into the 16 bytes that cross the ABI, in the byte order of the platform.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pulsetide::vst3 {

#if defined(_WIN32)
// Every table slot carries this keyword on Windows. The file builds only for 64-bit targets, where
// Windows compilers accept __stdcall and ignore it, so it changes nothing about how arguments are
// passed.
#define PT_VST3_API __stdcall
// This one switch drives two choices below: the HRESULT-style result codes and the GUID byte order
// used by MakeUid. A module and a host built with different values would disagree on both.
#define PT_VST3_COM_ORDER 1
#else
#define PT_VST3_API
// Elsewhere slots use the default calling convention, and each word of an id keeps its most
// significant byte first.
#define PT_VST3_COM_ORDER 0
#endif

// Every size and offset asserted below is a byte count for 8-byte pointers, such as
// ProcessData::inputs at 24 or slot n at 8·n. A 32-bit build would give other numbers, so it is
// refused here once instead of failing on every later assert.
static_assert(sizeof(void*) == 8, "these declarations are checked for 64-bit targets only");

// ---- Basic types ----
using int8 = int8_t;
using uint8 = uint8_t;
using int16 = int16_t;
using int32 = int32_t;
using uint32 = uint32_t;
using int64 = int64_t;
using uint64 = uint64_t;
using tresult = int32;
using TBool = uint8;
using char8 = char;
using char16 = char16_t;
using TChar = char16;
using String128 = TChar[128];
using CString = const char8*;
using FIDString = const char8*;
using TUID = char[16];

using ParamID = uint32;
using ParamValue = double;
using UnitID = int32;
using ProgramListID = int32;
using MediaType = int32;
using BusDirection = int32;
using BusType = int32;
using IoMode = int32;
using SpeakerArrangement = uint64;
using Sample32 = float;
using Sample64 = double;
using SampleRate = double;

// String128 must be 256 bytes for the record offsets below. For example, ParameterInfo::title at 4
// plus 256 puts shortTitle at 260 and units at 516.
static_assert(sizeof(char16) == 2 && sizeof(TBool) == 1 && sizeof(String128) == 256);

// ---- Result codes ----
// Windows uses the COM HRESULT values; every other platform uses small integers.
#if PT_VST3_COM_ORDER
inline constexpr tresult kNoInterface = static_cast<tresult>(0x80004002u);
// kResultOk and kResultTrue are the same value, 0, and kResultFalse is 1 on both platforms; only
// the error codes differ between the two blocks.
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = kResultOk;
inline constexpr tresult kResultFalse = 1;
// These error codes are HRESULT bit patterns with the top bit set, so as a signed tresult they
// read as negative, while 0 and 1 do not.
inline constexpr tresult kInvalidArgument = static_cast<tresult>(0x80070057u);
inline constexpr tresult kNotImplemented = static_cast<tresult>(0x80004001u);
inline constexpr tresult kInternalError = static_cast<tresult>(0x80004005u);
inline constexpr tresult kNotInitialized = static_cast<tresult>(0x8000FFFFu);
inline constexpr tresult kOutOfMemory = static_cast<tresult>(0x8007000Eu);
#else
// Here only kNoInterface is negative; the other errors are small positive numbers next to
// kResultFalse. Code meant for both platforms should therefore compare a result with kResultOk
// rather than test its sign.
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = kResultOk;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;
#endif

// ---- Unique ids ----
struct Uid {
  // The id exactly as it crosses the ABI. UidEquals compares these 16 bytes as they stand, so
  // their order must match what hosts on the platform send.
  char bytes[16];
};
static_assert(sizeof(Uid) == 16);

// Picks one byte of a word: shift 24 gives the top byte and shift 0 the lowest. For 0x11223344
// with shift 16 the result is 0x22. Only the byte's bits matter, since ids are compared with
// memcmp.
constexpr char UidByte(uint32 word, int shift) {
  return static_cast<char>((word >> shift) & 0xFF);
}

// Non-COM order (Linux, macOS): each word most significant byte first.
constexpr Uid MakeUidPlain(uint32 l1, uint32 l2, uint32 l3, uint32 l4) {
  // Worked example: l1 = 0x11223344 becomes the bytes 11 22 33 44, and l2, l3 and l4 follow the
  // same rule.
  return Uid{{UidByte(l1, 24), UidByte(l1, 16), UidByte(l1, 8), UidByte(l1, 0),  //
              UidByte(l2, 24), UidByte(l2, 16), UidByte(l2, 8), UidByte(l2, 0),  //
              UidByte(l3, 24), UidByte(l3, 16), UidByte(l3, 8), UidByte(l3, 0),  //
              UidByte(l4, 24), UidByte(l4, 16), UidByte(l4, 8), UidByte(l4, 0)}};
}

// COM order (Windows, a GUID in memory): the first word little-endian, the second as its two
// 16-bit halves, high half first, each half little-endian, the last two words big-endian.
constexpr Uid MakeUidCom(uint32 l1, uint32 l2, uint32 l3, uint32 l4) {
  // With l1 = 0x11223344 and l2 = 0xAABBCCDD, this gives 44 33 22 11 and then BB AA DD CC, while
  // l3 and l4 come out as in MakeUidPlain. So the two orders differ only in the first eight bytes.
  return Uid{{UidByte(l1, 0), UidByte(l1, 8), UidByte(l1, 16), UidByte(l1, 24),  //
              UidByte(l2, 16), UidByte(l2, 24), UidByte(l2, 0), UidByte(l2, 8),  //
              UidByte(l3, 24), UidByte(l3, 16), UidByte(l3, 8), UidByte(l3, 0),  //
              UidByte(l4, 24), UidByte(l4, 16), UidByte(l4, 8), UidByte(l4, 0)}};
}

// The 16 bytes that hosts of this platform pass and compare.
constexpr Uid MakeUid(uint32 l1, uint32 l2, uint32 l3, uint32 l4) {
#if PT_VST3_COM_ORDER
  // Both builders are constexpr, so every interface id below is a compile-time constant and the
  // platform choice costs nothing at run time.
  return MakeUidCom(l1, l2, l3, l4);
#else
  return MakeUidPlain(l1, l2, l3, l4);
#endif
}

// Compares 16 bytes handed over by the other side (may be null) with a known id.
inline bool UidEquals(const char* other, const Uid& known) {
  // A null pointer compares unequal instead of reaching memcmp. A non-null pointer must have 16
  // readable bytes, because exactly that many are compared and no length is passed.
  return other != nullptr && std::memcmp(other, known.bytes, sizeof(known.bytes)) == 0;
}

// ---- Interface ids ----
// Each is built from the four 32-bit words under which the interface is published.
// Interface id as published for FUnknown.
inline constexpr Uid kFUnknownIid = MakeUid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
// Interface id as published for IPluginBase.
inline constexpr Uid kIPluginBaseIid = MakeUid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
// Interface id as published for IPluginFactory.
inline constexpr Uid kIPluginFactoryIid = MakeUid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
// Interface id as published for IPluginFactory2.
inline constexpr Uid kIPluginFactory2Iid = MakeUid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
// Interface id as published for IPluginFactory3.
inline constexpr Uid kIPluginFactory3Iid = MakeUid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
// Interface id as published for IComponent.
inline constexpr Uid kIComponentIid = MakeUid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
// Interface id as published for IAudioProcessor.
inline constexpr Uid kIAudioProcessorIid = MakeUid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
// Interface id as published for IEditController.
inline constexpr Uid kIEditControllerIid = MakeUid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
// Interface id as published for IComponentHandler.
inline constexpr Uid kIComponentHandlerIid =
    MakeUid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
// Interface id as published for IComponentHandler2.
inline constexpr Uid kIComponentHandler2Iid =
    MakeUid(0xF040B4B3, 0xA36045EC, 0xABCDC045, 0xB4D5A2CC);
// Interface id as published for IBStream.
inline constexpr Uid kIBStreamIid = MakeUid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
// Interface id as published for IParameterChanges.
inline constexpr Uid kIParameterChangesIid =
    MakeUid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
// Interface id as published for IParamValueQueue.
inline constexpr Uid kIParamValueQueueIid = MakeUid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
// Interface id as published for IUnitInfo.
inline constexpr Uid kIUnitInfoIid = MakeUid(0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1);
// Interface id as published for IProcessContextRequirements.
inline constexpr Uid kIProcessContextRequirementsIid =
    MakeUid(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
// Interface id as published for IPlugView.
inline constexpr Uid kIPlugViewIid = MakeUid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
// Interface id as published for IPlugFrame.
inline constexpr Uid kIPlugFrameIid = MakeUid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
// Interface id as published for IPlugViewContentScaleSupport.
inline constexpr Uid kIPlugViewContentScaleSupportIid =
    MakeUid(0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);
// Interface id as published for Linux::IEventHandler.
inline constexpr Uid kIEventHandlerIid = MakeUid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
// Interface id as published for Linux::ITimerHandler.
inline constexpr Uid kITimerHandlerIid = MakeUid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);
// Interface id as published for Linux::IRunLoop.
inline constexpr Uid kIRunLoopIid = MakeUid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
// Interface id as published for IHostApplication.
inline constexpr Uid kIHostApplicationIid = MakeUid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);

// ---- Constants ----
// Factory flags (PFactoryInfo::flags).
inline constexpr int32 kFactoryNoFlags = 0;
// The flags are single bits meant to be ORed together; kFactoryUnicode with
// kFactoryClassesDiscardable, for example, gives 0x11.
inline constexpr int32 kFactoryClassesDiscardable = 1 << 0;
inline constexpr int32 kFactoryLicenseCheck = 1 << 1;
inline constexpr int32 kFactoryComponentNonDiscardable = 1 << 3;
inline constexpr int32 kFactoryUnicode = 1 << 4;
// Class cardinality: any number of instances.
inline constexpr int32 kManyInstances = 0x7FFFFFFF;
// Component class flags (PClassInfo2::classFlags).
inline constexpr uint32 kDistributable = 1 << 0;
// These bits combine in the classFlags of both PClassInfo2 and PClassInfoW; with both set the
// value is 3.
inline constexpr uint32 kSimpleModeSupported = 1 << 1;
// Category of audio processor components.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";

// Media types, bus directions, bus types, bus flags.
inline constexpr MediaType kAudio = 0;
// Both pairs, the media types and the bus directions, use the values 0 and 1. Passing a MediaType
// and a BusDirection in swapped positions therefore still compiles, and only the reader can catch
// it.
inline constexpr MediaType kEvent = 1;
inline constexpr BusDirection kInput = 0;
inline constexpr BusDirection kOutput = 1;
inline constexpr BusType kMain = 0;
inline constexpr BusType kAux = 1;
// kDefaultActive is a bit of BusInfo::flags, not a BusType value, even though it shares the value
// 1 with kAux.
inline constexpr uint32 kDefaultActive = 1 << 0;

// I/O modes, process modes, sample sizes.
inline constexpr IoMode kSimple = 0;
// IoMode values are what setIoMode receives. kOfflineProcessing shares the value 2 with the
// process mode kOffline, but the two belong to different fields and are not interchangeable.
inline constexpr IoMode kAdvanced = 1;
inline constexpr IoMode kOfflineProcessing = 2;
// Process modes fill ProcessSetup::processMode and ProcessData::processMode.
inline constexpr int32 kRealtime = 0;
inline constexpr int32 kPrefetch = 1;
inline constexpr int32 kOffline = 2;
// Sample sizes fill symbolicSampleSize in ProcessSetup and ProcessData. They also decide which
// member of the AudioBusBuffers union holds the channels: kSample32 means channelBuffers32,
// kSample64 means channelBuffers64.
inline constexpr int32 kSample32 = 0;
inline constexpr int32 kSample64 = 1;

// Speaker arrangements: bit 0 left, bit 1 right.
inline constexpr SpeakerArrangement kSpeakerL = 1 << 0;
// Each speaker bit is built by shifting an int and only then widened to 64 bits. A bit at position
// 31 or above would need a 64-bit operand, such as uint64{1} << n.
inline constexpr SpeakerArrangement kSpeakerR = 1 << 1;
inline constexpr SpeakerArrangement kSpeakerM = 1 << 19;
// An arrangement is a mask of speaker bits: kArrEmpty has none, kArrMono has one, and kArrStereo
// is 3, bits 0 and 1 for left and right.
inline constexpr SpeakerArrangement kArrEmpty = 0;
inline constexpr SpeakerArrangement kArrMono = kSpeakerM;
inline constexpr SpeakerArrangement kArrStereo = kSpeakerL | kSpeakerR;

// Parameter flags (ParameterInfo::flags).
inline constexpr int32 kParamNoFlags = 0;
// Flags are ORed into ParameterInfo::flags; an automatable bypass switch, for example, carries
// kCanAutomate | kIsBypass, which is 0x10001.
inline constexpr int32 kCanAutomate = 1 << 0;
inline constexpr int32 kIsReadOnly = 1 << 1;
inline constexpr int32 kIsWrapAround = 1 << 2;
inline constexpr int32 kIsList = 1 << 3;
inline constexpr int32 kIsHidden = 1 << 4;
inline constexpr int32 kIsProgramChange = 1 << 15;
inline constexpr int32 kIsBypass = 1 << 16;

// Units and program lists.
inline constexpr UnitID kRootUnitId = 0;
// The root unit reports kNoParentUnitId as its parent, and a unit with no program list reports
// kNoProgramListId; both values are -1.
inline constexpr UnitID kNoParentUnitId = -1;
inline constexpr ProgramListID kNoProgramListId = -1;

// Restart flags (IComponentHandler::restartComponent).
inline constexpr int32 kReloadComponent = 1 << 0;
// Restart flags are bits passed together in one restartComponent call; kParamValuesChanged with
// kLatencyChanged, for example, is 4 | 8 = 12.
inline constexpr int32 kIoChanged = 1 << 1;
inline constexpr int32 kParamValuesChanged = 1 << 2;
inline constexpr int32 kLatencyChanged = 1 << 3;

// Stream seek modes.
inline constexpr int32 kIBSeekSet = 0;
// These values are the mode argument of IBStream::seek: count from the start, from the current
// position, or from the end.
inline constexpr int32 kIBSeekCur = 1;
inline constexpr int32 kIBSeekEnd = 2;

// Editor platform types.
inline constexpr const char* kPlatformTypeHWND = "HWND";
// The host passes one of these strings as the type argument of a view's isPlatformTypeSupported
// and attached.
inline constexpr const char* kPlatformTypeNSView = "NSView";
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";
#if defined(_WIN32)
// Chosen at compile time, so kPlatformTypeNative always names the single window type of the
// build's own platform.
inline constexpr const char* kPlatformTypeNative = kPlatformTypeHWND;
#elif defined(__APPLE__)
inline constexpr const char* kPlatformTypeNative = kPlatformTypeNSView;
#else
inline constexpr const char* kPlatformTypeNative = kPlatformTypeX11EmbedWindowID;
#endif

// The view name of the plug-in's own editor.
inline constexpr const char* kEditorViewName = "editor";

// ---- Records ----
struct PFactoryInfo {
  // The fields are fixed char arrays, not pointers, laid out back to back. flags therefore lands
  // at 64 + 256 + 128 = 448 and the record is 452 bytes, as asserted below.
  char8 vendor[64];
  char8 url[256];
  char8 email[128];
  int32 flags;
};

// cid holds the 16 raw id bytes in the platform's order, as MakeUid builds them. cardinality
// follows at 16, category at 20 and name at 52.
struct PClassInfo {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
};

// The first four fields sit at the same offsets as in PClassInfo. The added fields follow from
// classFlags at 116, for 440 bytes in all.
struct PClassInfo2 {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char8 vendor[64];
  char8 version[64];
  char8 sdkVersion[64];
};

// Like PClassInfo2, but name, vendor, version and sdkVersion are 16-bit strings. name now takes
// 64·2 = 128 bytes from offset 52, which moves classFlags to 180; category and subCategories stay
// 8-bit.
struct PClassInfoW {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char16 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char16 vendor[64];
  char16 version[64];
  char16 sdkVersion[64];
};

// name is a 256-byte String128 starting at 12, so busType sits at 268 and the record is 276 bytes.
struct BusInfo {
  MediaType mediaType;
  BusDirection direction;
  int32 channelCount;
  String128 name;
  BusType busType;
  uint32 flags;
};

// Three int32 fields, 12 bytes, with no padding.
struct RoutingInfo {
  MediaType mediaType;
  int32 busIndex;
  int32 channel;
};

// The three int32 fields fill 12 bytes, so four bytes of padding put the double sampleRate at 16
// and make the record 24 bytes.
struct ProcessSetup {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 maxSamplesPerBlock;
  SampleRate sampleRate;
};

struct AudioBusBuffers {
  int32 numChannels;
  // One bit per channel, bit n for channel n, so at most 64 channels of a bus can be marked; a
  // fully silent stereo bus has the value 3.
  uint64 silenceFlags;
  // For any one call only one union member is meaningful, the one chosen by symbolicSampleSize.
  // Both members share offset 16, as the asserts below check.
  union {
    Sample32** channelBuffers32;
    Sample64** channelBuffers64;
  };
};

// Declared ahead so that ProcessData can hold the pointer; the full type, with its table pointer,
// comes from PT_VST3_INTERFACE further down.
struct IParameterChanges;
struct IEventList;  // never dereferenced here: this plug-in has no event buses
// The leading fields of the host's ProcessContext, the only ones read: its state flags and the
// project time of the block's first sample (valid whenever the context is given).
struct ProcessContext {
  // Only the first 24 bytes of the host's record are described here. A ProcessContext must be read
  // through the host's pointer and never copied, sized or allocated on this side. sampleRate sits
  // at 8 after state and four bytes of padding.
  uint32 state;
  double sampleRate;
  int64 projectTimeSamples;
};
// A bit of ProcessContext::state. Test it with state & kPlaying, because other bits may be set at
// the same time.
inline constexpr uint32 kPlaying = 1 << 1;

// Five int32 fields take 20 bytes, so padding puts the first pointer, inputs, at 24. numInputs and
// numOutputs count the AudioBusBuffers entries in the inputs and outputs arrays.
struct ProcessData {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 numSamples;
  int32 numInputs;
  int32 numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};

// Three 256-byte String128 titles follow the id: title at 4, shortTitle at 260 and units at 516.
// After them come stepCount at 772 and the double default at 776, which is already 8-aligned
// without padding.
struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  int32 stepCount;
  ParamValue defaultNormalizedValue;
  UnitID unitId;
  int32 flags;
};

// name runs 256 bytes from offset 8 to 264, where programListId begins; the record is 268 bytes.
struct UnitInfo {
  UnitID id;
  UnitID parentUnitId;
  String128 name;
  ProgramListID programListId;
};

// The id and the 256-byte name put programCount at 260.
struct ProgramListInfo {
  ProgramListID id;
  String128 name;
  int32 programCount;
};

// The edges of the editor area, so width is right - left and height is bottom - top; a 400 by 300
// view at the origin is {0, 0, 400, 300}.
struct ViewRect {
  int32 left;
  int32 top;
  int32 right;
  int32 bottom;
};

// Sizes and offsets on 64-bit targets. Every record is naturally aligned on Linux; the Windows
// declarations pack to at least natural alignment, which gives the same layout.
#define PT_VST3_FIELD(Type, field, offset) \
  static_assert(offsetof(Type, field) == (offset), #Type "::" #field " must be at " #offset)

// Each assert states a byte offset on a 64-bit target. Changing a field's type or order here
// without the same change on the host side fails to compile right here.
static_assert(sizeof(PFactoryInfo) == 452);
PT_VST3_FIELD(PFactoryInfo, url, 64);
PT_VST3_FIELD(PFactoryInfo, email, 320);
PT_VST3_FIELD(PFactoryInfo, flags, 448);

// 16 + 4 + 32 + 64 = 116 bytes with no padding, because every field after cid starts at an offset
// divisible by its 4-byte or 1-byte alignment.
static_assert(sizeof(PClassInfo) == 116);
PT_VST3_FIELD(PClassInfo, cardinality, 16);
PT_VST3_FIELD(PClassInfo, category, 20);
PT_VST3_FIELD(PClassInfo, name, 52);

static_assert(sizeof(PClassInfo2) == 440);
PT_VST3_FIELD(PClassInfo2, cardinality, 16);
PT_VST3_FIELD(PClassInfo2, category, 20);
PT_VST3_FIELD(PClassInfo2, name, 52);
PT_VST3_FIELD(PClassInfo2, classFlags, 116);
PT_VST3_FIELD(PClassInfo2, subCategories, 120);
PT_VST3_FIELD(PClassInfo2, vendor, 248);
PT_VST3_FIELD(PClassInfo2, version, 312);
PT_VST3_FIELD(PClassInfo2, sdkVersion, 376);

// sdkVersion at 568 plus its 128 bytes of 16-bit characters gives 696.
static_assert(sizeof(PClassInfoW) == 696);
PT_VST3_FIELD(PClassInfoW, cardinality, 16);
PT_VST3_FIELD(PClassInfoW, category, 20);
PT_VST3_FIELD(PClassInfoW, name, 52);
PT_VST3_FIELD(PClassInfoW, classFlags, 180);
PT_VST3_FIELD(PClassInfoW, subCategories, 184);
PT_VST3_FIELD(PClassInfoW, vendor, 312);
PT_VST3_FIELD(PClassInfoW, version, 440);
PT_VST3_FIELD(PClassInfoW, sdkVersion, 568);

static_assert(sizeof(BusInfo) == 276);
PT_VST3_FIELD(BusInfo, direction, 4);
PT_VST3_FIELD(BusInfo, channelCount, 8);
PT_VST3_FIELD(BusInfo, name, 12);
PT_VST3_FIELD(BusInfo, busType, 268);
PT_VST3_FIELD(BusInfo, flags, 272);

static_assert(sizeof(RoutingInfo) == 12);

static_assert(sizeof(ProcessSetup) == 24);
PT_VST3_FIELD(ProcessSetup, symbolicSampleSize, 4);
PT_VST3_FIELD(ProcessSetup, maxSamplesPerBlock, 8);
PT_VST3_FIELD(ProcessSetup, sampleRate, 16);

// The int32 count, four bytes of padding, the 64-bit flags at 8 and the pointer union at 16 make
// 24 bytes.
static_assert(sizeof(AudioBusBuffers) == 24);
PT_VST3_FIELD(AudioBusBuffers, silenceFlags, 8);
PT_VST3_FIELD(AudioBusBuffers, channelBuffers32, 16);
PT_VST3_FIELD(AudioBusBuffers, channelBuffers64, 16);

// The last pointer, processContext, sits at 72, so 72 + 8 = 80 bytes.
static_assert(sizeof(ProcessData) == 80);
PT_VST3_FIELD(ProcessData, symbolicSampleSize, 4);
PT_VST3_FIELD(ProcessData, numSamples, 8);
PT_VST3_FIELD(ProcessData, numInputs, 12);
PT_VST3_FIELD(ProcessData, numOutputs, 16);
PT_VST3_FIELD(ProcessData, inputs, 24);
PT_VST3_FIELD(ProcessData, outputs, 32);
PT_VST3_FIELD(ProcessData, inputParameterChanges, 40);
PT_VST3_FIELD(ProcessData, outputParameterChanges, 48);
PT_VST3_FIELD(ProcessData, inputEvents, 56);
PT_VST3_FIELD(ProcessData, outputEvents, 64);
PT_VST3_FIELD(ProcessData, processContext, 72);
// The ProcessContext offsets are checked too, since only its head is declared and reads depend on
// these exact positions.
PT_VST3_FIELD(ProcessContext, state, 0);
PT_VST3_FIELD(ProcessContext, sampleRate, 8);
PT_VST3_FIELD(ProcessContext, projectTimeSamples, 16);

// 788 + 4 = 792 is a multiple of the double's 8-byte alignment, so the record has no tail padding.
static_assert(sizeof(ParameterInfo) == 792);
PT_VST3_FIELD(ParameterInfo, title, 4);
PT_VST3_FIELD(ParameterInfo, shortTitle, 260);
PT_VST3_FIELD(ParameterInfo, units, 516);
PT_VST3_FIELD(ParameterInfo, stepCount, 772);
PT_VST3_FIELD(ParameterInfo, defaultNormalizedValue, 776);
PT_VST3_FIELD(ParameterInfo, unitId, 784);
PT_VST3_FIELD(ParameterInfo, flags, 788);

static_assert(sizeof(UnitInfo) == 268);
PT_VST3_FIELD(UnitInfo, parentUnitId, 4);
PT_VST3_FIELD(UnitInfo, name, 8);
PT_VST3_FIELD(UnitInfo, programListId, 264);

static_assert(sizeof(ProgramListInfo) == 264);
PT_VST3_FIELD(ProgramListInfo, programCount, 260);

static_assert(sizeof(ViewRect) == 16);
PT_VST3_FIELD(ViewRect, bottom, 12);

// ---- Interfaces ----
// An interface pointer points at an object whose first word is its table.
#define PT_VST3_INTERFACE(Name) \
  struct Name##Vtbl;            \
  struct Name {                 \
    const Name##Vtbl* vtbl;     \
  }

// Each interface struct holds the table pointer alone, and a host dereferences only this first
// word to find the functions. The struct for each name is complete here, but its table type stays
// incomplete until its Vtbl definition below.
PT_VST3_INTERFACE(FUnknown);
PT_VST3_INTERFACE(IPluginBase);
PT_VST3_INTERFACE(IPluginFactory);
PT_VST3_INTERFACE(IPluginFactory2);
PT_VST3_INTERFACE(IPluginFactory3);
PT_VST3_INTERFACE(IBStream);
PT_VST3_INTERFACE(IComponent);
PT_VST3_INTERFACE(IAudioProcessor);
PT_VST3_INTERFACE(IParamValueQueue);
PT_VST3_INTERFACE(IParameterChanges);
PT_VST3_INTERFACE(IProcessContextRequirements);
PT_VST3_INTERFACE(IComponentHandler);
PT_VST3_INTERFACE(IComponentHandler2);
PT_VST3_INTERFACE(IPlugView);
PT_VST3_INTERFACE(IPlugFrame);
PT_VST3_INTERFACE(IPlugViewContentScaleSupport);
PT_VST3_INTERFACE(IEditController);
PT_VST3_INTERFACE(IUnitInfo);
PT_VST3_INTERFACE(IHostApplication);
PT_VST3_INTERFACE(IEventHandler);
PT_VST3_INTERFACE(ITimerHandler);
PT_VST3_INTERFACE(IRunLoop);

// These three slots open every table. iid is a const TUID, a 16-byte char array that decays to
// const char*, so it can go straight to UidEquals.
#define PT_VST3_FUNKNOWN_SLOTS(Self)                                             \
  tresult(PT_VST3_API* queryInterface)(Self * self, const TUID iid, void** obj); \
  uint32(PT_VST3_API* addRef)(Self * self);                                      \
  uint32(PT_VST3_API* release)(Self * self);

// Nesting the macros puts the base interface's slots first, in the order the ABI lays out
// inherited functions: the FUnknown slots, then initialize and terminate.
#define PT_VST3_PLUGINBASE_SLOTS(Self)                               \
  PT_VST3_FUNKNOWN_SLOTS(Self)                                       \
  tresult(PT_VST3_API* initialize)(Self * self, FUnknown * context); \
  tresult(PT_VST3_API* terminate)(Self * self);

// The factory macros nest the same way, so the IPluginFactory2 and IPluginFactory3 tables both
// begin with the seven IPluginFactory slots. createInstance takes the class id and the interface
// id as 16-byte strings.
#define PT_VST3_FACTORY_SLOTS(Self)                                                \
  PT_VST3_FUNKNOWN_SLOTS(Self)                                                     \
  tresult(PT_VST3_API* getFactoryInfo)(Self * self, PFactoryInfo * info);          \
  int32(PT_VST3_API* countClasses)(Self * self);                                   \
  tresult(PT_VST3_API* getClassInfo)(Self * self, int32 index, PClassInfo * info); \
  tresult(PT_VST3_API* createInstance)(Self * self, FIDString cid, FIDString iid, void** obj);

#define PT_VST3_FACTORY2_SLOTS(Self) \
  PT_VST3_FACTORY_SLOTS(Self)        \
  tresult(PT_VST3_API* getClassInfo2)(Self * self, int32 index, PClassInfo2 * info);

// Each table is built from the macros with self typed as its own interface, so calls through it
// need no casts.
struct FUnknownVtbl {
  PT_VST3_FUNKNOWN_SLOTS(FUnknown)
};

struct IPluginBaseVtbl {
  PT_VST3_PLUGINBASE_SLOTS(IPluginBase)
};

struct IPluginFactoryVtbl {
  PT_VST3_FACTORY_SLOTS(IPluginFactory)
};

struct IPluginFactory2Vtbl {
  PT_VST3_FACTORY2_SLOTS(IPluginFactory2)
};

// Reuses the IPluginFactory2 slot list and appends two slots, at 8 and 9.
struct IPluginFactory3Vtbl {
  PT_VST3_FACTORY2_SLOTS(IPluginFactory3)
  tresult(PT_VST3_API* getClassInfoUnicode)(IPluginFactory3* self, int32 index, PClassInfoW* info);
  tresult(PT_VST3_API* setHostContext)(IPluginFactory3* self, FUnknown* context);
};

// read and write report the bytes actually moved through their last argument, so a caller checks
// that count against numBytes.
struct IBStreamVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IBStream)
  tresult(PT_VST3_API* read)(IBStream* self, void* buffer, int32 numBytes, int32* numBytesRead);
  tresult(PT_VST3_API* write)(IBStream* self, void* buffer, int32 numBytes, int32* numBytesWritten);
  // mode is one of kIBSeekSet, kIBSeekCur or kIBSeekEnd, and the new position comes back through
  // result.
  tresult(PT_VST3_API* seek)(IBStream* self, int64 pos, int32 mode, int64* result);
  tresult(PT_VST3_API* tell)(IBStream* self, int64* pos);
};

// IComponent inherits IPluginBase, so its own slots start at 5, beginning with
// getControllerClassId, which writes 16 id bytes into classId.
struct IComponentVtbl {
  PT_VST3_PLUGINBASE_SLOTS(IComponent)
  tresult(PT_VST3_API* getControllerClassId)(IComponent* self, TUID classId);
  tresult(PT_VST3_API* setIoMode)(IComponent* self, IoMode mode);
  int32(PT_VST3_API* getBusCount)(IComponent* self, MediaType type, BusDirection dir);
  tresult(PT_VST3_API* getBusInfo)(IComponent* self, MediaType type, BusDirection dir, int32 index,
                                   BusInfo* bus);
  tresult(PT_VST3_API* getRoutingInfo)(IComponent* self, RoutingInfo* inInfo, RoutingInfo* outInfo);
  // The state arrives as a one-byte TBool, exactly as the ABI passes it, not as a C++ bool.
  tresult(PT_VST3_API* activateBus)(IComponent* self, MediaType type, BusDirection dir, int32 index,
                                    TBool state);
  tresult(PT_VST3_API* setActive)(IComponent* self, TBool state);
  tresult(PT_VST3_API* setState)(IComponent* self, IBStream* state);
  tresult(PT_VST3_API* getState)(IComponent* self, IBStream* state);
};

// IAudioProcessor derives from FUnknown alone, so setBusArrangements is slot 3; initialize and
// terminate are reached through IComponent on the same object.
struct IAudioProcessorVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IAudioProcessor)
  tresult(PT_VST3_API* setBusArrangements)(IAudioProcessor* self, SpeakerArrangement* inputs,
                                           int32 numIns, SpeakerArrangement* outputs,
                                           int32 numOuts);
  tresult(PT_VST3_API* getBusArrangement)(IAudioProcessor* self, BusDirection dir, int32 index,
                                          SpeakerArrangement* arr);
  tresult(PT_VST3_API* canProcessSampleSize)(IAudioProcessor* self, int32 symbolicSampleSize);
  uint32(PT_VST3_API* getLatencySamples)(IAudioProcessor* self);
  tresult(PT_VST3_API* setupProcessing)(IAudioProcessor* self, ProcessSetup* setup);
  tresult(PT_VST3_API* setProcessing)(IAudioProcessor* self, TBool state);
  tresult(PT_VST3_API* process)(IAudioProcessor* self, ProcessData* data);
  uint32(PT_VST3_API* getTailSamples)(IAudioProcessor* self);
};

// One queue holds the points of one parameter within a block. getPointCount gives n, and getPoint
// reads indexes 0 to n - 1, each as a sample offset and a value.
struct IParamValueQueueVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IParamValueQueue)
  ParamID(PT_VST3_API* getParameterId)(IParamValueQueue* self);
  int32(PT_VST3_API* getPointCount)(IParamValueQueue* self);
  tresult(PT_VST3_API* getPoint)(IParamValueQueue* self, int32 index, int32* sampleOffset,
                                 ParamValue* value);
  tresult(PT_VST3_API* addPoint)(IParamValueQueue* self, int32 sampleOffset, ParamValue value,
                                 int32* index);
};

// getParameterData takes an index below getParameterCount, not a ParamID; the id comes from the
// returned queue's getParameterId.
struct IParameterChangesVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IParameterChanges)
  int32(PT_VST3_API* getParameterCount)(IParameterChanges* self);
  IParamValueQueue*(PT_VST3_API* getParameterData)(IParameterChanges* self, int32 index);
  IParamValueQueue*(PT_VST3_API* addParameterData)(IParameterChanges* self, const ParamID* id,
                                                   int32* index);
};

// The single slot returns a bit set naming the process-context fields the plug-in wants from the
// host.
struct IProcessContextRequirementsVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IProcessContextRequirements)
  uint32(PT_VST3_API* getProcessContextRequirements)(IProcessContextRequirements* self);
};

// edits to one id run as beginEdit, then performEdit any number of times, then endEdit.
// restartComponent takes the restart flags defined above.
struct IComponentHandlerVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IComponentHandler)
  tresult(PT_VST3_API* beginEdit)(IComponentHandler* self, ParamID id);
  tresult(PT_VST3_API* performEdit)(IComponentHandler* self, ParamID id,
                                    ParamValue valueNormalized);
  tresult(PT_VST3_API* endEdit)(IComponentHandler* self, ParamID id);
  tresult(PT_VST3_API* restartComponent)(IComponentHandler* self, int32 flags);
};

// A separate interface on the host's handler object, obtained through queryInterface with
// kIComponentHandler2Iid; besides its own slots it repeats only the FUnknown ones.
struct IComponentHandler2Vtbl {
  PT_VST3_FUNKNOWN_SLOTS(IComponentHandler2)
  tresult(PT_VST3_API* setDirty)(IComponentHandler2* self, TBool state);
  tresult(PT_VST3_API* requestOpenEditor)(IComponentHandler2* self, FIDString name);
  tresult(PT_VST3_API* startGroupEdit)(IComponentHandler2* self);
  tresult(PT_VST3_API* finishGroupEdit)(IComponentHandler2* self);
};

// attached receives the parent window together with one of the platform type strings, and getSize
// and onSize exchange ViewRect values.
struct IPlugViewVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IPlugView)
  tresult(PT_VST3_API* isPlatformTypeSupported)(IPlugView* self, FIDString type);
  tresult(PT_VST3_API* attached)(IPlugView* self, void* parent, FIDString type);
  tresult(PT_VST3_API* removed)(IPlugView* self);
  tresult(PT_VST3_API* onWheel)(IPlugView* self, float distance);
  tresult(PT_VST3_API* onKeyDown)(IPlugView* self, char16 key, int16 keyCode, int16 modifiers);
  tresult(PT_VST3_API* onKeyUp)(IPlugView* self, char16 key, int16 keyCode, int16 modifiers);
  tresult(PT_VST3_API* getSize)(IPlugView* self, ViewRect* size);
  tresult(PT_VST3_API* onSize)(IPlugView* self, ViewRect* newSize);
  tresult(PT_VST3_API* onFocus)(IPlugView* self, TBool state);
  tresult(PT_VST3_API* setFrame)(IPlugView* self, IPlugFrame* frame);
  tresult(PT_VST3_API* canResize)(IPlugView* self);
  tresult(PT_VST3_API* checkSizeConstraint)(IPlugView* self, ViewRect* rect);
};

// The frame a view receives through setFrame; resizeView passes the view and its wanted ViewRect
// to the host.
struct IPlugFrameVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IPlugFrame)
  tresult(PT_VST3_API* resizeView)(IPlugFrame* self, IPlugView* view, ViewRect* newSize);
};

// A separate interface on the view, through which the host passes a display scale factor as a
// float.
struct IPlugViewContentScaleSupportVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IPlugViewContentScaleSupport)
  tresult(PT_VST3_API* setContentScaleFactor)(IPlugViewContentScaleSupport* self, float factor);
};

// Inherits IPluginBase just as IComponent does, so the two tables share slots 0 to 4 and differ
// from slot 5 on.
struct IEditControllerVtbl {
  PT_VST3_PLUGINBASE_SLOTS(IEditController)
  tresult(PT_VST3_API* setComponentState)(IEditController* self, IBStream* state);
  tresult(PT_VST3_API* setState)(IEditController* self, IBStream* state);
  tresult(PT_VST3_API* getState)(IEditController* self, IBStream* state);
  int32(PT_VST3_API* getParameterCount)(IEditController* self);
  tresult(PT_VST3_API* getParameterInfo)(IEditController* self, int32 paramIndex,
                                         ParameterInfo* info);
  tresult(PT_VST3_API* getParamStringByValue)(IEditController* self, ParamID id,
                                              ParamValue valueNormalized, TChar* string);
  // string is non-const in the table, while the wrapper's GetParamValueByString takes it as const
  // TChar*.
  tresult(PT_VST3_API* getParamValueByString)(IEditController* self, ParamID id, TChar* string,
                                              ParamValue* valueNormalized);
  ParamValue(PT_VST3_API* normalizedParamToPlain)(IEditController* self, ParamID id,
                                                  ParamValue valueNormalized);
  ParamValue(PT_VST3_API* plainParamToNormalized)(IEditController* self, ParamID id,
                                                  ParamValue plainValue);
  ParamValue(PT_VST3_API* getParamNormalized)(IEditController* self, ParamID id);
  tresult(PT_VST3_API* setParamNormalized)(IEditController* self, ParamID id, ParamValue value);
  tresult(PT_VST3_API* setComponentHandler)(IEditController* self, IComponentHandler* handler);
  IPlugView*(PT_VST3_API* createView)(IEditController* self, FIDString name);
};

// Program names, attribute values and pitch names are written into TChar buffers that the caller
// supplies.
struct IUnitInfoVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IUnitInfo)
  int32(PT_VST3_API* getUnitCount)(IUnitInfo* self);
  tresult(PT_VST3_API* getUnitInfo)(IUnitInfo* self, int32 unitIndex, UnitInfo* info);
  int32(PT_VST3_API* getProgramListCount)(IUnitInfo* self);
  tresult(PT_VST3_API* getProgramListInfo)(IUnitInfo* self, int32 listIndex, ProgramListInfo* info);
  tresult(PT_VST3_API* getProgramName)(IUnitInfo* self, ProgramListID listId, int32 programIndex,
                                       TChar* name);
  tresult(PT_VST3_API* getProgramInfo)(IUnitInfo* self, ProgramListID listId, int32 programIndex,
                                       CString attributeId, TChar* attributeValue);
  tresult(PT_VST3_API* hasProgramPitchNames)(IUnitInfo* self, ProgramListID listId,
                                             int32 programIndex);
  tresult(PT_VST3_API* getProgramPitchName)(IUnitInfo* self, ProgramListID listId,
                                            int32 programIndex, int16 midiPitch, TChar* name);
  UnitID(PT_VST3_API* getSelectedUnit)(IUnitInfo* self);
  tresult(PT_VST3_API* selectUnit)(IUnitInfo* self, UnitID unitId);
  tresult(PT_VST3_API* getUnitByBus)(IUnitInfo* self, MediaType type, BusDirection dir,
                                     int32 busIndex, int32 channel, UnitID* unitId);
  tresult(PT_VST3_API* setUnitProgramData)(IUnitInfo* self, int32 listOrUnitId, int32 programIndex,
                                           IBStream* data);
};

// getName writes the host's name into a TChar buffer, and createInstance takes class and interface
// ids as TUIDs.
struct IHostApplicationVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IHostApplication)
  tresult(PT_VST3_API* getName)(IHostApplication* self, TChar* name);
  tresult(PT_VST3_API* createInstance)(IHostApplication* self, TUID cid, TUID iid, void** obj);
};

// Linux: the host's event loop, which a plug-in reaches from its IPlugFrame (or the host
// context) and which calls the plug-in back on the host's main thread. [main]
using FileDescriptor = int;
using TimerInterval = uint64;

// Handlers that the plug-in implements and registers with the host's IRunLoop: onFDIsSet runs for
// a registered descriptor, and onTimer runs for a registered timer.
struct IEventHandlerVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IEventHandler)
  void(PT_VST3_API* onFDIsSet)(IEventHandler* self, FileDescriptor fd);
};

struct ITimerHandlerVtbl {
  PT_VST3_FUNKNOWN_SLOTS(ITimerHandler)
  void(PT_VST3_API* onTimer)(ITimerHandler* self);
};

struct IRunLoopVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IRunLoop)
  tresult(PT_VST3_API* registerEventHandler)(IRunLoop* self, IEventHandler* handler,
                                             FileDescriptor fd);
  tresult(PT_VST3_API* unregisterEventHandler)(IRunLoop* self, IEventHandler* handler);
  // The interval is in milliseconds. Each unregister call takes the same handler pointer that was
  // registered.
  tresult(PT_VST3_API* registerTimer)(IRunLoop* self, ITimerHandler* handler,
                                      TimerInterval milliseconds);
  tresult(PT_VST3_API* unregisterTimer)(IRunLoop* self, ITimerHandler* handler);
};

// ---- Slot order ----
// Slot n of a table lies at n pointers from its start; sizes count the slots.
#define PT_VST3_SLOT(Vtbl, fn, n) \
  static_assert(offsetof(Vtbl, fn) == (n) * sizeof(void*), #Vtbl "::" #fn " must be slot " #n)
// Checks the slot count through the table's size, which catches a slot added or dropped at the end
// that no offset assert would notice.
#define PT_VST3_SLOTS(Vtbl, count) \
  static_assert(sizeof(Vtbl) == (count) * sizeof(void*), #Vtbl " must have " #count " slots")
// The group macros leave off their final semicolon so each use supplies its own.
// PT_VST3_CHECK_PLUGINBASE and PT_VST3_CHECK_FACTORY build on this macro just as the slot macros
// nest.
#define PT_VST3_CHECK_FUNKNOWN(Vtbl)     \
  PT_VST3_SLOT(Vtbl, queryInterface, 0); \
  PT_VST3_SLOT(Vtbl, addRef, 1);         \
  PT_VST3_SLOT(Vtbl, release, 2)
#define PT_VST3_CHECK_PLUGINBASE(Vtbl) \
  PT_VST3_CHECK_FUNKNOWN(Vtbl);        \
  PT_VST3_SLOT(Vtbl, initialize, 3);   \
  PT_VST3_SLOT(Vtbl, terminate, 4)
#define PT_VST3_CHECK_FACTORY(Vtbl)      \
  PT_VST3_CHECK_FUNKNOWN(Vtbl);          \
  PT_VST3_SLOT(Vtbl, getFactoryInfo, 3); \
  PT_VST3_SLOT(Vtbl, countClasses, 4);   \
  PT_VST3_SLOT(Vtbl, getClassInfo, 5);   \
  PT_VST3_SLOT(Vtbl, createInstance, 6)

// Each table gets both its slot positions and its total count; FUnknown has 3 slots.
PT_VST3_CHECK_FUNKNOWN(FUnknownVtbl);
PT_VST3_SLOTS(FUnknownVtbl, 3);

PT_VST3_CHECK_PLUGINBASE(IPluginBaseVtbl);
PT_VST3_SLOTS(IPluginBaseVtbl, 5);

// The 3 FUnknown slots plus 4 factory slots make 7.
PT_VST3_CHECK_FACTORY(IPluginFactoryVtbl);
PT_VST3_SLOTS(IPluginFactoryVtbl, 7);
PT_VST3_CHECK_FACTORY(IPluginFactory2Vtbl);
PT_VST3_SLOT(IPluginFactory2Vtbl, getClassInfo2, 7);
PT_VST3_SLOTS(IPluginFactory2Vtbl, 8);
// Checked against the IPluginFactory slots, then getClassInfo2 at 7 and its own two slots, for 10
// in all.
PT_VST3_CHECK_FACTORY(IPluginFactory3Vtbl);
PT_VST3_SLOT(IPluginFactory3Vtbl, getClassInfo2, 7);
PT_VST3_SLOT(IPluginFactory3Vtbl, getClassInfoUnicode, 8);
PT_VST3_SLOT(IPluginFactory3Vtbl, setHostContext, 9);
PT_VST3_SLOTS(IPluginFactory3Vtbl, 10);

PT_VST3_CHECK_FUNKNOWN(IBStreamVtbl);
PT_VST3_SLOT(IBStreamVtbl, read, 3);
PT_VST3_SLOT(IBStreamVtbl, write, 4);
PT_VST3_SLOT(IBStreamVtbl, seek, 5);
PT_VST3_SLOT(IBStreamVtbl, tell, 6);
PT_VST3_SLOTS(IBStreamVtbl, 7);

// The 5 IPluginBase slots plus 9 of its own make 14.
PT_VST3_CHECK_PLUGINBASE(IComponentVtbl);
PT_VST3_SLOT(IComponentVtbl, getControllerClassId, 5);
PT_VST3_SLOT(IComponentVtbl, setIoMode, 6);
PT_VST3_SLOT(IComponentVtbl, getBusCount, 7);
PT_VST3_SLOT(IComponentVtbl, getBusInfo, 8);
PT_VST3_SLOT(IComponentVtbl, getRoutingInfo, 9);
PT_VST3_SLOT(IComponentVtbl, activateBus, 10);
PT_VST3_SLOT(IComponentVtbl, setActive, 11);
PT_VST3_SLOT(IComponentVtbl, setState, 12);
PT_VST3_SLOT(IComponentVtbl, getState, 13);
PT_VST3_SLOTS(IComponentVtbl, 14);

// The 3 FUnknown slots plus 8 processor slots make 11.
PT_VST3_CHECK_FUNKNOWN(IAudioProcessorVtbl);
PT_VST3_SLOT(IAudioProcessorVtbl, setBusArrangements, 3);
PT_VST3_SLOT(IAudioProcessorVtbl, getBusArrangement, 4);
PT_VST3_SLOT(IAudioProcessorVtbl, canProcessSampleSize, 5);
PT_VST3_SLOT(IAudioProcessorVtbl, getLatencySamples, 6);
PT_VST3_SLOT(IAudioProcessorVtbl, setupProcessing, 7);
PT_VST3_SLOT(IAudioProcessorVtbl, setProcessing, 8);
PT_VST3_SLOT(IAudioProcessorVtbl, process, 9);
PT_VST3_SLOT(IAudioProcessorVtbl, getTailSamples, 10);
PT_VST3_SLOTS(IAudioProcessorVtbl, 11);

PT_VST3_CHECK_FUNKNOWN(IParamValueQueueVtbl);
PT_VST3_SLOT(IParamValueQueueVtbl, getParameterId, 3);
PT_VST3_SLOT(IParamValueQueueVtbl, getPointCount, 4);
PT_VST3_SLOT(IParamValueQueueVtbl, getPoint, 5);
PT_VST3_SLOT(IParamValueQueueVtbl, addPoint, 6);
PT_VST3_SLOTS(IParamValueQueueVtbl, 7);

PT_VST3_CHECK_FUNKNOWN(IParameterChangesVtbl);
PT_VST3_SLOT(IParameterChangesVtbl, getParameterCount, 3);
PT_VST3_SLOT(IParameterChangesVtbl, getParameterData, 4);
PT_VST3_SLOT(IParameterChangesVtbl, addParameterData, 5);
PT_VST3_SLOTS(IParameterChangesVtbl, 6);

PT_VST3_CHECK_FUNKNOWN(IProcessContextRequirementsVtbl);
PT_VST3_SLOT(IProcessContextRequirementsVtbl, getProcessContextRequirements, 3);
PT_VST3_SLOTS(IProcessContextRequirementsVtbl, 4);

PT_VST3_CHECK_FUNKNOWN(IComponentHandlerVtbl);
PT_VST3_SLOT(IComponentHandlerVtbl, beginEdit, 3);
PT_VST3_SLOT(IComponentHandlerVtbl, performEdit, 4);
PT_VST3_SLOT(IComponentHandlerVtbl, endEdit, 5);
PT_VST3_SLOT(IComponentHandlerVtbl, restartComponent, 6);
PT_VST3_SLOTS(IComponentHandlerVtbl, 7);

PT_VST3_CHECK_FUNKNOWN(IComponentHandler2Vtbl);
PT_VST3_SLOT(IComponentHandler2Vtbl, setDirty, 3);
PT_VST3_SLOT(IComponentHandler2Vtbl, requestOpenEditor, 4);
PT_VST3_SLOT(IComponentHandler2Vtbl, startGroupEdit, 5);
PT_VST3_SLOT(IComponentHandler2Vtbl, finishGroupEdit, 6);
PT_VST3_SLOTS(IComponentHandler2Vtbl, 7);

// 3 + 12 = 15 slots, ending with checkSizeConstraint at 14.
PT_VST3_CHECK_FUNKNOWN(IPlugViewVtbl);
PT_VST3_SLOT(IPlugViewVtbl, isPlatformTypeSupported, 3);
PT_VST3_SLOT(IPlugViewVtbl, attached, 4);
PT_VST3_SLOT(IPlugViewVtbl, removed, 5);
PT_VST3_SLOT(IPlugViewVtbl, onWheel, 6);
PT_VST3_SLOT(IPlugViewVtbl, onKeyDown, 7);
PT_VST3_SLOT(IPlugViewVtbl, onKeyUp, 8);
PT_VST3_SLOT(IPlugViewVtbl, getSize, 9);
PT_VST3_SLOT(IPlugViewVtbl, onSize, 10);
PT_VST3_SLOT(IPlugViewVtbl, onFocus, 11);
PT_VST3_SLOT(IPlugViewVtbl, setFrame, 12);
PT_VST3_SLOT(IPlugViewVtbl, canResize, 13);
PT_VST3_SLOT(IPlugViewVtbl, checkSizeConstraint, 14);
PT_VST3_SLOTS(IPlugViewVtbl, 15);

PT_VST3_CHECK_FUNKNOWN(IPlugFrameVtbl);
PT_VST3_SLOT(IPlugFrameVtbl, resizeView, 3);
PT_VST3_SLOTS(IPlugFrameVtbl, 4);

PT_VST3_CHECK_FUNKNOWN(IPlugViewContentScaleSupportVtbl);
PT_VST3_SLOT(IPlugViewContentScaleSupportVtbl, setContentScaleFactor, 3);
PT_VST3_SLOTS(IPlugViewContentScaleSupportVtbl, 4);

// The 5 IPluginBase slots plus 13 controller slots make 18, with createView last at 17.
PT_VST3_CHECK_PLUGINBASE(IEditControllerVtbl);
PT_VST3_SLOT(IEditControllerVtbl, setComponentState, 5);
PT_VST3_SLOT(IEditControllerVtbl, setState, 6);
PT_VST3_SLOT(IEditControllerVtbl, getState, 7);
PT_VST3_SLOT(IEditControllerVtbl, getParameterCount, 8);
PT_VST3_SLOT(IEditControllerVtbl, getParameterInfo, 9);
PT_VST3_SLOT(IEditControllerVtbl, getParamStringByValue, 10);
PT_VST3_SLOT(IEditControllerVtbl, getParamValueByString, 11);
PT_VST3_SLOT(IEditControllerVtbl, normalizedParamToPlain, 12);
PT_VST3_SLOT(IEditControllerVtbl, plainParamToNormalized, 13);
PT_VST3_SLOT(IEditControllerVtbl, getParamNormalized, 14);
PT_VST3_SLOT(IEditControllerVtbl, setParamNormalized, 15);
PT_VST3_SLOT(IEditControllerVtbl, setComponentHandler, 16);
PT_VST3_SLOT(IEditControllerVtbl, createView, 17);
PT_VST3_SLOTS(IEditControllerVtbl, 18);

// 3 + 12 = 15 slots, with setUnitProgramData last at 14.
PT_VST3_CHECK_FUNKNOWN(IUnitInfoVtbl);
PT_VST3_SLOT(IUnitInfoVtbl, getUnitCount, 3);
PT_VST3_SLOT(IUnitInfoVtbl, getUnitInfo, 4);
PT_VST3_SLOT(IUnitInfoVtbl, getProgramListCount, 5);
PT_VST3_SLOT(IUnitInfoVtbl, getProgramListInfo, 6);
PT_VST3_SLOT(IUnitInfoVtbl, getProgramName, 7);
PT_VST3_SLOT(IUnitInfoVtbl, getProgramInfo, 8);
PT_VST3_SLOT(IUnitInfoVtbl, hasProgramPitchNames, 9);
PT_VST3_SLOT(IUnitInfoVtbl, getProgramPitchName, 10);
PT_VST3_SLOT(IUnitInfoVtbl, getSelectedUnit, 11);
PT_VST3_SLOT(IUnitInfoVtbl, selectUnit, 12);
PT_VST3_SLOT(IUnitInfoVtbl, getUnitByBus, 13);
PT_VST3_SLOT(IUnitInfoVtbl, setUnitProgramData, 14);
PT_VST3_SLOTS(IUnitInfoVtbl, 15);

PT_VST3_CHECK_FUNKNOWN(IHostApplicationVtbl);
PT_VST3_SLOT(IHostApplicationVtbl, getName, 3);
PT_VST3_SLOT(IHostApplicationVtbl, createInstance, 4);
PT_VST3_SLOTS(IHostApplicationVtbl, 5);

PT_VST3_CHECK_FUNKNOWN(IEventHandlerVtbl);
PT_VST3_SLOT(IEventHandlerVtbl, onFDIsSet, 3);
PT_VST3_SLOTS(IEventHandlerVtbl, 4);

PT_VST3_CHECK_FUNKNOWN(ITimerHandlerVtbl);
PT_VST3_SLOT(ITimerHandlerVtbl, onTimer, 3);
PT_VST3_SLOTS(ITimerHandlerVtbl, 4);

// 3 + 4 = 7 slots: registering and unregistering an event handler, then a timer.
PT_VST3_CHECK_FUNKNOWN(IRunLoopVtbl);
PT_VST3_SLOT(IRunLoopVtbl, registerEventHandler, 3);
PT_VST3_SLOT(IRunLoopVtbl, unregisterEventHandler, 4);
PT_VST3_SLOT(IRunLoopVtbl, registerTimer, 5);
PT_VST3_SLOT(IRunLoopVtbl, unregisterTimer, 6);
PT_VST3_SLOTS(IRunLoopVtbl, 7);

// An interface object is the table pointer alone.
static_assert(sizeof(IComponent) == sizeof(void*) && offsetof(IComponent, vtbl) == 0);

// ---- Module entry points ----
// Every platform: GetPluginFactory. Windows: InitDll, ExitDll. Linux: ModuleEntry, ModuleExit.
using GetFactoryProc = IPluginFactory*(PT_VST3_API*)();
using InitModuleProc = bool (*)();
using ExitModuleProc = bool (*)();
using ModuleEntryProc = bool (*)(void* sharedLibraryHandle);
using ModuleExitProc = bool (*)();

}  // namespace pulsetide::vst3
