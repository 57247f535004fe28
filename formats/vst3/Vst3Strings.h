#pragma once
// Text conversions at the VST3 boundary: our texts are UTF-8, the host's wide texts are UTF-16.
// Every copy is bounded by the destination and always terminated; malformed input becomes
// U+FFFD instead of being read past.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Vst3Abi.h"

namespace pulsetide::vst3 {

// Copies a UTF-8 text into a fixed 8-bit field (PFactoryInfo, PClassInfo...), cut to fit.
inline void CopyAscii(char8* dst, size_t dstSize, const char* src) {
  if (!dst || dstSize == 0) return;
  size_t n = 0;
  if (src) {
    while (n + 1 < dstSize && src[n] != '\0') {
      dst[n] = src[n];
      ++n;
    }
  }
  std::memset(dst + n, 0, dstSize - n);
}

// Decodes one UTF-8 sequence starting at s; advances s. Returns U+FFFD for a malformed one.
inline char32_t DecodeUtf8(const unsigned char*& s) {
  const unsigned char c = *s++;
  if (c < 0x80) return c;
  int extra = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0xFFFD;
  }
  for (int i = 0; i < extra; ++i) {
    if ((*s & 0xC0) != 0x80) return 0xFFFD;  // stops at the terminator as well
    cp = (cp << 6) | (*s++ & 0x3F);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

// Copies UTF-8 into a UTF-16 field of dstLen units, cut to fit (never in the middle of a pair).
inline void Utf8ToUtf16(char16* dst, size_t dstLen, const char* src) {
  if (!dst || dstLen == 0) return;
  size_t n = 0;
  if (src) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    while (*s != 0) {
      const char32_t cp = DecodeUtf8(s);
      if (cp >= 0x10000) {
        if (n + 2 >= dstLen) break;
        const char32_t v = cp - 0x10000;
        dst[n++] = static_cast<char16>(0xD800 + (v >> 10));
        dst[n++] = static_cast<char16>(0xDC00 + (v & 0x3FF));
      } else {
        if (n + 1 >= dstLen) break;
        dst[n++] = static_cast<char16>(cp);
      }
    }
  }
  for (size_t i = n; i < dstLen; ++i) dst[i] = 0;
}

// Copies a UTF-16 text of at most srcMax units (stopping at a terminator) into a UTF-8 buffer
// of dstSize bytes, cut to fit at a character boundary.
inline void Utf16ToUtf8(char* dst, size_t dstSize, const char16* src, size_t srcMax) {
  if (!dst || dstSize == 0) return;
  size_t n = 0;
  if (src) {
    for (size_t i = 0; i < srcMax && src[i] != 0; ++i) {
      char32_t cp = src[i];
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < srcMax && src[i + 1] >= 0xDC00 &&
          src[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(src[i + 1]) - 0xDC00);
        ++i;
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      char buf[4];
      size_t len = 0;
      if (cp < 0x80) {
        buf[len++] = static_cast<char>(cp);
      } else if (cp < 0x800) {
        buf[len++] = static_cast<char>(0xC0 | (cp >> 6));
        buf[len++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        buf[len++] = static_cast<char>(0xE0 | (cp >> 12));
        buf[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[len++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        buf[len++] = static_cast<char>(0xF0 | (cp >> 18));
        buf[len++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[len++] = static_cast<char>(0x80 | (cp & 0x3F));
      }
      if (n + len + 1 > dstSize) break;
      std::memcpy(dst + n, buf, len);
      n += len;
    }
  }
  dst[n] = '\0';
}

}  // namespace pulsetide::vst3
