#pragma once
// The skin: a folder under "Skins" with the images, fonts and page layout files, the skin
// "Default" always the fallback, file by file. Turns image names into bitmaps (search,
// decoding, box fit, tint, composites, cache) and holds the framework's own images. Used on
// the user-interface thread only.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/images.h"

namespace ui {

inline constexpr std::size_t kMaxSkinName = 39;
inline constexpr std::size_t kMaxImagePath = 127;

// The framework's images of the last load (null where an optional image is missing).
struct FrameworkImages {
  std::unique_ptr<Bitmap> background;
  std::unique_ptr<Bitmap> popup_ground, popup_frame, popup_separator;
  std::unique_ptr<Bitmap> scrollbar_container, scrollbar_handle_h, scrollbar_handle, scrollbar_up,
      scrollbar_down, scrollbar_left, scrollbar_right;
  std::unique_ptr<Bitmap> error_ground, error_frame, info_ground, info_frame, confirm_ground,
      confirm_frame;
  std::unique_ptr<Bitmap> button[2][5];   // variant, state (state 2 uses "enabled")
  std::unique_ptr<Bitmap> button_led[5];  // colour index, 0 = off
  std::unique_ptr<Bitmap> button_vled[5];
  std::unique_ptr<Bitmap> button_lock, button_menu, button_clock;
  std::unique_ptr<Bitmap> input_field[2][2];  // variant, disabled/enabled
  std::unique_ptr<Bitmap> rect[2][2];         // variant, empty/filled
  std::unique_ptr<Bitmap> bevel[3][2];        // bevel, empty/filled
  std::unique_ptr<Bitmap> led_large[6], led_small[6];
  std::unique_ptr<Bitmap> keyboard_ground;  // the background when the skin has none
};

class Skin {
 public:
  Skin() { SetName(nullptr); }
  ~Skin();
  Skin(const Skin&) = delete;
  Skin& operator=(const Skin&) = delete;

  // Names the skin: a bare folder name (no path separators, no "..", at most 39 characters)
  // that exists under "Skins"; anything else names "Default". Returns the name taken. The
  // caller empties the cache and reloads when the window exists.
  const std::string& SetName(const char* name);
  const std::string& name() const { return name_; }
  const std::string& folder() const { return folder_; }
  const std::string& default_folder() const { return default_folder_; }

  // The bitmap for a name through the cache: the same object for the same full name, owned by
  // the skin until ClearCache. Null only for a missing optional image.
  Bitmap* LoadCached(std::string_view name, bool optional);
  // A bitmap the caller owns (a composite is also entered into the cache, as always).
  std::unique_ptr<Bitmap> LoadOwned(std::string_view name, bool optional);
  // The composite of a '+'-joined name, entered into the cache.
  Bitmap* ComposeImage(std::string_view name);
  void ClearCache();
  std::size_t cached() const { return cache_.size(); }

  // The path an image's name part resolves to: the skin, then the default skin, each with
  // ".png", ".jpg", ".tif"; found tells whether it exists (else the last path tried).
  std::string FindFile(std::string_view name_part, bool* found) const;

  // Loads the framework's image tables (without the cache).
  void LoadFrameworkImages();
  const FrameworkImages& images() const { return images_; }

 private:
  std::unique_ptr<Bitmap> Make(std::string_view name, bool optional);

  std::string name_, folder_, default_folder_;
  ImageCache cache_;
  // Bitmaps the full cache refused, kept alive like cached ones until ClearCache.
  std::vector<std::unique_ptr<Bitmap>> refused_;
  FrameworkImages images_;
};

}  // namespace ui
