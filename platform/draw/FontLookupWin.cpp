// Finding fonts by family in the system's font list (GDI's enumeration: the families that
// Direct2D, DirectWrite and GDI+ also see).

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "FontLookup.h"
#include "WinImage.h"

namespace pulsetide::draw {
namespace {

struct Family {
  std::wstring name;
  bool sans = false;  // a proportional sans-serif outline font
};

int CALLBACK Collect(const LOGFONTW* font, const TEXTMETRICW* /*metric*/, DWORD type,
                     LPARAM param) {
  auto* out = reinterpret_cast<std::vector<Family>*>(param);
  // Vertical variants ("@Name") and bitmap fonts are of no use to the editor.
  if (font->lfFaceName[0] == L'@' || (type & TRUETYPE_FONTTYPE) == 0) return 1;
  Family f;
  f.name = font->lfFaceName;
  f.sans = (font->lfPitchAndFamily & 0xF0) == FF_SWISS;
  if (std::none_of(out->begin(), out->end(), [&](const Family& g) { return g.name == f.name; })) {
    out->push_back(std::move(f));
  }
  return 1;
}

// The outline font families the system lists under name ("" for every family).
std::vector<Family> Enumerate(const std::wstring& name) {
  std::vector<Family> families;
  if (name.size() >= LF_FACESIZE) return families;
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return families;
  LOGFONTW query{};
  query.lfCharSet = DEFAULT_CHARSET;
  wcsncpy(query.lfFaceName, name.c_str(), LF_FACESIZE - 1);
  EnumFontFamiliesExW(dc, &query, Collect, reinterpret_cast<LPARAM>(&families), 0);
  DeleteDC(dc);
  return families;
}

std::string Narrow(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace

std::string FindFontFamily(const char* family) {
  if (family == nullptr || family[0] == '\0') return {};
  const std::wstring wanted = Widen(family);
  // The system may list a family under a substitute's name; only the family itself counts.
  for (const Family& f : Enumerate(wanted)) {
    if (_wcsicmp(f.name.c_str(), wanted.c_str()) == 0) return Narrow(f.name);
  }
  return {};
}

std::string FindDefaultSans() {
  for (const char* family : {"Segoe UI", "Arial", "Liberation Sans", "DejaVu Sans", "Tahoma",
                             "Verdana", "Microsoft Sans Serif"}) {
    std::string found = FindFontFamily(family);
    if (!found.empty()) return found;
  }
  // Any sans-serif family, the first by name so that every process picks the same one.
  std::vector<Family> all = Enumerate(L"");
  std::sort(all.begin(), all.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  for (const Family& f : all) {
    if (f.sans) return Narrow(f.name);
  }
  return {};
}

}  // namespace pulsetide::draw
