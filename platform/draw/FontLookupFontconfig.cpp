#include <fontconfig/fontconfig.h>
#include <strings.h>

#include "FontLookup.h"

namespace pulsetide::draw {
namespace {

// Asks fontconfig for its best match of family; with checkFamily the match counts only when one
// of its family names is family itself.
std::string Match(const char* family, bool checkFamily) {
  if (family == nullptr || family[0] == '\0') return {};
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return {};
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  std::string path;
  if (FcConfigSubstitute(nullptr, pattern, FcMatchPattern)) {
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    if (match != nullptr) {
      bool familyOk = !checkFamily;
      FcChar8* name = nullptr;
      for (int i = 0; !familyOk && FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch;
           ++i) {
        familyOk = strcasecmp(reinterpret_cast<const char*>(name), family) == 0;
      }
      FcChar8* file = nullptr;
      int index = 0;
      if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
      // The canvas loads the first face of a file: a later face of a collection does not count.
      if (familyOk && index == 0 && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
          file != nullptr) {
        path = reinterpret_cast<const char*>(file);
      }
      FcPatternDestroy(match);
    }
  }
  FcPatternDestroy(pattern);
  return path;
}

}  // namespace

std::string FindFontFamily(const char* family) {
  return Match(family, true);
}

std::string FindDefaultSans() {
  return Match("sans", false);
}

}  // namespace pulsetide::draw
