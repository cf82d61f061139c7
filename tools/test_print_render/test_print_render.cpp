// Renders an internal test print for a head kind and settings, as the job engine would receive
// it, into one PNG per job (each channel in its ink colour, drop levels as shades over white),
// and prints each job's figures.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/image_codec.h"
#include "print/test_pattern_reference.h"
#include "print/test_patterns.h"

namespace {

// The ink colours of the colour indexes 0 to 24 (red, green, blue).
constexpr unsigned kInkColours[25] = {
    0x000000, 0x404040, 0xA0A0A0, 0xFF0000, 0xFF8000, 0xFFC000, 0xF5E31D, 0x04E904, 0x00E6E6,
    0x0000FF, 0xAB29F6, 0xD718D7, 0xFFFFFF, 0xFFF080, 0xC0C0C0, 0xFF8080, 0xFFC0A0, 0xFFFFA0,
    0xA0FFA0, 0xA0DFFF, 0xA0A0FF, 0xA0A0FF, 0xFFA0FF, 0xFF00FF, 0xFFFF00};
// The ink set the tool prints with: black, cyan, magenta, yellow, then light and spot colours.
constexpr int kChannelColour[8] = {1, 8, 11, 6, 19, 22, 4, 7};

void Usage() {
  std::fprintf(stderr,
               "usage: test_print_render <pattern id> [options]\n"
               "  --nozzles 2558|1328|664   head kind (default 2558; 1328 has 2 channels a head,\n"
               "                            664 has 4)\n"
               "  --usable U                usable nozzles a head (default all)\n"
               "  --banks B                 head rows in use, 1 to 3 (default 1)\n"
               "  --colours C               colours (default 4)\n"
               "  --heads H                 heads a colour row, 1 or 2 (K = C x H, default 1)\n"
               "  --hpc N                   heads per colour (default 1)\n"
               "  --select 1,2,...          selected channels (default all)\n"
               "  --black N                 channel of the colour Black (default 1; 0 none)\n"
               "  --width-mm W --length-mm L --dot D --direction 0|1|2 --reverse\n"
               "  --feed-step-mm S --voltage-colour N --model M --uv\n"
               "  --scale N                 keep every N-th pixel and line (default 1)\n"
               "  --max-lines N             lines drawn per job at most (default 20000)\n"
               "  --out FOLDER              where the PNG files go (default .)\n"
               "The heads connection test is id 0.\n");
}

}  // namespace

// Returns 2 for a bad command line and 1 when a picture cannot be written. An id without a pattern
// is only reported and returns 0. The options fill the run's geometry and settings, the pattern
// then puts its jobs into the recording engine, and the loop at the end turns each job into
// figures and a picture.
int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  // Text that is not a number reads as 0, which selects the heads connection test.
  const int id = std::atoi(argv[1]);
  print::reference::RecordingEngine engine;
  print::reference::PatternHost host;
  host.at_capping = 1;
  host.parms["Motion.Belt.EncoderResolution"] = 1200;
  print::PatternRun run;
  run.id = id;
  run.engine = &engine;
  run.host = &host;
  run.date_stamp = "14/12/2026 12:00:00";
  run.short_date_stamp = "14/12/26 12:00:00";
  run.settings.selected.fill(true);
  int heads = 1, black = 1, scale = 1, max_lines = 20000;
  bool usable_set = false;
  std::string out = ".";
  print::TestGeometry& g = run.geometry;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    // Takes the option's value by moving i on, so a branch may call it only once. The value is
    // read as a fraction and the int casts cut it off: 2.9 becomes 2.
    auto next = [&] { return has ? std::atof(argv[++i]) : 0.0; };
    if (a == "--nozzles" && has) {
      g.nozzles = static_cast<int>(next());
      // The head kind also fixes how the nozzles are shared: 1328 gives 2 channels at 300, 664
      // gives 4 at 150, and every other number gives 1 at 600, so channels times y is 600 in each
      // case.
      g.channels_per_head = g.nozzles == 1328 ? 2 : g.nozzles == 664 ? 4 : 1;
      g.y = g.nozzles == 1328 ? 300 : g.nozzles == 664 ? 150 : 600;
    } else if (a == "--usable" && has) {
      g.usable = static_cast<int>(next());
      usable_set = true;
    } else if (a == "--banks" && has) {
      g.banks = static_cast<int>(next());
    } else if (a == "--colours" && has) {
      g.colours = static_cast<int>(next());
    } else if (a == "--heads" && has) {
      heads = static_cast<int>(next());
    } else if (a == "--hpc" && has) {
      g.heads_per_colour = static_cast<int>(next());
    } else if (a == "--select" && has) {
      // The list replaces the default of all channels as well as an earlier --select. With "1,3"
      // the entries 0 and 2 are set; numbers outside 1 to 8 are passed over.
      run.settings.selected.fill(false);
      const std::string list = argv[++i];
      for (std::size_t p = 0; p < list.size();) {
        const int ch = std::atoi(list.c_str() + p);
        if (ch >= 1 && ch <= 8) run.settings.selected[static_cast<std::size_t>(ch - 1)] = true;
        p = list.find(',', p);
        if (p == std::string::npos) break;
        ++p;
      }
    } else if (a == "--black" && has) {
      black = static_cast<int>(next());
    } else if (a == "--width-mm" && has) {
      run.settings.test_width_mm = static_cast<int>(next());
    } else if (a == "--length-mm" && has) {
      run.settings.test_length_mm = static_cast<std::int64_t>(next());
    } else if (a == "--dot" && has) {
      run.settings.dot_size = static_cast<int>(next());
    } else if (a == "--direction" && has) {
      run.settings.direction = static_cast<int>(next());
    } else if (a == "--reverse") {
      run.settings.forward_reverse = 1;
    } else if (a == "--feed-step-mm" && has) {
      run.settings.feed_step_mm = next();
    } else if (a == "--voltage-colour" && has) {
      // Counted from 1 on the command line and from 0 in the settings, so 1 becomes 0.
      run.settings.voltage_test_colour = static_cast<int>(next()) - 1;
    } else if (a == "--model" && has) {
      host.model = static_cast<int>(next());
    } else if (a == "--uv") {
      host.uv = true;
    } else if (a == "--scale" && has) {
      scale = std::max(1, static_cast<int>(next()));
    } else if (a == "--max-lines" && has) {
      max_lines = static_cast<int>(next());
    } else if (a == "--out" && has) {
      out = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }
  // Done after the loop so that the default follows the head kind wherever --nozzles stands among
  // the options.
  if (!usable_set) g.usable = g.nozzles;
  // The channel arrays have eight entries, so the product is held to that: 4 colours with 2 heads
  // give 8, and 5 with 2 give 8 as well.
  g.channels = std::clamp(g.colours * heads, 1, 8);
  std::array<print::TestChannel, 8> channels{};
  for (int c = 0; c < 8; ++c) channels[static_cast<std::size_t>(c)] = {kChannelColour[c], true};
  if (black >= 1 && black <= 8) {
    // The two channels trade colours, so no ink is lost or doubled: with --black 4 channel 4
    // prints colour 1 and channel 1 takes colour 6. With --black 1 the swap changes nothing.
    std::swap(channels[0], channels[static_cast<std::size_t>(black - 1)]);
  } else {
    // Without a black channel, channel 1 prints red in place of colour 1.
    channels[0].colour_index = 3;
  }
  // Has to follow the swap, because the choice is made from the channels as they will print.
  run.reference_channel = print::ChooseReferenceChannel(channels, g.channels);
  (void)print::reference::AddSkinFonts();
  engine.modes.resize(1);
  engine.modes[0].label = "D600";
  engine.modes[0].x_resolution = 600;
  engine.modes[0].y_resolution = 600;
  engine.modes[0].passes = 1;
  engine.modes[0].drops_per_dot = 3;
  if (id == 0) {
    print::HeadsConnectionTest(run);
  } else if (print::HasPattern(id)) {
    print::RunPattern(run);
  } else {
    std::printf("pattern %d: no pattern (the thread starts and ends at once)\n", id);
    return 0;
  }
  int n = 0;
  for (const auto& job : engine.jobs) {
    ++n;
    // A direct job states its own depth; otherwise flag 0x800 means 2 bits a pixel and its absence
    // 4. The highest drop level is then 3 or 15.
    const int bits = job.direct ? job.direct->bits_per_pixel : (job.flags & 0x800) ? 2 : 4;
    const int top = (1 << bits) - 1;
    std::printf("job %d: \"%s\" %d x %d pixels, %d x %d dpi, direction %d, passes %d, flags 0x%X,"
                " %d bits a pixel\n",
                n, job.name.c_str(), job.width, job.height, job.x_resolution, job.y_resolution,
                job.direction, job.passes, job.flags, bits);
    if (job.first_feed) std::printf("  first feed %g lines\n", *job.first_feed);
    for (const auto& [k, v] : job.pass_feeds) std::printf("  pass feed %d: %g lines\n", k, v);
    for (const auto& [k, v] : job.pass_feed_counts) std::printf("  pass feed %d: %d counts\n", k, v);
    if (job.park_at_end) std::printf("  park-at-end word %d\n", *job.park_at_end);
    // The ninth counter gathers channel numbers above 7, which the listing below leaves out.
    std::array<long, 9> fed{};
    for (const auto& line : job.lines)
      for (const auto& [ch, bytes] : line) ++fed[static_cast<std::size_t>(std::clamp(ch, 0, 8))];
    std::printf("  %zu lines fed", job.lines.size());
    for (int c = 0; c < 8; ++c)
      if (fed[static_cast<std::size_t>(c)]) std::printf(", channel %d: %ld", c + 1, fed[static_cast<std::size_t>(c)]);
    std::printf("\n");
    // Limits the picture only; the figures printed above count every line of the job.
    const int lines = std::min<int>(static_cast<int>(job.lines.size()), max_lines);
    // Rounded up so that a last, partly filled step still gets a pixel: 1001 pixels at scale 4
    // give 251. The highest line read, (h - 1) * scale, stays below the line count for the same
    // reason.
    const int w = (job.width + scale - 1) / scale;
    const int h = (lines + scale - 1) / scale;
    // A job without width or lines gets no picture but keeps its number, so file numbers match the
    // job numbers printed.
    if (w <= 0 || h <= 0) continue;
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4, 255);
    for (int y = 0; y < h; ++y) {
      for (const auto& [ch, bytes] : job.lines[static_cast<std::size_t>(y) * scale]) {
        const unsigned rgb = kInkColours[channels[static_cast<std::size_t>(ch & 7)].colour_index];
        for (int x = 0; x < w; ++x) {
          const int px = x * scale;
          // The first pixel sits in the highest bits. Pixel 5 at 2 bits is in byte 1, shifted by
          // 4; at 4 bits it is in byte 2, in the low half.
          const std::size_t byte = static_cast<std::size_t>(px * bits / 8);
          // A line may hold fewer bytes than the width needs; the rest of the row stays as it is.
          if (byte >= bytes.size()) break;
          const int shift = bits == 2 ? 6 - 2 * (px % 4) : (px % 2 ? 0 : 4);
          const int level = (bytes[byte] >> shift) & top;
          if (level == 0) continue;
          std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
          // The ink over what is there, as deep as its level.
          const double cover = static_cast<double>(level) / top;
          // Blue first, to match the byte order of the picture buffer.
          const int ink[3] = {static_cast<int>(rgb & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                              static_cast<int>(rgb >> 16)};
          // Inks multiply, so overlapping channels darken each other whichever comes first. On
          // white, level 2 of 3 of an ink component 0 leaves about 85 of 255. The fourth byte is
          // not touched and stays opaque.
          for (int k = 0; k < 3; ++k)
            p[k] = static_cast<std::uint8_t>(p[k] * (1 - cover) + p[k] * ink[k] / 255.0 * cover);
        }
      }
    }
    const std::string file = out + "/" + std::to_string(id) + "-" + std::to_string(n) + ".png";
    // The first failure ends the run: pictures already written stay, and later jobs are neither
    // listed nor drawn.
    if (!platform::WritePng(file, w, h, bgra.data())) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
    std::printf("  picture %s (%d x %d)\n", file.c_str(), w, h);
  }
  return 0;
}
