// The Windows back end that the editor gets.

#include "Canvas.h"

namespace pulsetide::draw {

std::unique_ptr<Canvas> CreateCanvas() {
  return CreateGdiplusCanvas();
}

}  // namespace pulsetide::draw
