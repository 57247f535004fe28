/*
 * Windows helpers shared by the drawing back ends. ComScope joins the calling thread to COM and
 * later undoes only what its own constructor did. DecodePng, which needs COM on its thread, runs a
 * PNG held in memory through WIC (factory, memory stream, decoder, first frame, format converter)
 * into premultiplied BGRA rows, and Ref releases every interface when the scope ends. Widen strips
 * invalid UTF-8 with CleanUtf8, then converts the rest to UTF-16.
 */
#include "WinImage.h"

#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <climits>

#include "Utf8.h"

namespace pulsetide::draw {
namespace {

// Releases a COM interface at the end of a scope.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p != nullptr) p->Release();
  }
  // Lets COM out-parameters write straight into the held pointer, which the destructor then
  // releases.
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

}  // namespace

ComScope::ComScope() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  mUninitialize = SUCCEEDED(hr);  // S_OK and S_FALSE both count once
  // RPC_E_CHANGED_MODE means the thread already sits in another apartment: COM works there, but
  // this call initialised nothing, so it is not undone.
  mUsable = SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
}

ComScope::~ComScope() {
  if (mUninitialize) CoUninitialize();
}

bool DecodePng(const uint8_t* data, size_t size, DecodedImage& out) {
  // On every failure, out stays this empty image.
  out = DecodedImage{};
  // InitializeFromMemory takes a DWORD length, so larger buffers are refused.
  if (data == nullptr || size == 0 || size > UINT_MAX) return false;
  Ref<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory, reinterpret_cast<void**>(&factory)))) {
    return false;
  }
  Ref<IWICStream> stream;
  if (FAILED(factory->CreateStream(&stream)) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size)))) {
    return false;
  }
  Ref<IWICBitmapDecoder> decoder;
  Ref<IWICBitmapFrameDecode> frame;
  Ref<IWICFormatConverter> converter;
  if (FAILED(factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand,
                                              &decoder)) ||
      FAILED(decoder->GetFrame(0, &frame)) || FAILED(factory->CreateFormatConverter(&converter)) ||
      FAILED(converter->Initialize(frame.p, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone,
                                   nullptr, 0.0, WICBitmapPaletteTypeCustom))) {
    return false;
  }
  UINT width = 0;
  UINT height = 0;
  // The 16384 limit keeps the buffer within a UINT: 16384 * 16384 * 4 = 2^30 bytes.
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0 || width > 16384 ||
      height > 16384) {
    return false;
  }
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  if (FAILED(converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size()),
                                   pixels.data()))) {
    return false;
  }
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.pixels = std::move(pixels);
  return true;
}

std::wstring Widen(std::string_view text) {
  const std::string clean = CleanUtf8(text);
  if (clean.empty() || clean.size() > INT_MAX) return {};
  // The first call only measures; for "é" (two bytes) n is 1, and the second call fills that many
  // units.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), out.data(), n);
  return out;
}

}  // namespace pulsetide::draw
