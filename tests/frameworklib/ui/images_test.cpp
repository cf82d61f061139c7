/*
 * Checks how a skin turns an image name into a bitmap: the name is split into part, box, tint and
 * position, the file is looked up in the chosen skin and then the default one, and the decoded
 * picture is tinted, fitted, composed and cached. The tests write their own small pictures below a
 * temporary working directory and load them by relative name. LoadCached hands out pointers to
 * images the skin keeps, while LoadOwned gives the caller its own. Expected pixels are in blue,
 * green, red, alpha order with the colour already multiplied by alpha.
 */
#include "frameworklib/ui/images.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cmath>
#include <fstream>
#include <string>
#include <string_view>

#include "frameworklib/automation/test_support.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/ui/skin.h"
#include "support/golden.h"
#include "platform/files.h"
#include "platform/image_codec.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempWorkDir;
using ui::Bitmap;
using ui::Pixel;

// Straight BGRA pixels of one colour with one alpha.
std::vector<std::uint8_t> Solid(int w, int h, int b, int g, int r, int a) {
  // The cast comes first so that the whole product is computed in size_t and not in int.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = a;
  }
  return px;
}

// Returns void because a fatal assertion needs that; a failed write leaves this helper but does
// not stop the calling test. The path must contain a slash: without one, rfind finds nothing and
// the whole path would be created as a directory.
void WritePng(const std::string& path, int w, int h, const std::vector<std::uint8_t>& px) {
  platform::CreateDirectories(path.substr(0, path.rfind('/')));
  ASSERT_TRUE(platform::WritePng(path, w, h, px.data())) << path;
}

// Replaces any earlier file of that name. The stream is a temporary, so the file is flushed and
// closed before the function returns.
void WriteBytes(const std::string& path, const std::string& bytes) {
  platform::CreateDirectories(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadBytes(const std::string& path) { return platform::ReadFile(path).value_or(""); }

class SkinTest : public ::testing::Test {
 protected:
  TempWorkDir dir_;
  void SetUp() override {
    platform::CreateDirectories("Skins/Default/QEL");
    platform::CreateDirectories("Skins/Dark/QEL");
  }
};

TEST(ImageName, ParsesPartsAndSuffixes) {
  const struct {
    const char* name;
    const char* part;
    // These values double as "not expected" markers, so a case cannot ask for a box of width 0, a
    // colour of 0 or an x position of -1. A y of -1 would be fine, since only px is tested.
    int box_w, box_h;      // 0: none
    std::uint32_t colour;  // 0: none
    int px, py;            // -1: none
  } cases[] = {
      {"QEL/Icon_OK[40,40]", "QEL/Icon_OK", 40, 40, 0, -1, -1},
      {"Led_Round[13,13]#FF00EE00", "Led_Round", 13, 13, 0xFF00EE00, -1, -1},
      {"Icon#000000FF", "Icon", 0, 0, 0x000000FF, -1, -1},
      {"Model(120,-4)", "Model", 0, 0, 0, 120, -4},
      {"Icon#00ZZ00FF", "Icon", 0, 0, 0, -1, -1},        // not hexadecimal: no tint
      {"Icon#0000", "Icon", 0, 0, 0, -1, -1},            // short: no tint
      {"Icon[36,36]#0000000", "Icon", 36, 36, 0, -1, -1},  // seven digits: no tint
      {"Icon[0,5]", "Icon", 0, 0, 0, -1, -1},            // no size: no box
      {"Icon[100000,100000]", "Icon", 0, 0, 0, -1, -1},  // too large: no box
      {"Icon[40", "Icon", 0, 0, 0, -1, -1},
      {"0123456789012345678901234567890123456789ABC", "012345678901234567890123456789012345678", 0,
       0, 0, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ui::ImageName n = ui::ParseImageName(c.name);
    // The part is cut at 39 characters: the last case passes 43 and gets the first 39 back.
    EXPECT_EQ(n.part, c.part);
    EXPECT_EQ(n.box.has_value(), c.box_w != 0);
    if (n.box) {
      EXPECT_EQ(*n.box, std::make_pair(c.box_w, c.box_h));
    }
    EXPECT_EQ(n.colour.value_or(0), c.colour);
    // A name without a tint and a name with a bad one both have no colour; this flag tells them
    // apart. "Icon#0000" must set it, "Icon[40" must not.
    EXPECT_EQ(n.bad_colour, std::string_view(c.name).find('#') != std::string_view::npos &&
                                !n.colour.has_value());
    EXPECT_EQ(n.position.has_value(), c.px != -1);
    if (n.position) {
      EXPECT_EQ(*n.position, std::make_pair(c.px, c.py));
    }
  }
}

TEST_F(SkinTest, FitsAnImageIntoItsBoxCentred) {
  WritePng("Skins/Default/QEL/Icon_OK.png", 100, 50, Solid(100, 50, 0, 0, 255, 255));
  ui::Skin skin;
  // The scale is the smaller of 40/100 and 40/50, so the picture becomes 40 x 20. The 20 spare
  // rows are split evenly, which leaves rows 0 to 9 and 30 to 39 transparent.
  Bitmap* b = skin.LoadCached("QEL/Icon_OK[40,40]", false);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->width(), 40);
  ASSERT_EQ(b->height(), 40);
  for (int y = 0; y < 40; ++y) {
    SCOPED_TRACE(y);
    const bool drawn = y >= 10 && y < 30;
    EXPECT_EQ(b->At(0, y), drawn ? Pixel(0, 0, 255, 255) : 0u);
    EXPECT_EQ(b->At(39, y), drawn ? Pixel(0, 0, 255, 255) : 0u);
  }
}

TEST_F(SkinTest, TintsInMaskAndHueMode) {
  // An LED with a soft edge: opaque centre, a half-transparent ring.
  std::vector<std::uint8_t> led = Solid(9, 9, 100, 160, 200, 255);
  for (int i = 0; i < 9; ++i) {
    for (int j : {0, 8}) {
      led[(j * 9 + i) * 4 + 3] = 128;
      led[(i * 9 + j) * 4 + 3] = 128;
    }
  }
  WritePng("Skins/Default/QEL/Led.png", 9, 9, led);
  ui::Skin skin;
  // With alpha 00 in the name the picture serves as a mask: the colour replaces its own and only
  // its alpha stays. The half-transparent ring therefore becomes 128 blue at alpha 128.
  const Bitmap* blue = skin.LoadCached("QEL/Led#000000FF", false);
  EXPECT_EQ(blue->At(4, 4), Pixel(255, 0, 0, 255));
  EXPECT_EQ(blue->At(0, 4), Pixel(128, 0, 0, 128));
  // Hue 120 degrees: saturation 0.5 and value 0.933 x 200 / 255 from the pixel and the colour.
  const Bitmap* green = skin.LoadCached("QEL/Led#FF00EE00", false);
  const std::uint32_t centre = green->At(4, 4), edge = green->At(0, 4);
  EXPECT_EQ(ui::Green(centre), static_cast<int>(238.0 / 255 * 200 / 255 * 255));
  EXPECT_EQ(ui::Red(centre), static_cast<int>(238.0 / 255 * 200 / 255 * 0.5 * 255));
  EXPECT_EQ(ui::Blue(centre), ui::Red(centre));
  EXPECT_EQ(ui::Alpha(edge), 128);
  // The soft edge has the centre's colour once its alpha is taken out (not darkened twice).
  EXPECT_NEAR(ui::Green(edge) * 255.0 / ui::Alpha(edge), ui::Green(centre), 2.0);
  // A grey colour gives the grey path: min(0.9, 2 V (r + g + b) / 3).
  const Bitmap* grey = skin.LoadCached("QEL/Led#FF808080", false);
  // 460 is the pixel's 200 + 160 + 100. The formula gives 2 x 0.502 x 1.804 / 3 = 0.604, below the
  // 0.9 limit, so the expected level is 153.
  const int want = static_cast<int>(std::min(0.9, 2 * (128 / 255.0) * (460 / 255.0) / 3) * 255);
  EXPECT_NEAR(ui::Red(grey->At(4, 4)), want, 1);
}

TEST_F(SkinTest, SearchesTheSkinThenTheDefaultSkinByExtension) {
  WritePng("Skins/Default/QEL/Only_default.png", 2, 2, Solid(2, 2, 1, 2, 3, 255));
  WritePng("Skins/Dark/QEL/Both.png", 3, 3, Solid(3, 3, 1, 2, 3, 255));
  WritePng("Skins/Default/QEL/Both.png", 4, 4, Solid(4, 4, 1, 2, 3, 255));
  ui::Skin skin;
  EXPECT_EQ(skin.SetName("Dark"), "Dark");
  bool found = false;
  EXPECT_EQ(skin.FindFile("QEL/Only_default", &found), "Skins\\Default\\QEL/Only_default.png");
  EXPECT_TRUE(found);
  // The widths tell which file was loaded: 3 is the copy in Dark, 4 would be the one in Default.
  EXPECT_EQ(skin.LoadCached("QEL/Both", false)->width(), 3);
  EXPECT_EQ(skin.LoadCached("QEL/Only_default", false)->width(), 2);
  // The second argument decides what a missing file gives: null when true, otherwise a transparent
  // bitmap of the box's size.
  EXPECT_EQ(skin.LoadCached("QEL/Missing", true), nullptr);
  const Bitmap* empty = skin.LoadCached("QEL/Missing[20,10]", false);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->width(), 20);
  EXPECT_EQ(empty->At(5, 5), 0u);
}

TEST_F(SkinTest, ReadsJpegAndTiff) {
  const std::vector<std::uint8_t> px = Solid(16, 8, 30, 60, 200, 255);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // The null buffer lets the library allocate the output, which is why tjFree releases it after
  // the bytes are copied. JPEG is lossy even at quality 100, so its colours are compared with a
  // tolerance, unlike the TIFF's.
  ASSERT_EQ(tjCompress2(tj, px.data(), 16, 0, 8, TJPF_BGRA, &jpeg, &size, TJSAMP_444, 100, 0), 0);
  WriteBytes("Skins/Default/QEL/Photo.jpg", std::string(reinterpret_cast<char*>(jpeg), size));
  tjFree(jpeg);
  tjDestroy(tj);
  TIFF* tif = TIFFOpen("Skins/Default/QEL/Scan.tif", "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 5);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 3);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  std::uint8_t row[15];
  for (int i = 0; i < 5; ++i) row[3 * i] = 200, row[3 * i + 1] = 60, row[3 * i + 2] = 30;
  for (int y = 0; y < 3; ++y) TIFFWriteScanline(tif, row, y, 0);
  TIFFClose(tif);
  ui::Skin skin;
  const Bitmap* j = skin.LoadCached("QEL/Photo", false);
  ASSERT_EQ(j->width(), 16);
  EXPECT_NEAR(ui::Red(j->At(3, 3)), 200, 3);
  EXPECT_NEAR(ui::Blue(j->At(3, 3)), 30, 3);
  const Bitmap* t = skin.LoadCached("QEL/Scan", false);
  ASSERT_EQ(t->width(), 5);
  EXPECT_EQ(t->At(2, 1), Pixel(30, 60, 200, 255));
}

TEST_F(SkinTest, BadFilesGiveTheEmptyImage) {
  WritePng("Skins/Default/QEL/Good.png", 8, 8, Solid(8, 8, 1, 2, 3, 255));
  const std::string good = ReadBytes("Skins/Default/QEL/Good.png");
  std::string huge = good;  // IHDR claims 100000 x 100000 (its CRC is then wrong as well)
  // The width starts at offset 16, after the 8 byte signature and the chunk's length and type,
  // with the height right behind it. Both are big-endian: 0x000186A0 is 100000.
  huge[16] = 0, huge[17] = 1, huge[18] = char(0x86), huge[19] = char(0xA0);
  huge[20] = 0, huge[21] = 1, huge[22] = char(0x86), huge[23] = char(0xA0);
  std::string jpeg_huge = "\xFF\xD8\xFF\xC0\x00\x11\x08\xFF\xFF\xFF\xFF\x03";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated png", good.substr(0, good.size() / 2)},
      {"corrupt png", good.substr(0, 40) + std::string(200, 'x')},
      {"huge png", huge},
      {"bare jpeg marker", "\xFF\xD8\xFF"},
      {"huge jpeg", jpeg_huge + std::string(50, '\0')},
      {"tiff header only", std::string("II*\0\x08\0\0\0", 8)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case reuses the .png name, even for JPEG and TIFF bytes, and gets a new Skin so that
    // nothing loaded for the previous case can answer.
    WriteBytes("Skins/Default/QEL/Bad.png", c.bytes);
    ui::Skin skin;
    const auto plain = skin.LoadOwned("QEL/Bad", false);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->empty());
    const auto boxed = skin.LoadOwned("QEL/Bad[12,6]", false);
    EXPECT_EQ(boxed->width(), 12);
    EXPECT_EQ(boxed->At(3, 3), 0u);
    EXPECT_EQ(skin.LoadOwned("QEL/Bad", true), nullptr);
  }
}

// A colour that does not parse leaves the image untinted and says so in the log, once per name.
TEST_F(SkinTest, UnparsableColourIsLogged) {
  WritePng("Skins/Default/QEL/Dot.png", 4, 4, Solid(4, 4, 9, 9, 9, 255));
  automation_test::LogCapture capture;
  ui::Skin skin;
  const Bitmap* plain = skin.LoadCached("QEL/Dot", false);
  for (int k = 0; k < 2; ++k) {
    const Bitmap* seven = skin.LoadCached("QEL/Dot#0000000", false);
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven->At(1, 1), plain->At(1, 1));
  }
  EXPECT_EQ(capture.Count("Image QEL/Dot#0000000: colour is not #AARRGGBB"), 1);
  // Eight digits parse even when their value is 0, so no message is due. The shorter prefix below
  // matches both names and would count 2 if one were logged.
  skin.LoadCached("QEL/Dot#00000000", false);
  EXPECT_EQ(capture.Count("Image QEL/Dot#"), 1);
}

TEST_F(SkinTest, CacheKeepsOneObjectPerNameAndRefusesWhenFull) {
  WritePng("Skins/Default/QEL/Dot.png", 4, 4, Solid(4, 4, 9, 9, 9, 255));
  ui::Skin skin;
  Bitmap* first = skin.LoadCached("QEL/Dot[8,8]", false);
  EXPECT_EQ(skin.LoadCached("QEL/Dot[8,8]", false), first);
  EXPECT_NE(skin.LoadCached("QEL/Dot[9,9]", false), first);
  // The running number in the position makes each name new, so each pass can add an entry until
  // the cache is full. Adding 10 keeps the last colour part at two digits: i = 0 gives FF000010.
  for (int i = 0; skin.cached() < ui::kImageCacheEntries; ++i) {
    skin.LoadCached(
        "QEL/Dot#FF0000" + std::to_string(10 + i % 90) + "(" + std::to_string(i) + ",0)", false);
  }
  // A full cache still has to deliver the picture at the right size, but the number of entries
  // must not grow.
  Bitmap* refused = skin.LoadCached("QEL/Dot[3,3]", false);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->width(), 3);
  EXPECT_EQ(skin.cached(), ui::kImageCacheEntries);
  const std::string long_name = "QEL/Dot[5,5]" + std::string(200, '#');
  Bitmap* cut = skin.LoadCached(long_name, false);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->width(), 5);
  skin.ClearCache();
  EXPECT_EQ(skin.cached(), 0u);
}

TEST_F(SkinTest, ComposesAndCachesComposites) {
  WritePng("Skins/Default/QEL/Base.png", 10, 10, Solid(10, 10, 0, 0, 0, 255));
  WritePng("Skins/Default/QEL/Mark.png", 2, 2, Solid(2, 2, 255, 255, 255, 255));
  ui::Skin skin;
  // The first part sets the size of 10 x 10. One mark covers x 3 to 4 and y 4 to 5, the other has
  // no position and lands at the origin, so (5, 5) still shows the base.
  const Bitmap* c = skin.LoadCached("QEL/Base+QEL/Mark(3,4)+QEL/Mark", false);
  ASSERT_EQ(c->width(), 10);
  EXPECT_EQ(c->At(0, 0), Pixel(255, 255, 255, 255));
  EXPECT_EQ(c->At(3, 4), Pixel(255, 255, 255, 255));
  EXPECT_EQ(c->At(4, 5), Pixel(255, 255, 255, 255));
  EXPECT_EQ(c->At(5, 5), Pixel(0, 0, 0, 255));
  EXPECT_EQ(skin.LoadCached("QEL/Base+QEL/Mark(3,4)+QEL/Mark", false), c);
  EXPECT_EQ(skin.LoadOwned("QEL/Base+QEL/Mark(3,4)+QEL/Mark", false)->At(3, 4), c->At(3, 4));
}

TEST_F(SkinTest, SkinNameIsABareFolderOfSkins) {
  // Gives "../Etc" a real folder to point at, so it must be refused for its form and not because
  // nothing is there.
  platform::CreateDirectories("Etc");
  const struct {
    const char* asked;
    const char* taken;
  } cases[] = {
      {"Dark", "Dark"},         {nullptr, "Default"},  {"", "Default"},
      {"../Etc", "Default"},    {"..", "Default"},     {"Dark/QEL", "Default"},
      {"Dark\\QEL", "Default"}, {"C:Dark", "Default"}, {"Missing", "Default"},
      {"/tmp", "Default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked ? c.asked : "null");
    ui::Skin skin;
    EXPECT_EQ(skin.SetName(c.asked), c.taken);
    EXPECT_EQ(skin.folder(), std::string("Skins\\") + c.taken);
  }
}

TEST_F(SkinTest, TintAndFitMatchGoldenPictures) {
  // A soft-edged disc, fitted into boxes and tinted both ways.
  std::vector<std::uint8_t> disc(30 * 20 * 4);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 30; ++x) {
      const double d = std::hypot(x - 14.5, (y - 9.5) * 1.5);
      // Alpha falls from 255 at distance 11 to 0 at 14, for example 127 at 12.5. The factor 1.5 on
      // y above flattens the disc to suit the 30 x 20 picture.
      const int a = d < 11 ? 255 : d < 14 ? static_cast<int>((14 - d) * 85) : 0;
      std::uint8_t* p = &disc[(y * 30 + x) * 4];
      p[0] = 40 + x * 4, p[1] = 180, p[2] = 220 - y * 5, p[3] = a;
    }
  }
  WritePng("Skins/Default/QEL/Disc.png", 30, 20, disc);
  ui::Skin skin;
  // The pictures are placed side by side and take 30 + 17 + 13 + 30 + 40 = 130 of the 140 columns;
  // a new name needs a wider sheet and a new golden picture.
  Bitmap sheet(140, 40);
  QELdc dc(&sheet);
  dc.FillSolid(0, 0, 140, 40, Pixel(90, 90, 90, 255));
  const char* names[] = {"QEL/Disc", "QEL/Disc[17,17]#FF00EE00", "QEL/Disc[13,13]#80808080",
                         "QEL/Disc#000000FF", "QEL/Disc[40,40]"};
  int x = 0;
  for (const char* n : names) {
    const Bitmap* b = skin.LoadCached(n, false);
    dc.DrawBitmap(x, 0, b, 255);
    x += b->width();
  }
  EXPECT_TRUE(golden::Matches("skin_tints_and_fits", sheet));
}

}  // namespace
