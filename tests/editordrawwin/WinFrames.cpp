/*
 * Turns a painter's pixels, PNG files and frames into one another for the drawing tests: Snapshot
 * copies what a painter drew, ReadPng decodes a reference file, and WritePng encodes a frame with
 * WIC. WritePng creates its WIC factory through COM, so COM must be set up on the calling thread
 * first.
 */
#include "WinFrames.h"

#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "WinImage.h"

namespace pulsetide::test {

Frame Snapshot(const EditorPainter& painter) {
  Frame f;
  // A painter without pixels gives a 0 by 0 frame.
  if (painter.Pixels() == nullptr) return f;
  f.width = painter.Width();
  f.height = painter.Height();
  f.pixels.resize(static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
  // Copied row by row because the painter's stride may be wider than a packed row; at width 720
  // each copy takes 2880 bytes and skips the rest of the stride.
  for (int y = 0; y < f.height; ++y) {
    std::memcpy(&f.pixels[static_cast<size_t>(y) * static_cast<size_t>(f.width)],
                painter.Pixels() + static_cast<ptrdiff_t>(y) * painter.Stride(),
                static_cast<size_t>(f.width) * 4);
  }
  return f;
}

Frame ReadPng(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives no bytes, so DecodePng fails and the frame stays empty.
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  draw::DecodedImage image;
  Frame f;
  if (!draw::DecodePng(bytes.data(), bytes.size(), image)) return f;
  f.width = image.width;
  f.height = image.height;
  // Each four decoded bytes become one 32-bit pixel.
  f.pixels.resize(image.pixels.size() / 4);
  std::memcpy(f.pixels.data(), image.pixels.data(), f.pixels.size() * 4);
  return f;
}

bool WritePng(const Frame& frame, const std::string& path) {
  // The output folder may not exist yet, and the stream cannot open a file inside a missing
  // folder.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  IWICImagingFactory* factory = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory, reinterpret_cast<void**>(&factory)))) {
    return false;
  }
  const std::wstring wide = std::filesystem::path(path).wstring();
  IWICStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* target = nullptr;
  // The chain stops at the first failed step; anything not yet created stays null and is skipped
  // when released.
  bool ok =
      SUCCEEDED(factory->CreateStream(&stream)) &&
      SUCCEEDED(stream->InitializeFromFilename(wide.c_str(), GENERIC_WRITE)) &&
      SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
      SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
      SUCCEEDED(encoder->CreateNewFrame(&target, nullptr)) &&
      SUCCEEDED(target->Initialize(nullptr)) &&
      SUCCEEDED(target->SetSize(static_cast<UINT>(frame.width), static_cast<UINT>(frame.height)));
  if (ok) {
    // The frames are opaque: premultiplied and straight alpha are the same pixels.
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    // SetPixelFormat may switch to a format it prefers, so any format other than 32bpp BGRA counts
    // as a failure.
    ok = SUCCEEDED(target->SetPixelFormat(&format)) &&
         IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA) &&
         SUCCEEDED(target->WritePixels(
             static_cast<UINT>(frame.height), static_cast<UINT>(frame.width) * 4,
             static_cast<UINT>(frame.pixels.size() * 4),
             reinterpret_cast<BYTE*>(const_cast<uint32_t*>(frame.pixels.data())))) &&
         SUCCEEDED(target->Commit()) && SUCCEEDED(encoder->Commit());
  }
  // Release only what was created; the factory is always created by this point.
  if (target != nullptr) target->Release();
  if (encoder != nullptr) encoder->Release();
  if (stream != nullptr) stream->Release();
  factory->Release();
  return ok;
}

}  // namespace pulsetide::test
