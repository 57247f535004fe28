#pragma once
// A private interface through which a test host reads where the module believes it lives: the
// folder that the module's entry code found for itself (gPath on Windows), so that a test can
// check it against the bundle it loaded.
//
// The factory answers IModuleFolder in queryInterface. Real hosts never ask for this id, so
// shipped behaviour is unchanged; the module exports no extra symbol for it.

#include "Vst3Abi.h"

namespace pulsetide::vst3 {

PT_VST3_INTERFACE(IModuleFolder);

struct IModuleFolderVtbl {
  PT_VST3_FUNKNOWN_SLOTS(IModuleFolder)
  // Writes the module's folder as UTF-16, NUL-terminated, into folder (size units).
  // kResultOk when written; kResultFalse when the folder is unknown or does not fit.
  tresult(PT_VST3_API* getModuleFolder)(IModuleFolder* self, char16* folder, int32 size);
};

PT_VST3_CHECK_FUNKNOWN(IModuleFolderVtbl);
PT_VST3_SLOT(IModuleFolderVtbl, getModuleFolder, 3);
PT_VST3_SLOTS(IModuleFolderVtbl, 4);

// Our own id ("PtMo" "dFld" and two random words); no published interface uses it.
inline constexpr Uid kIModuleFolderIid = MakeUid(0x50744D6F, 0x64466C64, 0x3B7A91C4, 0xE2065D18);

}  // namespace pulsetide::vst3
