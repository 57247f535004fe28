// The drawing resources: the embedded logo, the font lookup and what the canvas does with files
// that are not what they claim to be.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Canvas.h"
#include "EditorDrawTestUtil.h"
#include "FontLookup.h"
#include "LogoPng.h"

namespace pulsetide::test {
namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(EditorResources, LogoIsTheStoredPictureEmbedded) {
  const std::vector<uint8_t> stored = ReadFile(PT_LOGO_PNG);
  ASSERT_EQ(stored.size(), kLogoPngSize);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), kLogoPng));

  const Frame logo = LoadPng(PT_LOGO_PNG);
  ASSERT_EQ(logo.width, 100);
  ASSERT_EQ(logo.height, 118);
  size_t clear = 0;
  size_t solid = 0;
  for (uint32_t px : logo.pixels) {
    clear += (px >> 24) == 0 ? 1 : 0;
    solid += (px >> 24) == 255 ? 1 : 0;
  }
  EXPECT_GT(clear, 100u * 118u / 2);  // a mark on a transparent ground
  EXPECT_GT(solid, 1000u);
}

// The stored picture is the one its program draws.
TEST(EditorResources, LogoIsReproducibleFromItsSource) {
  const std::string out = testing::TempDir() + "pt_logo_" + std::to_string(getpid()) + ".png";
  const std::string command = std::string("'") + PT_MAKE_LOGO + "' '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Frame drawn = LoadPng(out);
  std::filesystem::remove(out);
  EXPECT_EQ(drawn, LoadPng(PT_LOGO_PNG));
}

TEST(EditorResources, SystemFontIsFoundOnceAndLoads) {
  const std::string path = findSystemFont();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(findSystemFont(), path);
  auto canvas = draw::CreateCairoCanvas();
  EXPECT_TRUE(canvas->LoadFont(path));
  EXPECT_TRUE(canvas->HasFont());
  // This machine has no Segoe UI or Arial of its own unless one was installed; then the path is
  // that family's, else the metric-compatible one the tests rely on.
  const std::string segoe = draw::FindFontFamily("Segoe UI");
  const std::string arial = draw::FindFontFamily("Arial");
  if (segoe.empty() && arial.empty()) {
    EXPECT_EQ(path, draw::FindFontFamily("Liberation Sans"));
  }
}

TEST(EditorResources, FontFamilyLookupRefusesSubstitutes) {
  EXPECT_EQ(draw::FindFontFamily("No Such Family Anywhere 7f3a"), "");
  EXPECT_EQ(draw::FindFontFamily(""), "");
  EXPECT_EQ(draw::FindFontFamily(nullptr), "");
  const std::string liberation = draw::FindFontFamily("liberation sans");  // any case
  EXPECT_NE(liberation.find("LiberationSans"), std::string::npos) << liberation;
  EXPECT_FALSE(draw::FindDefaultSans().empty());
}

TEST(EditorResources, CanvasRefusesBrokenFontsAndImages) {
  auto canvas = draw::CreateCairoCanvas();
  EXPECT_FALSE(canvas->LoadFont(""));
  EXPECT_FALSE(canvas->LoadFont("/nonexistent/font.ttf"));
  EXPECT_FALSE(canvas->LoadFont(PT_LOGO_PNG));  // a file, but no font
  EXPECT_FALSE(canvas->HasFont());

  EXPECT_EQ(canvas->LoadPng(nullptr, 0), -1);
  const uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(canvas->LoadPng(garbage, sizeof garbage), -1);
  EXPECT_EQ(canvas->LoadPng(kLogoPng, kLogoPngSize / 2), -1);  // cut short
  EXPECT_EQ(canvas->LoadPng(kLogoPng, kLogoPngSize), 0);

  // Drawing with no image and no font, and out-of-range calls, do nothing and harm nothing.
  ASSERT_TRUE(canvas->Resize(8, 8));
  canvas->BeginRegion({-4, -4, 100, 100}, draw::Rgb(1, 2, 3));
  canvas->SetTransform(0.0, 0.0, 0.0);
  canvas->FillImage({0, 0, 8, 8}, 7, 1.0);
  canvas->FillRoundedRect({0, 0, std::nan(""), 8}, 2, draw::Rgb(255, 0, 0));
  canvas->Text({1, 1}, "text", 5, draw::HAlign::kLeft, draw::VAlign::kMiddle, draw::Rgb(255, 0, 0));
  EXPECT_TRUE(
      canvas->TextBounds({1, 1}, "text", 5, draw::HAlign::kLeft, draw::VAlign::kMiddle).Empty());
  canvas->EndRegion();
  const uint32_t* px = reinterpret_cast<const uint32_t*>(canvas->Pixels());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(px[i], Opaque(1, 2, 3));
}

}  // namespace
}  // namespace pulsetide::test
