#pragma once
// Identity, buses, editor size and state handling of Pulsetide, shared by both modules.

#include "Config.h"

namespace pulsetide {

enum EParams { kSensitivity = 0, kAttack, kRelease, kMix, kRole, kTiming, kNumParams };
enum Role { Sender = 0, Receiver = 1, Both = 2 };
// When a Receiver applies its peer's groove: Live, as the peer's points arrive; Aligned, at the
// host's timeline position the peer stamped them with, a reported latency later.
enum Timing { Live = 0, Aligned = 1 };

inline constexpr int kEditorWidth = 720;
inline constexpr int kEditorHeight = 320;

inline constexpr iplug::Config MakePulsetideConfig() {
  iplug::Config c;
  c.nParams = kNumParams;
  c.nPresets = 1;
  c.channelIOStr = "2-2 2.2-2";
  c.pluginName = "Pulsetide";
  c.productName = "Pulsetide";
  c.mfrName = "Velloran";
  c.vendorVersion = 0x10100;
  c.uniqueID = iplug::FourCC('V', 'l', 'p', 't');
  c.mfrID = iplug::FourCC('V', 'e', 'l', 'l');
  c.latency = 0;
  c.plugDoesMidiIn = false;
  c.plugDoesMidiOut = false;
  c.plugDoesMPE = false;
  c.plugDoesChunks = true;
  c.plugType = 0;
  c.plugHasUI = true;
  c.plugWidth = kEditorWidth;
  c.plugHeight = kEditorHeight;
  c.plugMinWidth = 240;
  c.plugMaxWidth = 2160;
  c.plugMinHeight = 106;
  c.plugMaxHeight = 960;
  c.plugHostResize = true;
  c.bundleID = "";
  c.appGroupID = "";
  return c;
}

// The product's version: both modules describe themselves with it, and the packages carry it.
inline constexpr const char* kVersionString = "1.1.0";

// "major.minor.patch" as the configuration record packs it: major << 16 | minor << 8 | patch.
constexpr int32_t PackedVersion(const char* text) {
  int32_t parts[3] = {0, 0, 0};
  int part = 0;
  for (; *text; ++text) {
    if (*text == '.')
      ++part;
    else
      parts[part] = parts[part] * 10 + (*text - '0');
  }
  return parts[0] << 16 | parts[1] << 8 | parts[2];
}
static_assert(MakePulsetideConfig().vendorVersion == PackedVersion(kVersionString),
              "vendorVersion and kVersionString name different versions");

}  // namespace pulsetide
