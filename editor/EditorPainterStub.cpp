// Temporary painter until the drawing lands: the clear colour and one rectangle where the
// canvas goes, repainted only when the size changes.
#include <algorithm>
#include <cstring>

#include "EditorPainter.h"

namespace pulsetide {

struct EditorPainter::Impl {
  std::vector<uint32_t> pixels;
  int width = 0;
  int height = 0;
  FrameGeometry geometry;
};

EditorPainter::EditorPainter(bool) : mImpl(std::make_unique<Impl>()) {}
EditorPainter::~EditorPainter() = default;

PixelRect EditorPainter::Paint(const EditorFrameState& state) {
  Impl& m = *mImpl;
  // A repaint happens only when the size differs from the last call, so parameters and other state
  // never trigger one.
  if (state.width == m.width && state.height == m.height) return {};
  m.width = std::max(state.width, 1);
  m.height = std::max(state.height, 1);
  m.pixels.assign(static_cast<size_t>(m.width) * static_cast<size_t>(m.height), 0xFF0D0D0Du);
  // The design canvas keeps its aspect and fits the tighter side. For 1440 by 320, s = min(2, 1) =
  // 1, offsetX = (1440 - 720) / 2 = 360 and offsetY = 0.
  const float s = std::min(m.width / float(kDesignWidth), m.height / float(kDesignHeight));
  m.geometry.scale = s;
  m.geometry.offsetX = (m.width / s - kDesignWidth) / 2;
  m.geometry.offsetY = (m.height / s - kDesignHeight) / 2;
  // Design rectangle 20..700 by 20..300 mapped with the geometry's formula; in the example x spans
  // 380 to 1060. The loop bounds clip it to the image.
  const int x0 = static_cast<int>((20 + m.geometry.offsetX) * s);
  const int y0 = static_cast<int>((20 + m.geometry.offsetY) * s);
  const int x1 = static_cast<int>((700 + m.geometry.offsetX) * s);
  const int y1 = static_cast<int>((300 + m.geometry.offsetY) * s);
  for (int y = std::max(y0, 0); y < std::min(y1, m.height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, m.width); ++x)
      m.pixels[static_cast<size_t>(y) * static_cast<size_t>(m.width) + static_cast<size_t>(x)] =
          0xFF2A6FDBu;
  // Every pixel was rewritten, so the whole image is reported as changed.
  return {0, 0, m.width, m.height};
}

FrameGeometry EditorPainter::Geometry() const {
  return mImpl->geometry;
}
const uint8_t* EditorPainter::Pixels() const {
  return reinterpret_cast<const uint8_t*>(mImpl->pixels.data());
}
int EditorPainter::Stride() const {
  // Rows are packed with no padding: one uint32_t pixel is 4 bytes.
  return mImpl->width * 4;
}
int EditorPainter::Width() const {
  return mImpl->width;
}
int EditorPainter::Height() const {
  return mImpl->height;
}
bool EditorPainter::HasFont() const {
  return false;
}

}  // namespace pulsetide
