// Draws the images of the Default skin as PNG files in the given folder: the framework's own
// (frames, buttons, fields, bevels, LEDs, scroll bars, message-box grounds and the background,
// in QEL/) and the printer's (printer_images.cpp).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "canvas.h"
#include "platform/files.h"
#include "platform/image_codec.h"
#include "printer_images.h"

namespace {

using skin_painter::Canvas;
using skin_painter::Hex;
using skin_painter::Mix;
using skin_painter::Rgba;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: skin_painter <folder for Skins/Default>\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string qel = root + "/QEL";
  platform::CreateDirectories(qel);
  int failures = 0;
  const auto save = [&](const Canvas& c, const std::string& name) {
    if (!c.Save(qel + "/" + name + ".png")) ++failures;
  };

  // The background: a calm dark gradient with a faint diagonal texture.
  {
    Canvas c(800, 600);
    for (int y = 0; y < 600; ++y) {
      for (int x = 0; x < 800; ++x) {
        Rgba base = Mix(Hex(0x2B3A4A), Hex(0x121A24), y / 599.0);
        const double stripe = ((x + y) % 8 == 0) ? 0.03 : 0;
        base.r += stripe, base.g += stripe, base.b += stripe;
        c.Over(x, y, base, 1);
      }
    }
    save(c, "BackGround");
  }
  // Frames and grounds (nine-sliced at draw time: 10-pixel corners).
  const auto frame = [&](const std::string& name, Rgba top, Rgba bottom, Rgba border) {
    Canvas c(40, 40);
    c.Rounded(0.5, 8, top, bottom);
    c.Border(0.5, 8, 1.5, border);
    save(c, name);
  };
  // The option list: a veil laid over the whole screen, and light panels for the title, the list
  // and its cells, so that the black option texts read on them.
  {
    Canvas c(40, 40);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) c.Over(x, y, Hex(0x0B1118, 0.45), 1);
    save(c, "Popup_ground");
  }
  frame("Popup_frame", Hex(0xF7F9FB), Hex(0xE1E6EC), Hex(0x5A6B7D));
  {
    Canvas c(40, 4);
    for (int x = 2; x < 38; ++x) c.Over(x, 1, Hex(0x9AA7B5), 1), c.Over(x, 2, Hex(0xFFFFFF), 0.8);
    save(c, "Popup_separator");
  }
  // Message boxes: the ground tints the screen; the frame is the box at its own size (760 by
  // 350), a light panel whose right part holds the black message and footnote, with the kind's
  // sign on the left.
  const auto message_frame = [&](const std::string& name, Rgba colour,
                                 const std::function<void(Canvas&)>& sign) {
    Canvas c(760, 350);
    c.Rounded(0.5, 14, Hex(0xFFFFFF), Hex(0xEEF1F4));
    c.Border(0.5, 14, 3, colour);
    c.Disc(150, 175, 72, colour);
    sign(c);
    save(c, name);
  };
  const Rgba white = Hex(0xFFFFFF);
  const auto bar = [&](Canvas& c, double x0, double y0, double x1, double y1) {
    c.Polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, white);
  };
  frame("Error_ground", Hex(0xFBE9E7), Hex(0xF2C4BE), Hex(0xB3261E));
  message_frame("Error_frame", Hex(0xB3261E), [&](Canvas& c) {  // "!"
    c.Polygon({{141, 125}, {159, 125}, {155, 196}, {145, 196}}, white);
    c.Disc(150, 220, 10, white);
  });
  frame("Info_ground", Hex(0xE8F1FB), Hex(0xC7DDF3), Hex(0x1E5AA8));
  message_frame("Info_frame", Hex(0x1E5AA8), [&](Canvas& c) {  // "i"
    c.Disc(150, 132, 10, white);
    bar(c, 141, 155, 159, 228);
  });
  frame("Confirm_ground", Hex(0xFFF6E0), Hex(0xF6E1A8), Hex(0xA87A12));
  message_frame("Confirm_frame", Hex(0xA87A12), [&](Canvas& c) {  // "?"
    for (int y = 100; y < 200; ++y) {
      for (int x = 100; x < 200; ++x) {
        const double d = std::hypot(x + 0.5 - 150, y + 0.5 - 150);
        const double ring =
            std::clamp(30 - d + 0.5, 0.0, 1.0) - std::clamp(18 - d + 0.5, 0.0, 1.0);
        const bool lower_left = x + 0.5 < 150 && y + 0.5 > 150;
        if (!lower_left) c.Over(x, y, white, ring);
      }
    }
    bar(c, 144, 174, 156, 198);
    c.Disc(150, 220, 10, white);
  });

  // Buttons: variant 1 light, variant 2 dark; states disabled, enabled, pressed, hilight.
  const struct {
    const char* state;
    double light;
    double pressed;
  } states[] = {
      {"disabled", 0.55, 0}, {"enabled", 1, 0}, {"pressed", 0.8, 1}, {"hilight", 1.15, 0}};
  for (int v = 1; v <= 2; ++v) {
    for (const auto& s : states) {
      Canvas c(40, 40);
      const Rgba top = v == 1 ? Hex(0xE9EEF3) : Hex(0x4A6785);
      const Rgba bottom = v == 1 ? Hex(0xB9C5D1) : Hex(0x273A4F);
      const auto shade = [&](Rgba x) {
        return Rgba{std::min(1.0, x.r * s.light), std::min(1.0, x.g * s.light),
                    std::min(1.0, x.b * s.light), s.light < 0.6 ? 0.7 : 1.0};
      };
      c.Rounded(0.5, 7, shade(s.pressed ? bottom : top), shade(s.pressed ? top : bottom));
      c.Border(0.5, 7, 1.2, std::string(s.state) == "hilight" ? Hex(0xF2B400) : Hex(0x1B2733, 0.8));
      save(c, "Button" + std::to_string(v) + "_" + s.state);
    }
    for (const char* s : {"disabled", "enabled"}) {
      Canvas c(40, 40);
      const bool on = std::string(s) == "enabled";
      c.Rounded(0.5, 4, on ? Hex(0xFFFFFF) : Hex(0xD8DDE2), on ? Hex(0xF1F4F7) : Hex(0xC9CFD6));
      c.Border(0.5, 4, 1.2, v == 1 ? Hex(0x6D7C8C) : Hex(0x2E4A66));
      save(c, "InputField" + std::to_string(v) + "_" + s);
    }
    for (const char* s : {"empty", "filled"}) {
      Canvas c(40, 40);
      if (std::string(s) == "filled")
        c.Rounded(0.5, 3, Hex(v == 1 ? 0xDCE3EA : 0x3A4F66), Hex(v == 1 ? 0xCBD4DD : 0x2C3D50));
      c.Border(0.5, 3, 1.0, Hex(v == 1 ? 0x7F8C99 : 0x9DB3C9));
      save(c, "Rect" + std::to_string(v) + "_" + s);
    }
  }
  for (int b = 1; b <= 3; ++b) {
    for (const char* s : {"empty", "filled"}) {
      Canvas c(40, 40);
      // The filled bevel is the keyboard's value field: light under its black text.
      if (std::string(s) == "filled") c.Rounded(1, 6, Hex(0xFCFDFE), Hex(0xE6EAEF));
      c.Border(0.5, 6, b, Hex(0x0D141B, 0.9));
      c.Border(0.5 + b, std::max(6.0 - b, 1.0), 1, Hex(0x8FA4BA, 0.6));
      save(c, "Bevel" + std::to_string(b) + "_" + s);
    }
  }
  // Indicators: light grey with saturation left for the hue tint.
  {
    Canvas c(12, 12);
    c.Disc(6, 6, 5.2, Hex(0xE0A0A0));
    c.Disc(4.6, 4.4, 1.8, Hex(0xFFFFFF, 0.7));
    save(c, "Button_led");
    Canvas v(6, 18);
    v.Rounded(0.5, 2.5, Hex(0xF0B0B0), Hex(0xC08080));
    save(v, "Button_vled");
    Canvas led(34, 34);
    led.Disc(17, 17, 16, Hex(0x601010));
    led.Disc(17, 17, 14, Hex(0xE03030));
    led.Disc(12.5, 11.5, 5, Hex(0xFFD0D0, 0.8));
    save(led, "Led_Round");
  }
  // Corner icons.
  {
    Canvas lock(16, 16);
    for (int y = 0; y < 8; ++y) {  // the shackle: the upper half of a ring
      for (int x = 0; x < 16; ++x) {
        const double d = std::hypot(x + 0.5 - 8, y + 0.5 - 7);
        lock.Over(x, y, Hex(0x394B5E),
                  std::clamp(4.5 - d + 0.5, 0.0, 1.0) - std::clamp(2.6 - d + 0.5, 0.0, 1.0));
      }
    }
    for (int y = 7; y < 15; ++y) {
      for (int x = 3; x < 13; ++x) lock.Over(x, y, Hex(0x394B5E), 1);
    }
    save(lock, "Button_lock");
    Canvas menu(16, 16);
    for (int row : {3, 7, 11}) {
      for (int x = 2; x < 14; ++x)
        menu.Over(x, row, Hex(0x394B5E), 1), menu.Over(x, row + 1, Hex(0x394B5E), 1);
    }
    save(menu, "Button_menu");
    Canvas clock(16, 16);
    clock.Disc(8, 8, 7, Hex(0x394B5E));
    clock.Disc(8, 8, 5.6, Hex(0xFFFFFF));
    for (int y = 4; y <= 8; ++y) clock.Over(8, y, Hex(0x394B5E), 1);
    for (int x = 8; x <= 11; ++x) clock.Over(x, 8, Hex(0x394B5E), 1);
    save(clock, "Button_clock");
  }
  // Scroll bars.
  {
    Canvas container(20, 40);
    container.Rounded(0.5, 6, Hex(0x1C2733, 0.5), Hex(0x1C2733, 0.5));
    save(container, "Scrollbar_container");
    Canvas handle(20, 40);
    handle.Rounded(2, 5, Hex(0xC9D3DD), Hex(0x8E9DAD));
    save(handle, "Scrollbar_handle");
    Canvas handle_h(40, 20);
    handle_h.Rounded(2, 5, Hex(0xC9D3DD), Hex(0x8E9DAD));
    save(handle_h, "Scrollbar_handle_h");
    const auto arrow = [&](const char* name, std::vector<std::pair<double, double>> pts) {
      Canvas c(20, 20);
      c.Rounded(0.5, 5, Hex(0xDDE4EB), Hex(0xAAB7C4));
      c.Polygon(std::move(pts), Hex(0x2B3A4A));
      save(c, name);
    };
    arrow("Scrollbar_up", {{10, 5}, {15, 13}, {5, 13}});
    arrow("Scrollbar_down", {{5, 7}, {15, 7}, {10, 15}});
    arrow("Scrollbar_left", {{5, 10}, {13, 5}, {13, 15}});
    arrow("Scrollbar_right", {{7, 5}, {15, 10}, {7, 15}});
  }
  // The keyboard and the floating pages: light grounds under black titles and values, and the
  // two image keys and the value field's clear icon.
  {
    Canvas ground(40, 40);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) ground.Over(x, y, Mix(Hex(0xEEF1F4), Hex(0xD5DCE3), y / 39.0), 1);
    save(ground, "Keyboard_ground");
    // Stretched whole over a floating window: an even gradient, no edge to be blown up.
    Canvas floating(40, 40);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) floating.Over(x, y, Mix(Hex(0xF4F6F8), Hex(0xDDE2E8), y / 39.0), 1);
    if (!floating.Save(root + "/Floating_ground.png")) ++failures;
    const Rgba ink = Hex(0x2B3A4A);
    Canvas bks(40, 28);
    bks.Polygon({{2, 14}, {13, 3}, {37, 3}, {37, 25}, {13, 25}}, ink);
    for (int y = 0; y < 28; ++y) {  // a light cross inside the key's arrow
      for (int x = 0; x < 40; ++x) {
        const double px = x + 0.5 - 24, py = y + 0.5 - 14;
        const double d = std::min(std::abs(px - py), std::abs(px + py)) / std::sqrt(2.0);
        if (std::abs(px) < 6.5 && std::abs(py) < 6.5)
          bks.Over(x, y, white, std::clamp(2.2 - d, 0.0, 1.0));
      }
    }
    if (!bks.Save(root + "/Keyboard_bks.png")) ++failures;
    Canvas enter(40, 40);
    enter.Polygon({{30, 6}, {36, 6}, {36, 27}, {14, 27}, {14, 21}, {30, 21}}, ink);
    enter.Polygon({{4, 24}, {16, 13}, {16, 35}}, ink);
    if (!enter.Save(root + "/Keyboard_enter.png")) ++failures;
    Canvas close(40, 40);
    close.Disc(20, 20, 17, Hex(0x8896A6));
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 40; ++x) {
        const double px = x + 0.5 - 20, py = y + 0.5 - 20;
        const double d = std::min(std::abs(px - py), std::abs(px + py)) / std::sqrt(2.0);
        if (std::abs(px) < 8.5 && std::abs(py) < 8.5)
          close.Over(x, y, white, std::clamp(2.0 - d, 0.0, 1.0));
      }
    }
    if (!close.Save(root + "/Icon_CloseWnd.png")) ++failures;
  }
  failures += skin_painter::PaintPrinterImages(root);
  if (failures != 0) std::fprintf(stderr, "skin_painter: %d pictures not written\n", failures);
  return failures == 0 ? 0 : 1;
}
