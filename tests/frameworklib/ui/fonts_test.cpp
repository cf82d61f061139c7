/*
 * Tests how font lines are parsed, how a skin's fonts are loaded into numbered slots, and how text
 * is measured and drawn with them. The fixture puts real DejaVu files into a temporary skin
 * folder; a test then writes "Fonts.txt", calls Load, and fetches a font by slot or selects it in
 * a drawing context. The file has to be written before Load, which reads it then. The font store
 * is shared by the whole process, so it is cleared before and after each fixture test.
 */
#include "frameworklib/ui/fonts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "frameworklib/ui/qeldc.h"
#include "support/golden.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempWorkDir;
using ui::Bitmap;

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/";

void CopyFont(const std::string& file, const std::string& to_folder) {
  // ASSERT_TRUE can stand only in a function that returns void. On failure it leaves this helper
  // and marks the test as failed, but does not itself end the caller.
  platform::CreateDirectories(to_folder);
  ASSERT_TRUE(platform::CopyFile(std::string(kDejaVu) + file, to_folder + "/" + file, false))
      << "fonts-dejavu-core must be installed (scripts/setup.sh): " << file;
}

void WriteText(const std::string& path, const std::string& text) {
  // Binary mode keeps line ends as given, and the temporary stream closes the file at the end of
  // the statement, before a Load can read it.
  std::ofstream(path, std::ios::binary) << text;
}

class FontsTest : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so the relative "Skins" paths there already lie in the
  // temporary folder.
  TempWorkDir dir_;
  void SetUp() override {
    QELfonts::Instance().Clear();
    CopyFont("DejaVuSans.ttf", "Skins/Default/Fonts");
    CopyFont("DejaVuSerif.ttf", "Skins/Default/Fonts");
    CopyFont("DejaVuSansMono.ttf", "Skins/Default/Fonts");
    CopyFont("DejaVuSans-Bold.ttf", "Skins/Default/Fonts");
  }
  void TearDown() override { QELfonts::Instance().Clear(); }
};

TEST(FontLine, SkipsLinesThatDoNotFit) {
  const struct {
    const char* line;
    // A slot of -1 marks a line that must be refused. Slot names are case-sensitive, the face
    // keeps its leading space, and the height is read up to the first non-digit, so "12px" gives
    // 12 and a trailing "\r" does no harm. Zero, negative and overflowing heights are refused, as
    // is an overlong face name.
    int slot;
    const char* face;
    int height;
  } cases[] = {
      {"BIG,Arial,40", 4, "Arial", 40},
      {"BIG,Arial,40\r", 4, "Arial", 40},
      {"NONE,DejaVu Sans,12px", 7, "DejaVu Sans", 12},
      {"DEFAULT, Arial,16", 0, " Arial", 16},  // taken as it stands
      {"big,Arial,40", -1, "", 0},
      {"BIG,Arial", -1, "", 0},
      {"BIG", -1, "", 0},
      {"", -1, "", 0},
      {"BIG,Arial,forty", -1, "", 0},
      {"BIG,Arial,0", -1, "", 0},
      {"BIG,Arial,-4", -1, "", 0},
      {"BIG,Arial,99999999999999999999", -1, "", 0},
      {"SMALL,A123456789012345678901234567890123456789012345678901234567,9", -1, "", 0},
      {"TITLE,Arial,40", -1, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = ParseFontLine(c.line);
    ASSERT_EQ(got.has_value(), c.slot >= 0);
    if (!got) continue;
    EXPECT_EQ(got->slot, c.slot);
    EXPECT_EQ(got->face, c.face);
    EXPECT_EQ(got->height, c.height);
  }
}

TEST_F(FontsTest, LoadsFacesByFamilyAtTheirCellHeight) {
  WriteText("Skins/Default/Fonts.txt",
            "BIG,DejaVu Sans,40\nbig,DejaVu Serif,10\nSMALL,DejaVu Sans Mono,13\n"
            "MEDIUM,No Such Face,18\nBIG,DejaVu Serif,24\n");
  // The folders come with backslashes although the files were written with slashes, so Load has to
  // translate the separators.
  QELfonts::Instance().Load("Skins\\Default", "Skins\\Default");
  const auto big = QELfonts::Instance().Get(4);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->family(), "DejaVu Serif");  // the later line for the slot replaced the first
  EXPECT_NEAR(big->height(), 24, 1);
  ASSERT_NE(QELfonts::Instance().Get(2), nullptr);
  EXPECT_EQ(QELfonts::Instance().Get(2)->family(), "DejaVu Sans Mono");
  // The face asked for here does not exist; the slot still gets a font, DejaVu Sans, instead of
  // staying empty.
  const auto fallback = QELfonts::Instance().Get(3);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->family(), "DejaVu Sans");
  // No line names slot 0, so it stays empty; the fallback serves slots that have a line.
  EXPECT_EQ(QELfonts::Instance().Get(0), nullptr);
  // A skin without "Fonts.txt" keeps the fonts.
  platform::CreateDirectories("Skins/Plain");
  QELfonts::Instance().Load("Skins\\Plain", "Skins\\Default");
  // Compares pointers: the font must be the very object from before, not an equal one loaded
  // again.
  EXPECT_EQ(QELfonts::Instance().Get(4), big);
}

TEST_F(FontsTest, SkipsUnreadableFilesAndRemembersEightPaths) {
  // CopyFont keeps the file name, so nine copies need a folder each; the next loop renames them to
  // f0.ttf to f8.ttf in the one Fonts folder.
  for (int i = 0; i < 9; ++i) CopyFont("DejaVuSans.ttf", "Skins/Many/Fonts/" + std::to_string(i));
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(platform::RenameFile("Skins/Many/Fonts/" + std::to_string(i) + "/DejaVuSans.ttf",
                                     "Skins/Many/Fonts/f" + std::to_string(i) + ".ttf"));
  }
  WriteText("Skins/Many/Fonts/broken.ttf", "not a font at all");
  WriteText("Skins/Many/Fonts.txt", "HUGE,DejaVu Sans,36\n");
  QELfonts::Instance().Load("Skins\\Many", "Skins\\Default");
  // Nine usable files and a broken one are present, but eight paths are the limit, and the broken
  // file may not take one of them.
  EXPECT_EQ(QELfonts::Instance().Paths().size(), 8u);
  for (const std::string& p : QELfonts::Instance().Paths())
    EXPECT_EQ(p.find("broken"), std::string::npos);
  ASSERT_NE(QELfonts::Instance().Get(5), nullptr);
}

TEST_F(FontsTest, TextMatchesGoldenPictures) {
  WriteText("Skins/Default/Fonts.txt",
            "DEFAULT,DejaVu Sans,16\nTINY,DejaVu Sans,10\nSMALL,DejaVu Sans,13\n"
            "MEDIUM,DejaVu Sans,18\nBIG,DejaVu Sans,24\nHUGE,DejaVu Sans,32\n"
            "BOOT,DejaVu Serif,20\nNONE,DejaVu Sans Mono,14\n");
  QELfonts::Instance().Load("Skins\\Default", "Skins\\Default");
  struct TextCase {
    const char* name;
    std::function<void(QELdc&)> draw;
  };
  const auto box = [](QELdc& dc, const char* text, int format, ui::Rect r) {
    // The white ground makes the rectangle visible in the picture, so alignment and clipping can
    // be judged against its edges.
    dc.FillAlpha(r.left, r.top, r.Width(), r.Height(), 255, 255, 255, 255);
    dc.DrawText(text, -1, &r, format);
  };
  const TextCase cases[] = {
      {"text_alignments",
       [&](QELdc& dc) {
         // SelectFont takes the slot number shifted left by three bits; this picks slot 3.
         dc.SelectFont(3 << 3);
         const int formats[] = {DT_LEFT | DT_SINGLELINE, DT_CENTER | DT_SINGLELINE | DT_VCENTER,
                                DT_RIGHT | DT_SINGLELINE | DT_BOTTOM, DT_LEFT | DT_WORDBREAK,
                                DT_RIGHT | DT_WORDBREAK | DT_NOPREFIX};
         int y = 2;
         // A single "&" marks an underlined letter and "&&" prints one "&"; the last format's
         // DT_NOPREFIX shows them as written. Five boxes, 44 apart, end at 2 + 44 * 4 + 40 = 218
         // of 230 rows.
         for (int f : formats) {
           box(dc, "Wide & &&narrow text", f, {4, y, 150, y + 40});
           y += 44;
         }
       }},
      {"text_ellipsis_and_clip",
       [&](QELdc& dc) {
         dc.SelectFont(2 << 3);
         box(dc, "A long caption that does not fit", DT_SINGLELINE | DT_END_ELLIPSIS,
             {4, 4, 120, 24});
         box(dc, "Clipped to its rectangle", DT_SINGLELINE, {4, 30, 90, 42});
         box(dc, "Not clipped", DT_SINGLELINE | DT_NOCLIP, {4, 60, 40, 70});
         ui::Rect wide{4, 100, 200, 130};
         dc.DrawText(L"Wide \u00e9\u00e8 \u20ac", -1, &wide, DT_LEFT);
         ui::Rect narrow{4, 140, 200, 170};
         // In code page 1252 the bytes E9, E8 and 80 are the same three characters as in the wide
         // text above.
         dc.DrawText("Narrow \xe9\xe8 \x80", -1, &narrow, DT_LEFT);
       }},
      {"text_eight_slots",
       [&](QELdc& dc) {
         int y = 0;
         for (int slot = 0; slot < kFontSlots; ++slot) {
           dc.SelectFont(slot << 3);
           // The step changes the low byte, red, from 0x40 to 0xB0 over the eight slots, without
           // carrying into green.
           dc.SetTextColor(0x00203040 + slot * 0x10);
           ui::Rect r{4, y, 236, y + 40};
           // DrawText returns the height it used, so each line starts right below the one before,
           // whatever its font size.
           y += dc.DrawText(kFontSlotNames[slot], -1, &r, DT_SINGLELINE);
         }
       }},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap target(240, 230);
    QELdc dc(&target);
    dc.FillSolid(0, 0, 240, 230, ui::Pixel(200, 220, 230, 255));
    c.draw(dc);
    // Glyph rendering may differ by a shade between FreeType versions.
    EXPECT_TRUE(golden::Matches(c.name, target, 48, 150));
  }
}

TEST_F(FontsTest, MeasuresAndCalculatesRectangles) {
  WriteText("Skins/Default/Fonts.txt", "BIG,DejaVu Sans,24\n");
  QELfonts::Instance().Load("Skins\\Default", "Skins\\Default");
  Bitmap target(100, 100);
  QELdc dc(&target);
  // The result is the slot selected before, -1 when there was none. The next call returns 4 and,
  // as slot 1 is empty, leaves slot 4 selected.
  EXPECT_EQ(dc.SelectFont(4 << 3), -1);
  EXPECT_EQ(dc.SelectFont(1 << 3), 4);  // an unloaded slot keeps the font
  const TextSize one = dc.GetTextSize("Hello", -1);
  EXPECT_NEAR(one.cy, 24, 1);
  EXPECT_GT(one.cx, 40);
  // A count of 5 stops before the space, so this must be exactly as wide as "Hello" alone.
  EXPECT_EQ(dc.GetTextSize("Hello world", 5).cx, one.cx);
  EXPECT_EQ(dc.GetTextSize(L"Hello", -1).cx, one.cx);
  ui::Rect r{10, 10, 60, 10};
  // The rectangle is 50 wide and one "Hello" takes more than 40, so each word gets its own line.
  // DT_CALCRECT writes the size into r instead of drawing: the bottom moves to three lines, the
  // right edge shrinks or grows to the widest word.
  const int h = dc.DrawText("Hello Hello Hello", -1, &r, DT_WORDBREAK | DT_CALCRECT);
  EXPECT_EQ(h, 3 * one.cy);
  EXPECT_EQ(r.bottom, 10 + 3 * one.cy);
  EXPECT_EQ(r.right, 10 + one.cx);
  for (int i = 0; i < 100 * 100; ++i) ASSERT_EQ(target.data()[i], 0u);  // measuring draws nothing
}

}  // namespace
