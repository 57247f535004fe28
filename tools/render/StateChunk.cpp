/*
 * Serialises an InstanceSetup into the fixed little-endian state layout declared in StateChunk.h,
 * and into the short extension record that follows it. Each builder starts from a zero-filled
 * buffer of the full size and writes every field at its constant offset through helpers that emit
 * bytes least significant first, so the output does not depend on the machine's byte order and any
 * byte not written stays zero.
 */
#include "StateChunk.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pulsetide::render {

namespace {

// Writes v least significant byte first, unchecked, so at + 4 must lie within out; 0x01020304
// becomes 04 03 02 01.
void PutU32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

void PutF64(std::vector<uint8_t>& out, std::size_t at, double v) {
  // bit_cast keeps the exact IEEE bits, so a parameter read back equals the one written.
  const auto bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
}

void PutName(std::vector<uint8_t>& out, std::size_t at, const std::string& name) {
  // At most 63 bytes are copied so the last byte of the 64-byte field stays zero as a terminator;
  // a 70-byte name keeps its first 63.
  const std::size_t n = std::min(name.size(), kStateNameSize - 1);
  std::memcpy(out.data() + at, name.data(), n);  // the rest stays zero
}

}  // namespace

std::vector<uint8_t> BuildStateChunk(const InstanceSetup& setup) {
  std::vector<uint8_t> chunk(kStateSize, 0);
  PutU32(chunk, kStateMagicOffset, kStateMagic);
  PutU32(chunk, kStateVersionOffset, kStateVersion);
  PutName(chunk, kStateNameOffset, setup.displayName);
  PutName(chunk, kStatePeerOffset, setup.peerName);
  PutU32(chunk, kStateWidthOffset, static_cast<uint32_t>(kStateEditorWidth));
  PutU32(chunk, kStateHeightOffset, static_cast<uint32_t>(kStateEditorHeight));
  for (int i = 0; i < kNumParams; ++i)
    PutF64(chunk, kStateParamsOffset + 8 * static_cast<std::size_t>(i),
           setup.params[static_cast<std::size_t>(i)]);
  return chunk;
}

std::vector<uint8_t> BuildStateExtension(const InstanceSetup& setup) {
  std::vector<uint8_t> extension(kStateExtSize, 0);
  PutU32(extension, 0, kStateExtMagic);
  // The length counts what follows the 8-byte magic and length: 16 - 8 = 8, the one double at
  // offset 8.
  PutU32(extension, 4, static_cast<uint32_t>(kStateExtSize - 8));
  PutF64(extension, 8, setup.aligned ? 1.0 : 0.0);
  return extension;
}

}  // namespace pulsetide::render
