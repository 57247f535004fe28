#pragma once
// The plug-in's persisted state chunk, written by the host side so that an instance starts with
// a given name, peer and parameters exactly as if a project had been reopened. The layout is
// the one every Pulsetide build reads: little-endian, 184 bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "RenderHost.h"

namespace pulsetide::render {

inline constexpr uint32_t kStateMagic = 0x50545047;  // 'P' 'T' 'P' 'G', 'P' most significant
inline constexpr uint32_t kStateVersion = 1;
inline constexpr std::size_t kStateNameSize = 64;
inline constexpr std::size_t kStateMagicOffset = 0;
inline constexpr std::size_t kStateVersionOffset = 4;
inline constexpr std::size_t kStateNameOffset = 8;
inline constexpr std::size_t kStatePeerOffset = kStateNameOffset + kStateNameSize;
inline constexpr std::size_t kStateWidthOffset = kStatePeerOffset + kStateNameSize;
inline constexpr std::size_t kStateHeightOffset = kStateWidthOffset + 4;
inline constexpr std::size_t kStateParamsOffset = kStateHeightOffset + 4;
inline constexpr std::size_t kStateSize = kStateParamsOffset + 8 * kNumParams;
inline constexpr int32_t kStateEditorWidth = 720;
inline constexpr int32_t kStateEditorHeight = 320;

static_assert(kStatePeerOffset == 72);
static_assert(kStateWidthOffset == 136);
static_assert(kStateHeightOffset == 140);
static_assert(kStateParamsOffset == 144);
static_assert(kStateSize == 184);

// The chunk for setup: its names (cut to 63 bytes), the default editor size and its parameters.
std::vector<uint8_t> BuildStateChunk(const InstanceSetup& setup);
// What follows everything older builds read (CLAP: the chunk; VST3: the bypass flag after it):
// magic "PTXT", the length of the rest, and the Timing value.
inline constexpr uint32_t kStateExtMagic = 0x50545854;
inline constexpr std::size_t kStateExtSize = 16;
std::vector<uint8_t> BuildStateExtension(const InstanceSetup& setup);

}  // namespace pulsetide::render
