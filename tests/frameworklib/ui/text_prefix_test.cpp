#include "frameworklib/ui/qeldc.h"

#include <gtest/gtest.h>

#include "frameworklib/ui/fonts.h"
#include "platform/font_engine.h"

namespace {

// Rows of the surface that hold any text pixel between x0 and x1.
std::vector<int> InkedRows(const ui::Bitmap& b, int x0, int x1) {
  std::vector<int> rows;
  for (int y = 0; y < b.height(); ++y)
    for (int x = x0; x < x1; ++x)
      if (b.At(x, y) != ui::Pixel(255, 255, 255, 255)) {
        rows.push_back(y);
        break;
      }
  return rows;
}

// "&" underlines the next character; "&&" is one plain '&'; DT_NOPREFIX keeps the '&' as text.
TEST(TextPrefix, AmpersandUnderlinesTheNextCharacterOnly) {
  QELfonts::Instance().Default();  // the fallback face
  auto font = platform::FontEngine::Instance().CreateFont("DejaVu Sans", 16);
  ASSERT_NE(font, nullptr);
  const auto draw = [&](const char* text, int format) {
    ui::Bitmap b(120, 24);
    b.Fill(ui::Pixel(255, 255, 255, 255));
    QELdc dc(&b);
    dc.SelectFontObject(font);
    dc.SetTextColor(0);
    ui::Rect r{0, 0, 120, 24};
    dc.DrawText(text, -1, &r, format);
    return b;
  };
  const int a_width = font->GetGlyph(U'A').advance;
  const int underline_row = font->ascent() + std::max(1, font->descent() / 2);
  const ui::Bitmap marked = draw("&Ab", 0);
  const ui::Bitmap plain = draw("Ab", 0);
  const ui::Bitmap doubled = draw("&&Ab", 0);
  const ui::Bitmap kept = draw("&Ab", DT_NOPREFIX);
  // The underline runs under the 'A' and nowhere else.
  for (int x = 0; x < a_width; ++x) EXPECT_NE(marked.At(x, underline_row), plain.At(x, underline_row)) << x;
  for (int x = a_width; x < 120; ++x) EXPECT_EQ(marked.At(x, underline_row), plain.At(x, underline_row)) << x;
  // Without a single '&' nothing is underlined: "&&" and DT_NOPREFIX draw a visible '&'.
  const int amp_width = font->GetGlyph(U'&').advance;
  EXPECT_FALSE(InkedRows(doubled, 0, amp_width).empty());
  EXPECT_FALSE(InkedRows(kept, 0, amp_width).empty());
  for (int x = 0; x < 120; ++x) EXPECT_EQ(doubled.At(x, underline_row), kept.At(x, underline_row)) << x;
}

}  // namespace
