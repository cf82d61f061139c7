/*
 * Packs the look and behaviour of a control into one 32-bit word: small numeric fields for colour,
 * font, alignment, kind and level, and single-bit flags for the rest. A field has to be masked
 * before it is compared, as its values share bits.
 */
#pragma once
// Style bits of controls and widgets (the names the layout files and page code
// use).

#include <cstdint>

// Fonts count in steps of 8, so (style & UI_FONT_MASK) >> 3 is an index from 0 to 7; 0x18 gives 3.
inline constexpr std::uint32_t UI_FONT_DEFAULT = 0x0;
inline constexpr std::uint32_t UI_FONT_TINY = 0x8;
inline constexpr std::uint32_t UI_FONT_SMALL = 0x10;
inline constexpr std::uint32_t UI_FONT_MEDIUM = 0x18;
inline constexpr std::uint32_t UI_FONT_BIG = 0x20;
inline constexpr std::uint32_t UI_FONT_HUGE = 0x28;
inline constexpr std::uint32_t UI_FONT_BOOT = 0x30;
inline constexpr std::uint32_t UI_FONT_NONE = 0x38;
inline constexpr std::uint32_t UI_FONT_MASK = 0x38;
// Alignments count in steps of 0x40 and use 0 to 10 of the 16 possible values. UI_LEFT equals
// UI_BOTTOMCENTER | UI_BOTTOMRIGHT, so testing a single bit would mislead.
inline constexpr std::uint32_t UI_BOTTOMLEFT = 0x0;
inline constexpr std::uint32_t UI_BOTTOMCENTER = 0x40;
inline constexpr std::uint32_t UI_BOTTOMRIGHT = 0x80;
inline constexpr std::uint32_t UI_LEFT = 0xC0;
inline constexpr std::uint32_t UI_CENTER = 0x100;
inline constexpr std::uint32_t UI_RIGHT = 0x140;
inline constexpr std::uint32_t UI_TOPLEFT = 0x180;
inline constexpr std::uint32_t UI_TOPCENTER = 0x1C0;
inline constexpr std::uint32_t UI_TOPRIGHT = 0x200;
inline constexpr std::uint32_t UI_LEFT_ELLIPSIS = 0x240;
inline constexpr std::uint32_t UI_LEFT_FIT = 0x280;
inline constexpr std::uint32_t UI_ALIGN_MASK = 0x3C0;
// The flags from here to UI_LED_ROUND, with the font and alignment fields, make up
// UI_OVERRIDE_MASK exactly.
inline constexpr std::uint32_t UI_ALTERNATE_SKIN = 0x8000;
inline constexpr std::uint32_t UI_SMALL = 0x2000;
inline constexpr std::uint32_t UI_SHADOW = 0x20000;
inline constexpr std::uint32_t UI_FILLED = 0x10000;
inline constexpr std::uint32_t UI_BLINK = 0x20000000;
inline constexpr std::uint32_t UI_ICON_LEFT = 0x1000000;
inline constexpr std::uint32_t UI_ICON_RIGHT = 0x2000000;
inline constexpr std::uint32_t UI_LED_ROUND = 0x10000000;
// The bits a layout file may override.
inline constexpr std::uint32_t UI_OVERRIDE_MASK = 0x3303A3F8;

// Kinds (bits 10-12) and behaviour bits.
inline constexpr std::uint32_t UI_KIND_MASK = 0x1C00;
inline constexpr std::uint32_t UI_PLAIN = 0x0;
inline constexpr std::uint32_t UI_BUTTON = 0x400;
inline constexpr std::uint32_t UI_INPUT = 0x800;
inline constexpr std::uint32_t UI_SCROLLBAR = 0xC00;
inline constexpr std::uint32_t UI_LED = 0x1000;
inline constexpr std::uint32_t UI_GROUP = 0x1400;
inline constexpr std::uint32_t UI_COLOUR_MASK = 0x7;
inline constexpr std::uint32_t UI_THREE_STATE = 0x4000;
inline constexpr std::uint32_t UI_LINKED = 0x40000;
inline constexpr std::uint32_t UI_KEEP_IMAGE = 0x80000;
inline constexpr std::uint32_t UI_MOMENTARY = 0x100000;
// The level is (style & UI_LEVEL_MASK) >> 21, from 0 to 7; 0x600000 gives 3.
inline constexpr std::uint32_t UI_LEVEL_SHIFT = 21;
inline constexpr std::uint32_t UI_LEVEL_MASK = 0xE00000;
inline constexpr std::uint32_t UI_LONG_ON = 0x4000000;
inline constexpr std::uint32_t UI_LONG_OFF = 0x8000000;
inline constexpr std::uint32_t UI_VERTICAL_BARS = 0x40000000;
