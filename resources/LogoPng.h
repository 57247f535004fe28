#pragma once
// The editor's mark: a 100 by 118 RGBA PNG (logo/logo.png), embedded as bytes.

#include <cstddef>

namespace pulsetide {

extern const unsigned char kLogoPng[];
extern const std::size_t kLogoPngSize;

}  // namespace pulsetide
