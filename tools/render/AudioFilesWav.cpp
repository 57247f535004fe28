// Reading and writing WAV files without libsndfile, for builds that lack it (Windows): reads
// integer PCM of 16, 24 or 32 bits and 32-bit float, any channel count; writes stereo 32-bit
// float, as the libsndfile build does.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "AudioFiles.h"

namespace pulsetide::render {

namespace {

// Format tags from the fmt chunk; for the extensible tag, the real tag is read from the sub-format
// field instead.
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Little-endian reads; four bytes (or two for U16) must be readable at p.
uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Appends v in little-endian order, lowest byte first.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Float samples are taken as 4 bytes. Integer samples are divided by 2^(bits-1), so the most
// negative value maps to -1.0; for example, 16-bit 0x8000 gives -32768 / 32768.
float Sample(const uint8_t* p, uint16_t format, uint16_t bits) {
  if (format == kFormatFloat) {
    float f;
    std::memcpy(&f, p, 4);
    return std::isfinite(f) ? f : 0.0f;  // the plug-in gets silence instead of NaN or infinity
  }
  switch (bits) {
    case 16:
      return static_cast<float>(static_cast<int16_t>(U16(p))) / 32768.0f;
    case 24: {
      // Shifting left 8 and then arithmetically right 8 sign-extends the 24-bit value: 0x800000
      // becomes -8388608, giving -1.0.
      const int32_t v = static_cast<int32_t>(U32(p) << 8) >> 8;
      return static_cast<float>(v) / 8388608.0f;
    }
    default:
      // Dividing in double keeps the 32-bit precision before the result is narrowed to float.
      return static_cast<float>(static_cast<double>(static_cast<int32_t>(U32(p))) / 2147483648.0);
  }
}

}  // namespace

bool ReadAudioFile(const std::string& path, StereoBuffer& out, double& sampleRate,
                   std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read '" + path + "'";
    return false;
  }
  // The whole file is read into memory and parsed from there.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    error = "cannot read '" + path + "': not a WAV file (this build reads WAV only)";
    return false;
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  const uint8_t* data = nullptr;
  std::size_t dataSize = 0;
  // Each chunk has an 8-byte header (id, then little-endian size); the walk stops when no full
  // header is left.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = U32(bytes.data() + at + 4);
    const std::size_t body = at + 8;
    const std::size_t available = bytes.size() - body;
    // The fmt fields are read only if their 16 bytes are present in the file.
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16 && available >= 16) {
      format = U16(bytes.data() + body);
      channels = U16(bytes.data() + body + 2);
      rate = U32(bytes.data() + body + 4);
      bits = U16(bytes.data() + body + 14);
      // The extensible sub-format starts at body offset 24, and its first two bytes hold the real
      // format tag.
      if (format == kFormatExtensible && size >= 26 && available >= 26)
        format = U16(bytes.data() + body + 24);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      data = bytes.data() + body;
      // A data chunk longer than the file is clipped to the bytes present.
      dataSize = std::min<std::size_t>(size, available);
    }
    // A chunk that runs past the end of the file ends the walk.
    if (size > available) break;
    // Bodies are padded to even length: a 17-byte chunk puts the next header at body + 18.
    at = body + size + (size & 1);
  }
  const bool supported = (format == kFormatFloat && bits == 32) ||
                         (format == kFormatPcm && (bits == 16 || bits == 24 || bits == 32));
  // A file with no fmt chunk keeps format 0 and fails here as well.
  if (!supported || channels < 1 || rate < 1) {
    error = "cannot read '" + path + "': this build reads 16, 24 or 32-bit PCM and float WAV only";
    return false;
  }
  // For example, 2 channels at 24 bits give 6 bytes per frame.
  const std::size_t frameBytes = std::size_t{channels} * (bits / 8);
  // A trailing partial frame is dropped by the integer division.
  const std::size_t frames = data ? dataSize / frameBytes : 0;
  if (frames == 0) {
    error = "'" + path + "' holds no audio";
    return false;
  }
  out.Resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const uint8_t* frame = data + f * frameBytes;
    out.left[f] = Sample(frame, format, bits);
    // The second channel follows the first in each frame; further channels are skipped, and mono
    // is copied to the right channel.
    out.right[f] = channels > 1 ? Sample(frame + bits / 8, format, bits) : out.left[f];
  }
  sampleRate = rate;
  return true;
}

bool WriteWavFile(const std::string& path, const StereoBuffer& audio, double sampleRate,
                  std::string& error) {
  // Each frame holds two 4-byte floats, so 8 bytes.
  const uint32_t dataBytes = static_cast<uint32_t>(audio.Frames() * 8);
  const uint32_t rate = static_cast<uint32_t>(std::lround(sampleRate));
  std::vector<uint8_t> out;
  // The header is 58 bytes: RIFF 12, fmt 26, fact 12 and the data chunk header 8.
  out.reserve(58 + dataBytes);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size counts everything after its own 8 bytes: 58 - 8 = 50, plus the audio.
  Put32(out, 50 + dataBytes);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(out, 18);
  Put16(out, kFormatFloat);
  Put16(out, 2);
  Put32(out, rate);
  // Byte rate and block align follow from 2 channels of 4 bytes each.
  Put32(out, rate * 8);
  Put16(out, 8);
  Put16(out, 32);
  // The extra-size field is zero; it is why the fmt chunk is 18 bytes, not 16.
  Put16(out, 0);
  // The fact chunk carries the frame count that non-PCM WAV files include.
  out.insert(out.end(), {'f', 'a', 'c', 't'});
  Put32(out, 4);
  Put32(out, static_cast<uint32_t>(audio.Frames()));
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  Put32(out, dataBytes);
  for (std::size_t i = 0; i < audio.Frames(); ++i) {
    for (float v : {audio.left[i], audio.right[i]}) {
      uint32_t bitsOf;
      // The float's bit pattern is copied as-is and written little-endian.
      std::memcpy(&bitsOf, &v, 4);
      Put32(out, bitsOf);
    }
  }
  // The whole file is written in one go; the stream state is tested after close, so a failed write
  // or close is reported.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  file.close();
  if (!file) {
    error = "cannot write '" + path + "'";
    return false;
  }
  return true;
}

}  // namespace pulsetide::render
