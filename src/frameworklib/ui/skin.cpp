/*
 * Turns image names into bitmaps from the chosen skin folder and keeps them alive for their users.
 * Make parses a name, looks for the file with FindFile, decodes it, fits it into a box and tints
 * it. LoadCached and ComposeImage store the result in cache_, or in refused_ when the cache does
 * not take it, while LoadOwned gives a bitmap to the caller. LoadFrameworkImages fills a separate
 * table past the cache and passes raw pointers from it to the frame drawing, so the table must
 * outlive their use.
 */
#include "frameworklib/ui/skin.h"

#include <algorithm>
#include <cstdio>

#include "frameworklib/log.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/utils.h"
#include "platform/files.h"
#include "platform/image_codec.h"

namespace ui {
namespace {

constexpr const char* kSkins = "Skins";
constexpr const char* kDefault = "Default";
constexpr const char* kExtensions[] = {".png", ".jpg", ".tif"};
// States 1 and 2 share one file name, so "Button1_enabled" is loaded into both slots of the first
// variant.
constexpr const char* kButtonStates[5] = {"disabled", "enabled", "enabled", "pressed", "hilight"};
// Each value follows a '#' in an image name and is read as alpha, red, green, blue: FF00FF00 is
// opaque green.
constexpr const char* kButtonLedColours[5] = {"FFD0D0D1", "FF00FF00", "FFFF0000", "FFFFFF00",
                                              "FF0000FF"};
constexpr const char* kLedColours[6] = {"80808080", "FF00EE00", "FFFF0000",
                                        "FFFFFF00", "FF0000FF", "FFB0B0B0"};

bool BareFolderName(std::string_view name) {
  if (name.empty() || name.size() > kMaxSkinName || name == "." || name == "..") return false;
  for (char c : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // refused as control characters.
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// A result longer than 79 characters is cut. "%s%d_%s" with "Button", 1 and "pressed" gives
// "Button1_pressed".
std::string Format(const char* format, const char* a, int n, const char* b) {
  char buf[80];
  std::snprintf(buf, sizeof buf, format, a, n, b);
  return buf;
}

}  // namespace

Skin::~Skin() {
  // The frame drawing was given raw pointers into images_, so an empty set replaces them before
  // the members free the bitmaps.
  if (images_.bevel[0][0] || images_.button[0][0]) SetFrameImages({});
}

const std::string& Skin::SetName(const char* name) {
  std::string_view want = name != nullptr ? name : kDefault;
  // The name may come from the web ("Settings.Skin"): only a folder of "Skins" is taken.
  if (!BareFolderName(want) || !platform::DirectoryExists(JoinPath(kSkins, std::string(want)))) {
    // The default is taken even when its own folder does not exist.
    want = kDefault;
  }
  // The temporary string is built before name_ changes, so a name that points into name_ itself
  // still works.
  name_ = std::string(want);
  folder_ = JoinPath(kSkins, name_);
  default_folder_ = JoinPath(kSkins, kDefault);
  return name_;
}

std::string Skin::FindFile(std::string_view name_part, bool* found) const {
  std::string last;
  for (const std::string* skin : {&folder_, &default_folder_}) {
    for (const char* ext : kExtensions) {
      std::string path = JoinPath(*skin, std::string(name_part) + ext);
      // The shortened path is both the one tested and the one returned.
      if (path.size() > kMaxImagePath) path.resize(kMaxImagePath);
      if (platform::FileExists(path)) {
        *found = true;
        return path;
      }
      last = std::move(path);
    }
  }
  *found = false;
  return last;
}

// A required image never comes back null: without a decoded picture it is a new bitmap of the box
// size, or a default Bitmap when the name has no box. An optional one is null when its file is
// missing and also when it cannot be decoded, in which case nothing is logged.
std::unique_ptr<Bitmap> Skin::Make(std::string_view name, bool optional) {
  const ImageName parsed = ParseImageName(name);
  bool found = false;
  const std::string path = FindFile(parsed.part, &found);
  if (!found && optional) return nullptr;
  platform::ImageLimits limits;
  limits.max_side = kMaxBitmapSide;
  limits.max_pixels = kMaxBitmapPixels;
  const auto decoded =
      found ? platform::DecodeImageFile(platform::NativePath(path), limits) : std::nullopt;
  if (!decoded && optional) return nullptr;
  std::unique_ptr<Bitmap> out;
  if (parsed.box) {
    out = std::make_unique<Bitmap>(decoded
                                       ? FitIntoBox(*decoded, parsed.box->first, parsed.box->second)
                                       : Bitmap(parsed.box->first, parsed.box->second));
  } else {
    out = std::make_unique<Bitmap>(decoded ? PremultipliedImage(*decoded) : Bitmap());
  }
  if (found && !decoded) LogPrint(GetLog(), 0, "Image %s cannot be read", path.c_str());
  if (parsed.bad_colour) {
    // A string_view need not end in a zero byte, so the name is printed with an explicit, capped
    // length.
    LogPrint(GetLog(), 0, "Image %.*s: colour is not #AARRGGBB, drawn without it",
             static_cast<int>(std::min<std::size_t>(name.size(), kMaxCachedName)), name.data());
  }
  if (parsed.colour) Tint(*out, *parsed.colour);
  return out;
}

Bitmap* Skin::LoadCached(std::string_view name, bool optional) {
  if (Bitmap* hit = cache_.Find(name)) return hit;
  // The optional flag has no effect on composites, as ComposeImage makes every part as a required
  // image.
  if (name.find('+') != std::string_view::npos) return ComposeImage(name);
  std::unique_ptr<Bitmap> made = Make(name, optional);
  if (!made) return nullptr;
  if (Bitmap* cached = cache_.Insert(name, made)) return cached;
  // This relies on Insert leaving made filled when it returns null; refused_ then owns the bitmap
  // and the returned pointer stays valid.
  refused_.push_back(std::move(made));
  return refused_.back().get();
}

std::unique_ptr<Bitmap> Skin::LoadOwned(std::string_view name, bool optional) {
  if (name.find('+') != std::string_view::npos) {
    const Bitmap* composite = ComposeImage(name);
    // The composite itself belongs to the skin, so the caller gets a copy.
    return composite ? std::make_unique<Bitmap>(*composite) : nullptr;
  }
  return Make(name, optional);
}

Bitmap* Skin::ComposeImage(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    // For "A+B" the first pass takes "A" and moves at to 2; the second finds no further '+' and
    // takes the rest, "B".
    const std::size_t plus = name.find('+', at);
    parts.push_back(name.substr(at, plus == std::string_view::npos ? plus : plus - at));
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  // The first part is the surface for all others, and a position in its name is not used. Later
  // parts are drawn over earlier ones, at (0, 0) unless their name gives a position.
  std::unique_ptr<Bitmap> base = Make(parts[0], false);
  QELdc dc(base.get());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::unique_ptr<Bitmap> part = Make(parts[i], false);
    const ImageName parsed = ParseImageName(parts[i]);
    const auto pos = parsed.position.value_or(std::make_pair(0, 0));
    dc.DrawBitmap(pos.first, pos.second, part.get(), 255);
  }
  if (Bitmap* cached = cache_.Insert(name, base)) return cached;
  refused_.push_back(std::move(base));
  return refused_.back().get();
}

void Skin::ClearCache() {
  // Pointers from LoadCached and ComposeImage are invalid after this; the framework images stay.
  cache_.Clear();
  refused_.clear();
}

void Skin::LoadFrameworkImages() {
  FrameworkImages& t = images_;
  const auto qel = [this](const std::string& n, bool optional = false) {
    return Make("QEL/" + n, optional);
  };
  // A page background of the skin comes first; it is optional here so that the framework's own
  // picture can replace it.
  t.background = Make("BackGround", true);
  if (!t.background) t.background = qel("BackGround");
  t.popup_ground = qel("Popup_ground");
  t.popup_frame = qel("Popup_frame");
  t.popup_separator = qel("Popup_separator");
  t.scrollbar_container = qel("Scrollbar_container");
  t.scrollbar_handle_h = qel("Scrollbar_handle_h");
  t.scrollbar_handle = qel("Scrollbar_handle");
  t.scrollbar_up = qel("Scrollbar_up");
  t.scrollbar_down = qel("Scrollbar_down");
  t.scrollbar_left = qel("Scrollbar_left");
  t.scrollbar_right = qel("Scrollbar_right");
  t.error_ground = qel("Error_ground");
  t.error_frame = qel("Error_frame");
  t.info_ground = qel("Info_ground");
  t.info_frame = qel("Info_frame");
  t.confirm_ground = qel("Confirm_ground");
  t.confirm_frame = qel("Confirm_frame");
  for (int v = 0; v < 2; ++v) {
    for (int s = 0; s < 5; ++s)
      t.button[v][s] = qel(Format("%s%d_%s", "Button", v + 1, kButtonStates[s]));
    for (int s = 0; s < 2; ++s) {
      t.input_field[v][s] = qel(Format("%s%d_%s", "InputField", v + 1, s ? "enabled" : "disabled"));
      t.rect[v][s] = qel(Format("%s%d_%s", "Rect", v + 1, s ? "filled" : "empty"));
    }
  }
  for (int c = 0; c < 5; ++c) {
    t.button_led[c] = qel(std::string("Button_led#") + kButtonLedColours[c]);
    t.button_vled[c] = qel(std::string("Button_vled#") + kButtonLedColours[c]);
  }
  t.button_lock = qel("Button_lock");
  t.button_menu = qel("Button_menu");
  t.button_clock = qel("Button_clock");
  for (int b = 0; b < 3; ++b) {
    for (int s = 0; s < 2; ++s)
      t.bevel[b][s] = qel(Format("%s%d_%s", "Bevel", b + 1, s ? "filled" : "empty"));
  }
  for (int c = 0; c < 6; ++c) {
    // One round picture yields all twelve lamps, through two box sizes and six tints.
    t.led_large[c] = qel(std::string("Led_Round[17,17]#") + kLedColours[c]);
    t.led_small[c] = qel(std::string("Led_Round[13,13]#") + kLedColours[c]);
  }
  t.keyboard_ground = qel("Keyboard_ground", true);
  if (!t.keyboard_ground && t.background)
    t.keyboard_ground = std::make_unique<Bitmap>(*t.background);
  FrameImages frames;
  for (int b = 0; b < 3; ++b) {
    for (int s = 0; s < 2; ++s) frames.bevel[b][s] = t.bevel[b][s].get();
  }
  for (int v = 0; v < 2; ++v) {
    for (int s = 0; s < 5; ++s) frames.button[v][s] = t.button[v][s].get();
  }
  // On a reload the pointers handed over earlier refer to bitmaps already replaced above, so no
  // frame may be drawn until this call has renewed them.
  SetFrameImages(frames);
}

}  // namespace ui
