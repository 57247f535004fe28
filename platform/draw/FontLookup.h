#pragma once
// Finding the editor's font on this platform. A font is named by a string that the platform's
// canvas loads (Canvas::LoadFont): on Linux the path of a font file, found through fontconfig;
// on Windows a family name that the system's font list holds (Direct2D, DirectWrite and GDI+
// find fonts by family).

#include <string>

namespace pulsetide::draw {

// The regular face of family, or "" when the system has no font of that family (fontconfig
// substitutes another family silently; the family it returns is checked; names compare in any
// case).
std::string FindFontFamily(const char* family);

// The face the system chooses for a sans-serif text, whatever its family; "" when there is none.
std::string FindDefaultSans();

}  // namespace pulsetide::draw
