#pragma once
// Finding font files through fontconfig.

#include <string>

namespace pulsetide::draw {

// The file of the regular face of family, or "" when fontconfig has no font of that family
// (fontconfig substitutes another family silently; the family it returns is checked).
std::string FindFontFamilyFile(const char* family);

// The file of the face fontconfig chooses for the generic family "sans", whatever its family;
// "" when there is none.
std::string FindDefaultSansFile();

}  // namespace pulsetide::draw
