/*
 * Keeps a job's raster lines in memory between the thread that receives them and the workers that
 * compute swathes. Start sizes the ring and resets its counts. For each line the receiver fills
 * slots from LineSlot and ends the line with CommitLine, which marks the untouched channels blank,
 * counts ink, takes a free line, draws the noise row and only then raises received_. Readers fetch
 * older lines through Line and NoiseRow and give them back through the free-line semaphore, which
 * holds the receiver back when the ring is full. Slots and noise rows share one index, the line
 * number modulo the ring lines.
 */
#include "print/receive_ring.h"

#include <algorithm>
#include <cstring>

#include "frameworklib/log.h"
#include "frameworklib/utils.h"
#include "print/print_path.h"

namespace print {

namespace {

int PrintEngineCategory() {
  static const int category = RegisterLogCategory(GetLog(), "PrintEngine");
  return category;
}

// One family's drop volume per grey level. With 2 bits a pixel a raster word holds eight pixels,
// with 4 bits four; levels a row does not list stay 0.
struct FamilyVolumes {
  char family;
  int bits;
  std::uint16_t volumes[16];
};

constexpr FamilyVolumes kVolumes[] = {
    {'@', 2, {0, 7, 12, 18}},
    {'A', 2, {0, 4, 7, 12}},
    {'B', 2, {0, 7, 12, 18}},
    {'C', 4, {0, 4, 7, 11, 14, 16, 19, 24}},
    {'D', 4, {0, 4, 8, 12, 16, 22, 24, 30, 36}},
    {'E', 4, {0, 4, 8, 12, 15, 19, 21, 26, 31, 36}},
    {'F', 4, {0, 4, 8, 12, 16, 19, 22, 25, 28, 33, 38, 43, 48}},
    {'G', 4, {0, 4, 8, 12, 16, 20, 28, 36, 42, 48, 54}},
    {'H', 4, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 48, 54, 60, 66, 72}},
    {'U', 2, {0, 6, 11, 14}},
    {'V', 4, {0, 6, 11, 17, 22, 28}},
    {'W', 4, {0, 6, 12, 18, 23, 28, 33, 39, 42}},
    {'X', 4, {0, 6, 11, 18, 24, 29, 34, 39, 44, 50, 56}},
};

// Indexed by the drop-size code itself, so entry 0 only fills the gap: codes 1 to 4 give 4, 7, 12
// and 18.
constexpr std::uint16_t kDropCodeVolumes[5] = {0, 4, 7, 12, 18};

}  // namespace

// Sums the pixels of each possible word in advance, so that CommitLine needs one look-up per two
// bytes. For family A the word 0x001B holds the levels 3, 2, 1 and 0 from the low bits up, then
// zeros: 12 + 7 + 4 = 23.
std::vector<std::uint16_t> BuildInkVolumeTable(char family, const std::int32_t (&grey_codes)[4]) {
  std::vector<std::uint16_t> table(65536, 0);
  const FamilyVolumes* f = nullptr;
  for (const FamilyVolumes& v : kVolumes)
    if (v.family == family) f = &v;
  // An unknown family still gets all 65,536 entries, so indexing with any word stays in range.
  if (f == nullptr) return table;
  std::uint16_t volumes[16];
  std::copy(std::begin(f->volumes), std::end(f->volumes), volumes);
  if (family == 'B')
    for (int level = 1; level <= 3; ++level) {
      const int code = grey_codes[level];
      // A code outside 1 to 4 counts as no ink, which also keeps the index inside
      // kDropCodeVolumes.
      volumes[level] = code >= 1 && code <= 4 ? kDropCodeVolumes[code] : 0;
    }
  const int pixels = 16 / f->bits;
  const unsigned mask = (1u << f->bits) - 1;
  for (unsigned w = 0; w < 65536; ++w) {
    unsigned sum = 0;
    for (int j = 0; j < pixels; ++j) sum += volumes[(w >> (f->bits * j)) & mask];
    table[w] = static_cast<std::uint16_t>(sum);
  }
  return table;
}

void ReceiveRing::Start(const Layout& layout) {
  layout_ = layout;
  layout_.channels = std::clamp(layout.channels, 0, kRingChannels);
  layout_.ring_lines = std::max(layout_.ring_lines, 0);
  layout_.line_size = std::max(layout_.line_size, 0);
  const std::size_t bytes = static_cast<std::size_t>(layout_.channels) *
                            static_cast<std::size_t>(layout_.ring_lines) *
                            static_cast<std::size_t>(layout_.line_size);
  // The last job's ring is kept while it is big enough: its pages are mapped already, and a fresh
  // ring of hundreds of megabytes costs more in first touches than the job's start otherwise.
  reused_ = bytes > 0 && bytes <= slots_.size();
  if (!reused_ && !slots_.Allocate(bytes)) {
    LogPrint(GetLog(), PrintEngineCategory(), "Receive ring of %zu bytes not available", bytes);
    // This must come before the semaphore and the noise size are worked out from ring_lines, so
    // that both follow the missing ring.
    layout_.ring_lines = 0;  // every line goes to the scratch slot and none is committed
  }
  free_lines_ = std::make_unique<platform::Semaphore>(std::max(0, layout_.ring_lines - 5), 1 << 30);
  data_ = std::make_unique<platform::Semaphore>(0, 1 << 30);
  for (auto& ink : ink_) ink.store(0);
  const std::size_t noise_bytes = layout_.noise_mode
                                      ? static_cast<std::size_t>(layout_.ring_lines) *
                                            static_cast<std::size_t>(layout_.noise_row_size)
                                      : 0;
  // Every row is drawn whole before it is read: a kept one needs no clearing.
  if (noise_bytes == 0 || noise_bytes > noise_.size()) noise_.Allocate(noise_bytes);
  held_bytes_.store(slots_.size() + noise_.size());
  data_height_.store(layout_.data_height);
  received_.store(0);
  released_.store(0);
  logged_full_ = false;
  logged_beyond_ = false;
  std::fill(std::begin(handed_out_), std::end(handed_out_), false);
  blank_ = std::vector<std::atomic<std::uint8_t>>(static_cast<std::size_t>(layout_.channels) *
                                                  static_cast<std::size_t>(layout_.ring_lines));
  // Until a line is committed into it a slot reads as blank, so a kept ring never shows the last
  // job's data.
  for (auto& b : blank_) b.store(1, std::memory_order_relaxed);
  blank_line_.assign(static_cast<std::size_t>(layout_.line_size), 0);
  ring_lines_.store(layout_.ring_lines);
}

void ReceiveRing::SetDataHeight(std::uint32_t lines) {
  // Stored before received_ is read. A height of 0 means no limit and wakes nobody.
  data_height_.store(lines);
  // A height cut to the lines already there ends the data at once.
  if (lines > 0 && received_.load() >= lines) data_->Release(1);
}

// Line reads blank_ and blank_line_ without a lock, so the compute workers must be done with the
// ring before this runs.
void ReceiveRing::Stop() {
  ring_lines_.store(0);
  layout_ = Layout{};  // LineSlot gives the scratch slot and CommitLine commits
                       // nothing
  blank_.clear();
  blank_line_.clear();
}

void ReceiveRing::Release() {
  Stop();
  slots_.Release();
  noise_.Release();
  held_bytes_.store(0);
}

const std::uint8_t* ReceiveRing::Line(int channel, std::int64_t line) const {
  if (channel < 0 || channel >= layout_.channels || layout_.ring_lines <= 0) return nullptr;
  // The second modulo brings negative lines into range: in a ring of 1000, line -3 is slot 997.
  const std::int64_t n = ((line % layout_.ring_lines) + layout_.ring_lines) % layout_.ring_lines;
  const std::size_t index =
      static_cast<std::size_t>(channel) * static_cast<std::size_t>(layout_.ring_lines) +
      static_cast<std::size_t>(n);
  // The mark was stored before received_ moved, so a relaxed load is enough for a caller that
  // learned of the line from received_ or the data semaphore.
  if (blank_[index].load(std::memory_order_relaxed) != 0) return blank_line_.data();
  return slots_.data() + index * static_cast<std::size_t>(layout_.line_size);
}

const std::uint8_t* ReceiveRing::NoiseRow(std::int64_t line) const {
  if (noise_.empty() || layout_.ring_lines <= 0) return nullptr;
  const std::int64_t n = ((line % layout_.ring_lines) + layout_.ring_lines) % layout_.ring_lines;
  return noise_.data() + n * layout_.noise_row_size;
}

std::span<std::uint8_t> ReceiveRing::LineSlot(int channel, std::size_t overwritten) {
  if (channel < 0 || channel >= layout_.channels || layout_.ring_lines <= 0) return scratch_;
  const std::uint32_t received = received_.load();
  const std::size_t size = static_cast<std::size_t>(layout_.line_size);
  std::uint8_t* slot = Slot(channel, received % static_cast<std::uint32_t>(layout_.ring_lines));
  // Only the first call for a channel in a line clears; later calls return the same slot with what
  // was already written. With 400-byte slots and 100 bytes announced as overwritten, bytes 100 to
  // 399 are cleared.
  if (!handed_out_[channel]) {
    handed_out_[channel] = true;
    const std::size_t kept = std::min(overwritten, size);
    if (reused_ || received >= static_cast<std::uint32_t>(layout_.ring_lines))
      std::memset(slot + kept, 0, size - kept);
  }
  return {slot, size};
}

bool ReceiveRing::CommitLine() {
  if (layout_.ring_lines <= 0) return false;
  const std::uint32_t line = received_.load();
  const std::uint32_t data_height = data_height_.load();
  if (data_height > 0 && line >= data_height) {
    if (!logged_beyond_) {
      LogPrint(GetLog(), PrintEngineCategory(), "Lines beyond the data height %u dropped",
               data_height);
      logged_beyond_ = true;
    }
    return false;
  }
  const std::size_t index = line % static_cast<std::uint32_t>(layout_.ring_lines);
  const std::size_t size = static_cast<std::size_t>(layout_.line_size);
  for (int c = 0; c < layout_.channels; ++c)
    blank_[static_cast<std::size_t>(c) * static_cast<std::size_t>(layout_.ring_lines) + index]
        .store(handed_out_[c] ? 0 : 1, std::memory_order_relaxed);
  // Words are read low byte first, as the table expects, and an odd last byte is not counted. A
  // blank channel adds nothing, since level 0 has volume 0 in each family.
  if (!ink_table_.empty()) {
    for (int c = 0; c < std::min(ink_colors_, layout_.channels); ++c) {
      const std::span<const std::uint8_t> slot(handed_out_[c] ? Slot(c, index) : blank_line_.data(),
                                               size);
      std::int64_t sum = 0;
      for (std::size_t i = 0; i + 1 < slot.size(); i += 2)
        sum += ink_table_[static_cast<std::size_t>(slot[i] | (slot[i + 1] << 8))];
      ink_[c].fetch_add(sum);
    }
  }
  bool waited = false;
  for (;;) {
    // Tested before every wait, so a receiver stuck on a full ring notices an abort after at most
    // one 500-ms step.
    if (JobState.load() == kJobAborting) return false;
    if (free_lines_->Wait(500)) break;
    if (!waited) LogPrint(GetLog(), PrintEngineCategory(), "receiving buffer full");
    waited = true;
  }
  if (!noise_.empty()) {
    static RandomGenerator random;  // one for every commit of the process
    std::uint8_t* row = noise_.data() + static_cast<std::size_t>(
                                            line % static_cast<std::uint32_t>(layout_.ring_lines)) *
                                            static_cast<std::size_t>(layout_.noise_row_size);
    if (layout_.noise_row_size % 2 != 0) row[layout_.noise_row_size - 1] = 0;  // no word drawn
    for (int k = 0; k + 1 < layout_.noise_row_size; k += 2) {
      std::uint16_t w = static_cast<std::uint16_t>(random.Next());
      // The random word is itself the index, and 16 bits cannot leave the 65,536-word table.
      // Without a table the plain random word is used.
      if (layout_.noise_mode == 3 && layout_.three_phase_noise != nullptr)
        w = static_cast<std::uint16_t>(layout_.three_phase_noise[w]);
      row[k] = static_cast<std::uint8_t>(w);
      row[k + 1] = static_cast<std::uint8_t>(w >> 8);
    }
  }
  received_.store(line + 1);
  std::fill(std::begin(handed_out_), std::end(handed_out_), false);
  // The data's last line wakes the print processor too: no further period would come for the
  // job's last swathes, which waited for the processor's next poll instead.
  if ((layout_.lines_per_release > 0 &&
       (line + 1) % static_cast<std::uint32_t>(layout_.lines_per_release) == 0) ||
      line + 1 == data_height)
    data_->Release(1);
  return true;
}

// Leaves 256 lines out of the capacity, so smaller rings report 0. With 1256 lines and 500 held
// the result is 50; the value is not capped and passes 100 when more than 1000 are held.
unsigned ReceiveRing::Fill() const {
  const int lines = ring_lines_.load();
  if (lines <= 256 || JobState.load() == kJobIdle) return 0;
  const std::uint32_t held = received_.load() - released_.load();
  return static_cast<unsigned>(held * 100u / static_cast<unsigned>(lines - 256));
}

ReceiveRing& TheReceiveRing() {
  static auto* ring = new ReceiveRing;  // the DataPort thread may still hold it at exit
  return *ring;
}

unsigned GetReceiveBufferFill() { return TheReceiveRing().Fill(); }

}  // namespace print
