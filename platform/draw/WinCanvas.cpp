// The Windows back end that the editor gets: GDI+. It draws with or without a display, and under
// Wine it paints a full editor frame several times faster than Direct2D, whose software target
// there renders through the display's OpenGL and takes seconds to make. Direct2D stays beside it
// behind the same interface (CreateDirect2DCanvas), covered by the same tests where it can run.

#include "Canvas.h"

namespace pulsetide::draw {

std::unique_ptr<Canvas> CreateCanvas() {
  return CreateGdiplusCanvas();
}

}  // namespace pulsetide::draw
