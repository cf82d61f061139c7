#pragma once
// The receive ring: per colour channel a ring of raster-line slots that
// DataPort (or a test print) fills line by line while the print processor reads
// older lines as swathe blocks. Line n of the job is stored in slot n modulo
// the ring's line count. A line is only overwritten after the print processor
// gave it back through the free-line semaphore.
//
// Threads: LineSlot and CommitLine on the one receiving thread; FreeLines and
// the data semaphore on the print processor's thread; Fill from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/large_buffer.h"
#include "platform/sync.h"

namespace print {

inline constexpr int kScratchSlotBytes = 131072;
inline constexpr int kRingChannels = 8;

// The ink volume in picolitres of every 16-bit raster word for a print-mode
// family (the first character of the mode's label); family B takes its levels 1
// to 3 from the job's drop-size codes 1 to 4. Families without volumes (the
// test modes) give a zero table.
std::vector<std::uint16_t> BuildInkVolumeTable(char family, const std::int32_t (&grey_codes)[4]);

class ReceiveRing {
 public:
  struct Layout {
    int channels = 0;               // at most 8
    int ring_lines = 0;             // slots per channel
    int line_size = 0;              // bytes of one slot
    int lines_per_release = 1;      // data-semaphore release period
    std::uint32_t data_height = 0;  // lines the job's swathes cover; later lines are dropped
    int noise_mode = 0;             // 0, or the phases 2, 3 or 4 of the job's noise
    int noise_row_size = 0;         // bytes of one line's noise row
    const std::int16_t* three_phase_noise = nullptr;  // 65,536 words for noise mode 3
  };

  // Takes the last job's ring when it is big enough, or allocates it zeroed (fresh memory in huge
  // pages where the system has them: a ring of hundreds of megabytes in small pages costs more in
  // page faults than a job takes to arrive); ring_lines - 5 lines start free.
  void Start(const Layout& layout);
  // Ends the job's ring; its memory is kept for the next job.
  void Stop();
  // Stop, and the memory given back (the print modes changed).
  void Release();

  // The channel's slot of the current line, or the scratch slot for a channel
  // beyond the ring's. It reads zero but for what was written into it during
  // the line; a caller about to fill its first `overwritten` bytes saves their
  // clearing.
  std::span<std::uint8_t> LineSlot(int channel, std::size_t overwritten = 0);

  // Ends the current line: clears the slots no data came for, counts its ink
  // (with a table), waits for a free line (500-ms steps, giving up when the job
  // aborts), draws the noise row through noise, then moves on. Lines at or beyond the data
  // height are dropped: no swathe reads them and no line would ever be freed
  // for them. False when nothing was committed.
  bool CommitLine();

  // Per channel ink counted so far, in picolitres.
  std::int64_t InkPicolitres(int channel) const { return ink_[channel].load(); }
  void SetInkTable(std::vector<std::uint16_t> table) { ink_table_ = std::move(table); }
  void SetInkColors(int colors) { ink_colors_ = colors; }

  // The print processor gives lines back and waits for data.
  void FreeLines(int lines) { free_lines_->Release(lines); }
  bool WaitData(std::int64_t timeout_ms) { return data_->Wait(timeout_ms); }
  platform::Semaphore& DataSemaphore() { return *data_; }

  // A committed line of a channel (line taken modulo the ring lines) and its
  // noise row, for the compute workers; null for a channel beyond the ring's.
  // A line no data came for (the preload, a blank colour, the lines past the
  // data's end) is BlankLine().
  const std::uint8_t* Line(int channel, std::int64_t line) const;
  const std::uint8_t* BlankLine() const { return blank_line_.data(); }
  const std::uint8_t* NoiseRow(std::int64_t line) const;
  int LineSize() const { return layout_.line_size; }
  int NoiseRowSize() const { return layout_.noise_mode ? layout_.noise_row_size : 0; }
  // UpdateJobHeight moves the end of the data while lines arrive. The data
  // semaphore is released at the data's end as at every period.
  void SetDataHeight(std::uint32_t lines);
  std::uint32_t DataHeight() const { return data_height_.load(); }

  std::uint32_t ReceivedLines() const { return received_.load(); }
  void SetReleasedLines(std::uint32_t lines) { released_.store(lines); }
  // Percentage of the usable ring holding lines not yet released; 0 without a
  // ring.
  unsigned Fill() const;
  int RingLines() const { return ring_lines_.load(); }
  // The ring memory held, kept between jobs (0 after Release).
  std::size_t HeldBytes() const { return held_bytes_.load(); }

 private:
  std::uint8_t* Slot(int channel, std::size_t line) {
    return slots_.data() +
           (static_cast<std::size_t>(channel) * static_cast<std::size_t>(layout_.ring_lines) +
            line) *
               static_cast<std::size_t>(layout_.line_size);
  }

  platform::LargeBuffer slots_;  // channel after channel
  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(kScratchSlotBytes);
  Layout layout_;
  std::atomic<int> ring_lines_{0};
  std::atomic<std::size_t> held_bytes_{0};
  std::atomic<std::uint32_t> received_{0};
  std::atomic<std::uint32_t> released_{0};
  // Made anew for every job, so that no count of the last one carries over.
  std::unique_ptr<platform::Semaphore> free_lines_ = std::make_unique<platform::Semaphore>(0, 1);
  std::unique_ptr<platform::Semaphore> data_ = std::make_unique<platform::Semaphore>(0, 1);
  platform::LargeBuffer noise_;
  std::atomic<std::uint32_t> data_height_{0};
  std::vector<std::uint16_t> ink_table_;
  int ink_colors_ = 0;
  std::atomic<std::int64_t> ink_[kRingChannels]{};
  bool logged_full_ = false;
  bool logged_beyond_ = false;
  // Slots are cleared when they are first handed out in a line; in a fresh ring's
  // first round they are still the fresh zeroes (a kept ring's are not: reused_). A slot no data
  // came for keeps what it held and is marked blank instead: clearing it cost as much as a line's
  // data, and its conversion more (the preload, a multi-pass job's tail).
  bool handed_out_[kRingChannels] = {};
  bool reused_ = false;
  std::vector<std::atomic<std::uint8_t>> blank_;  // per channel and slot
  std::vector<std::uint8_t> blank_line_;          // zero, a line long
};

// The job engine's ring.
ReceiveRing& TheReceiveRing();

// How full the job's ring is, in percent (0 between jobs).
unsigned GetReceiveBufferFill();

}  // namespace print
