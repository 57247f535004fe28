#pragma once
// A private interface through which a test host chooses the registry segment that the
// module's instances join, so that tests never touch the machine-wide registry.
//
// How it works: a host hands the factory a context object through
// IPluginFactory3::setHostContext before it creates instances. The factory asks that context
// for IRegistrySegmentName (an interface id of our own making, below). A context that answers
// it names the segment; every instance the factory creates afterwards joins that segment
// (InstanceInfo::registryName). A context that does not answer it, or a later call with
// another context or with none, selects the machine-wide registry again.
//
// Real hosts pass their IHostApplication, which has never heard of this id and answers
// kNoInterface, so shipped behaviour is unchanged. The module exports no extra symbol and
// reads no environment variable for this. The factory level is the one place where the seam
// can act before construction: the registry is joined inside createInstance, before the host
// can call IPluginBase::initialize on the new object.

#include "Vst3Abi.h"

namespace pulsetide::vst3 {

PT_VST3_INTERFACE(IRegistrySegmentName);

struct IRegistrySegmentNameVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IRegistrySegmentName)
  // Writes the segment name, NUL-terminated, into name (size bytes). kResultOk when written.
  tresult(PT_VST3_API* getSegmentName)(IRegistrySegmentName* self, char8* name, int32 size);
};

PT_VST3_CHECK_FUNKNOWN(IRegistrySegmentNameVtbl);
PT_VST3_SLOT(IRegistrySegmentNameVtbl, getSegmentName, 3);
PT_VST3_SLOTS(IRegistrySegmentNameVtbl, 4);

// Our own id ("PtVS" "egNm" and two random words); no published interface uses it.
inline constexpr Uid kIRegistrySegmentNameIid =
    MakeUid(0x50745653, 0x65674E6D, 0x8E1D4A27, 0xC35B9F60);

// Longest segment name the factory accepts, terminator included.
inline constexpr int32 kMaxSegmentName = 256;

}  // namespace pulsetide::vst3
