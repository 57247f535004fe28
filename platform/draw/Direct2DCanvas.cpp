// The Direct2D back end of the canvas.

#include "Canvas.h"

namespace pulsetide::draw {

std::unique_ptr<Canvas> CreateDirect2DCanvas() {
  return nullptr;
}

}  // namespace pulsetide::draw
