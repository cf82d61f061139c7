/*
 * Turns image names and decoded pictures into premultiplied bitmaps and keeps finished bitmaps in
 * a sorted cache. ParseImageName splits a name into its part and suffixes. PremultipliedImage
 * converts straight pixels one for one, while FitIntoBox starts from that result and resamples it
 * in two passes with weights from MakeTaps. The tint functions change a bitmap in place and expect
 * premultiplied pixels, so they belong after either conversion. Apart from the cache entries
 * nothing here keeps state between calls.
 */
#include "frameworklib/ui/images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "platform/image_codec.h"

namespace ui {
namespace {

// Text after the second number is ignored, so "120,80]#FF000000" gives 120 and 80 and the closing
// bracket is not required.
std::optional<std::pair<int, int>> ReadPair(std::string_view s) {
  // "%d,%d" on a bounded copy, so the number parser never reads past the name.
  char buf[48] = {};
  // Stops at 47 characters so that the last byte of the zeroed buffer stays as the terminator
  // sscanf needs.
  const std::size_t n = std::min(s.size(), sizeof buf - 1);
  std::copy_n(s.data(), n, buf);
  int a = 0, b = 0;
  if (std::sscanf(buf, "%d,%d", &a, &b) != 2) return std::nullopt;
  return std::make_pair(a, b);
}

// Returns -1 for a character that is no hexadecimal digit, which ParseImageName uses to reject the
// colour.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Clamps before the cast, because converting a double outside the byte range is undefined; the
// fraction is dropped, so 254.9 becomes 254.
std::uint8_t Clamp255(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

// Catmull-Rom-like cubic (a = -0.5), the kernel of high-quality bicubic scaling.
double Cubic(double x) {
  // The curve is 1 at 0 and 0 at 1 and 2, so a sample exactly on a source pixel takes that pixel
  // alone. Halfway between two pixels the four neighbours weigh -0.0625, 0.5625, 0.5625 and
  // -0.0625, which add up to 1.
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
  if (x < 2) return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a;
  return 0;
}

// One dimension of a resampling from n source to m destination samples: for each destination
// sample the first source index and the weights (a widened kernel when shrinking).
struct Taps {
  // Both vectors are indexed by destination sample. Counts differ near the edges, so a reader has
  // to keep a running offset into weights, as FitIntoBox does.
  std::vector<int> first;
  std::vector<int> count;
  std::vector<double> weights;  // count[i] per destination sample, concatenated
};

// Both n and m must be positive; FitIntoBox ensures this by testing the picture's size and
// clamping the target to at least 1.
Taps MakeTaps(int n, int m) {
  Taps t;
  const double scale = static_cast<double>(m) / n;
  // When shrinking, the kernel is widened so that every source pixel contributes. From 100 to 50
  // samples the scale is 0.5, the support 4 and the stretch 0.5, which maps a distance of 4 source
  // pixels back to the kernel's end at 2.
  const double support = scale < 1 ? 2 / scale : 2;
  const double stretch = scale < 1 ? scale : 1;
  for (int i = 0; i < m; ++i) {
    // Lines up pixel centres rather than left edges: at scale 0.5 destination sample 0 sits at
    // 0.5, midway between source samples 0 and 1.
    const double centre = (i + 0.5) / scale - 0.5;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int hi = std::min(n - 1, static_cast<int>(std::ceil(centre + support)));
    double total = 0;
    const std::size_t at = t.weights.size();
    for (int k = lo; k <= hi; ++k) {
      const double w = Cubic((k - centre) * stretch);
      t.weights.push_back(w);
      total += w;
    }
    // Makes the weights add up to 1, so flat areas keep their value even where the picture's edge
    // cut taps off. A zero total leaves the weights undivided.
    for (std::size_t k = at; k < t.weights.size(); ++k) t.weights[k] /= total == 0 ? 1 : total;
    t.first.push_back(lo);
    t.count.push_back(hi - lo + 1);
  }
  return t;
}

}  // namespace

// Each suffix is searched for by its own opening character, so their order does not matter.
// "Icon[40,30]#80FF0000(5,6)" gives the part "Icon", a box of 40 by 30, the colour 0x80FF0000 and
// the position 5,6.
ImageName ParseImageName(std::string_view name) {
  ImageName out;
  const std::size_t end = name.find_first_of("#([");
  out.part = std::string(name.substr(0, std::min(end, kMaxNamePart)));
  if (end == std::string_view::npos) return out;
  if (const std::size_t b = name.find('['); b != std::string_view::npos) {
    const auto box = ReadPair(name.substr(b + 1));
    if (box && box->first > 0 && box->second > 0 && box->first <= kMaxBitmapSide &&
        box->second <= kMaxBitmapSide && BitmapSizeAllowed(box->first, box->second)) {
      out.box = box;
    }
  }
  if (const std::size_t h = name.find('#'); h != std::string_view::npos) {
    std::uint32_t v = 0;
    // The '#' and eight digits must fit in the name; otherwise the loop does not run and nothing
    // is read past the end. Characters after the eighth digit are not looked at.
    bool ok = h + 9 <= name.size();
    for (std::size_t i = 0; ok && i < 8; ++i) {
      const int d = HexDigit(name[h + 1 + i]);
      if (d < 0) ok = false;
      // Each digit shifts the earlier ones up four bits. A bad digit counts as 0 here, but ok is
      // already false and the value is dropped.
      v = v << 4 | static_cast<std::uint32_t>(std::max(d, 0));
    }
    if (ok) out.colour = v;
    out.bad_colour = !ok;
  }
  if (const std::size_t p = name.find('('); p != std::string_view::npos) {
    out.position = ReadPair(name.substr(p + 1));
  }
  return out;
}

// Replaces every pixel's colour and keeps its alpha. The colour is multiplied by that alpha to
// stay premultiplied: red 200 at alpha 128 is stored as 100.
void TintMask(Bitmap& image, std::uint32_t argb) {
  const std::uint32_t R = (argb >> 16) & 0xFF, G = (argb >> 8) & 0xFF, B = argb & 0xFF;
  for (int y = 0; y < image.height(); ++y) {
    for (std::uint32_t& p : std::span(image.Row(y), image.width())) {
      const std::uint32_t a = Alpha(p);
      p = Pixel(B * a / 255, G * a / 255, R * a / 255, a);
    }
  }
}

// Converts the tint to hue, saturation and value once, then rebuilds each pixel from the tint's
// hue and the products of both saturations and both values. The pixel's own hue is not used.
void TintHue(Bitmap& image, std::uint32_t argb) {
  const int A = static_cast<int>(argb >> 24);
  const double R = ((argb >> 16) & 0xFF) / 255.0, G = ((argb >> 8) & 0xFF) / 255.0,
               B = (argb & 0xFF) / 255.0;
  const double cmax = std::max({R, G, B}), cmin = std::min({R, G, B});
  const double V = cmax;
  const double S = cmax == 0 ? 0 : (cmax - cmin) / cmax;
  double H = 0;
  if (cmax != cmin) {
    const double d = cmax - cmin;
    // Hue is counted in sixths of the circle, with red at 0, green at 2 and blue at 4. Orange
    // (255,128,0) gives about 0.5, so sector 0; (255,0,128) gives about -0.5, which is wrapped to
    // 5.5, so sector 5.
    if (cmax == R)
      H = (G - B) / d;
    else if (cmax == G)
      H = 2 + (B - R) / d;
    else
      H = 4 + (R - G) / d;
    if (H < 0) H += 6;
  }
  if (H >= 6) H = 0;
  const int sector = static_cast<int>(H);
  const double f = H - sector;
  for (int y = 0; y < image.height(); ++y) {
    for (std::uint32_t& px : std::span(image.Row(y), image.width())) {
      const int a = Alpha(px);
      // A fully transparent pixel has no straight colour to recover, and dividing by its alpha
      // would be a division by zero.
      if (a == 0) {
        px = 0;
        continue;
      }
      // Straight colour of the pixel: the stored channels are premultiplied by a.
      const double r = std::min(1.0, Red(px) / static_cast<double>(a));
      const double g = std::min(1.0, Green(px) / static_cast<double>(a));
      const double b = std::min(1.0, Blue(px) / static_cast<double>(a));
      const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
      const double s = (mx == 0 ? 0 : (mx - mn) / mx) * S;
      const double v = V * mx;
      double nr, ng, nb;
      if (s != 0) {
        // For the chosen sector v is the highest channel, p the lowest, q falls and t rises with
        // f. With v = 1, s = 1, sector 0 and f = 0.5 the result is red 1, green 0.5, blue 0.
        const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
        switch (sector) {
          case 0:
            nr = v;
            ng = t;
            nb = p;
            break;
          case 1:
            nr = q;
            ng = v;
            nb = p;
            break;
          case 2:
            nr = p;
            ng = v;
            nb = t;
            break;
          case 3:
            nr = p;
            ng = q;
            nb = v;
            break;
          case 4:
            nr = t;
            ng = p;
            nb = v;
            break;
          default:
            nr = v;
            ng = p;
            nb = q;
            break;
        }
      } else {
        // A grey pixel or a grey tint leaves no saturation, so the result is grey: twice the
        // pixel's mean times the tint's value, at most 0.9. A grey of 0.4 under a tint of value 1
        // becomes 0.8.
        nr = ng = nb = std::min(0.9, 2 * V * (r + g + b) / 3);
      }
      const int na = A * a / 255;
      // Stored premultiplied by the new alpha: the colour is scaled once, not twice.
      px = Pixel(Clamp255(nb * na), Clamp255(ng * na), Clamp255(nr * na), na);
    }
  }
}

// The colour's alpha doubles as the mode switch, so "#00FF0000" paints a red silhouette rather
// than an invisible picture.
void Tint(Bitmap& image, std::uint32_t argb) {
  if ((argb >> 24) == 0)
    TintMask(image, argb);
  else
    TintHue(image, argb);
}

// Expects four bytes per pixel in the order blue, green, red, alpha, with no padding between rows,
// since source and target are each walked as one run.
Bitmap PremultipliedImage(const platform::DecodedImage& image) {
  Bitmap out(image.width, image.height);
  if (out.empty()) return out;
  const std::uint8_t* s = image.bgra.data();
  std::uint32_t* d = out.data();
  for (std::size_t i = 0, n = static_cast<std::size_t>(image.width) * image.height; i < n; ++i) {
    const std::uint32_t a = s[4 * i + 3];
    d[i] = Pixel(Div255(s[4 * i] * a), Div255(s[4 * i + 1] * a), Div255(s[4 * i + 2] * a), a);
  }
  return out;
}

Bitmap FitIntoBox(const platform::DecodedImage& image, int box_w, int box_h) {
  Bitmap out(box_w, box_h);
  if (out.empty() || image.width <= 0 || image.height <= 0) return out;
  // The smaller ratio keeps the proportions and fits both sides. A 200 by 100 picture in a 50 by
  // 50 box scales by 0.25 to 50 by 25 and starts 12 rows down.
  const double scale =
      std::min(static_cast<double>(box_w) / image.width, static_cast<double>(box_h) / image.height);
  // A very thin picture would round down to nothing, so at least one pixel is kept in each
  // direction.
  const int dw = std::clamp(static_cast<int>(image.width * scale), 1, box_w);
  const int dh = std::clamp(static_cast<int>(image.height * scale), 1, box_h);
  const int ox = static_cast<int>((box_w - dw) * 0.5);
  const int oy = static_cast<int>((box_h - dh) * 0.5);
  const Bitmap src = PremultipliedImage(image);
  if (src.empty()) return out;
  // Horizontal then vertical pass, in floating point on premultiplied channels.
  const Taps tx = MakeTaps(src.width(), dw), ty = MakeTaps(src.height(), dh);
  // Holds the target width by the source height, four floats per pixel. Floats keep the negative
  // and overshooting sums of the cubic until the second pass rounds them.
  std::vector<float> mid(static_cast<std::size_t>(dw) * src.height() * 4);
  for (int y = 0; y < src.height(); ++y) {
    const std::uint32_t* row = src.Row(y);
    // Every row uses the same horizontal weights, so the offset starts again at 0 for each row.
    std::size_t w_at = 0;
    for (int i = 0; i < dw; ++i) {
      float acc[4] = {};
      for (int k = 0; k < tx.count[i]; ++k) {
        const std::uint32_t p = row[tx.first[i] + k];
        const float w = static_cast<float>(tx.weights[w_at + k]);
        for (int c = 0; c < 4; ++c) acc[c] += w * ((p >> (8 * c)) & 0xFF);
      }
      w_at += tx.count[i];
      std::copy_n(acc, 4, &mid[(static_cast<std::size_t>(y) * dw + i) * 4]);
    }
  }
  std::size_t w_at = 0;
  for (int j = 0; j < dh; ++j) {
    std::uint32_t* row = out.Row(oy + j) + ox;
    for (int i = 0; i < dw; ++i) {
      float acc[4] = {};
      for (int k = 0; k < ty.count[j]; ++k) {
        const float w = static_cast<float>(ty.weights[w_at + k]);
        // Successive taps are whole rows of mid apart, since this pass filters down a column.
        const float* m = &mid[(static_cast<std::size_t>(ty.first[j] + k) * dw + i) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += w * m[c];
      }
      const int a = std::clamp(static_cast<int>(acc[3] + 0.5f), 0, 255);
      // The cubic can overshoot, so each channel is limited to the rounded alpha. A colour of 103
      // at alpha 100 is stored as 100, which keeps the pixel validly premultiplied.
      const auto ch = [&](int c) { return std::clamp(static_cast<int>(acc[c] + 0.5f), 0, a); };
      row[i] = Pixel(ch(0), ch(1), ch(2), a);
    }
    w_at += ty.count[j];
  }
  return out;
}

// The cache keeps ownership. The pointer survives later insertions, because growing the vector
// moves the owning pointers and not the bitmaps, but it ends with Clear.
Bitmap* ImageCache::Find(std::string_view name) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.name < n; });
  // The bisection yields the first name not less than the one sought, so equality still has to be
  // tested.
  return it != entries_.end() && it->name == name ? it->bitmap.get() : nullptr;
}

// On a null result, or when the name was already cached, bitmap still belongs to the caller.
Bitmap* ImageCache::Insert(std::string_view name, std::unique_ptr<Bitmap>& bitmap) {
  if (!bitmap || name.size() > kMaxCachedName || entries_.size() >= kImageCacheEntries) {
    return nullptr;
  }
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.name < n; });
  // A composite composed again: the cached one stays (callers may hold it).
  if (it != entries_.end() && it->name == name) return it->bitmap.get();
  // Inserting at the bisection point keeps the names sorted, which Find depends on.
  return entries_.insert(it, Entry{std::string(name), std::move(bitmap)})->bitmap.get();
}

}  // namespace ui
