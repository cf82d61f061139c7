/*
 * Turns received raster lines into head data, swathe by swathe, and passes it to the head
 * controllers. DataProcess waits for enough lines in the receive ring and hands one work item per
 * channel to the compute workers; these fill a shared mapping and pass it to the bank's sender,
 * which spreads the rows over threads of their own. Semaphores limit how far each bank runs ahead,
 * and lines return to the ring once no bank needs them. StartPrintProcessor needs a matching
 * StopPrintProcessor, which ends the threads in the order in which work flows through them.
 */
#include "print/print_processor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/log.h"
#include "platform/named_mapping.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "print/job_engine.h"
#include "print/job_record.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/receive_ring.h"

namespace print {

namespace {

constexpr int kSenders = 8;

int Category() {
  static const int category = RegisterLogCategory(GetLog(), "PrintEngine");
  return category;
}

bool Aborting() { return JobState.load() == kJobAborting; }

// The remainder of a negative number is negative in C++; this brings it into 0 to m-1, so Mod(-24,
// 4096) is 4072.
std::int64_t Mod(std::int64_t a, std::int64_t m) { return ((a % m) + m) % m; }

void AndRow(std::uint8_t* row, const std::uint32_t* mask, int words) {
  for (int k = 0; k < words; ++k) {
    std::uint32_t v;
    std::memcpy(&v, row + 4 * k, 4);
    v &= mask[k];
    std::memcpy(row + 4 * k, &v, 4);
  }
}

// Making a swathe mapping costs a fresh zeroed page for every 4 KiB of it, more than computing the
// swathe. A mapping whose swathe has gone out is therefore kept for the job, still mapped but moved
// out of the swathe names at once, and the next swathe takes it over and clears it row by row as it
// writes (a row cleared just before the conversion's copy is in the cache for it). Nothing is
// kept after an abort; the job's end removes them all.
class MappingPool {
 public:
  ~MappingPool() { Clear(); }

  // A kept mapping of the size under the new name, still holding its last swathe; null when none
  // is kept.
  platform::NamedMapping* Take(const char* name, std::size_t size) {
    for (;;) {
      // Held here so that a mapping of the wrong size, or one that cannot be renamed, is destroyed
      // on the next turn. The lock covers only the removal from the list; renaming runs outside
      // it.
      std::unique_ptr<platform::NamedMapping> m;
      {
        std::lock_guard lock(mu_);
        if (free_.empty()) return nullptr;
        m = std::move(free_.back());
        free_.pop_back();
      }
      if (m->Size() != size || m->View() == nullptr || !m->Rename(std::string("/") + name, nullptr))
        continue;  // dropped: unmapped and removed
      return m.release();
    }
  }

  // Takes the mapping of a swathe that has gone out; false when it is to be closed instead.
  bool Give(platform::NamedMapping* mapping) {
    // On false the caller still owns the mapping; on true the pool does.
    if (mapping == nullptr || mapping->View() == nullptr || Aborting()) return false;
    char name[32];
    std::snprintf(name, sizeof name, "/PLXSW:free-%d", next_.fetch_add(1));
    if (!mapping->Rename(name, nullptr)) return false;
    std::lock_guard lock(mu_);
    if (free_.size() >= kMaxKept) return false;
    free_.emplace_back(mapping);
    return true;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    free_.clear();
  }

 private:
  static constexpr std::size_t kMaxKept = 128;
  static inline std::atomic<int> next_{0};  // names unique in the process
  std::mutex mu_;
  std::vector<std::unique_ptr<platform::NamedMapping>> free_;
};

struct Processor {
  MappingPool pool;
  std::vector<std::unique_ptr<platform::ItemPipe>> worker_pipes;
  std::vector<std::unique_ptr<platform::Semaphore>> worker_free;
  std::vector<platform::Thread> workers;
  platform::ItemPipe sender_pipes[kSenders];
  platform::Thread senders[kSenders];
  // A bank's colour rows go out side by side, each row's data connection written by its own
  // thread: one after another, a swathe took as long as all its rows' transfers together.
  std::unique_ptr<platform::ItemPipe> row_pipes[kSenders][kSenders];
  platform::Thread row_senders[kSenders][kSenders];
  std::unique_ptr<platform::Semaphore> rows_sent[kSenders];  // a count per row item done
  platform::Event channel_done[kSenders]{
      platform::Event(true), platform::Event(true), platform::Event(true), platform::Event(true),
      platform::Event(true), platform::Event(true), platform::Event(true), platform::Event(true)};
  platform::Event abort{true};
  platform::Event data_process_done{true};
  // printed holds how many more swathes a bank may send before earlier ones are printed; slot lets
  // a bank have one swathe between computing and sending.
  std::unique_ptr<platform::Semaphore> printed[kSenders];
  std::unique_ptr<platform::Semaphore> slot[kSenders];
  platform::Thread data_process;
  int banks = 1;
  int channels = 0;
  std::atomic<bool> no_link_logged{false};
};

std::atomic<Processor*>& Current() {
  static std::atomic<Processor*> p{nullptr};
  return p;
}

void ComputeWorker(Processor& p, int w) {
  WorkItem item;
  while (p.worker_pipes[w]->Read(&item) && item.kind != 255) {
    // A mapping that cannot be made is tried again after 200 ms, five times in all, so a failing
    // item holds its worker for about a second.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (ComputeHeadData(item)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The row goes into the sender's pipe before the channel is reported done. Outside an abort,
    // DataProcess writes its release item only after all channels are done, so that item lies
    // behind the rows.
    p.sender_pipes[item.controller % kSenders].Write(&item);
    p.channel_done[item.channel % kSenders].Set();
    p.worker_free[w]->Release();
  }
}

void CloseMapping(Processor& p, WorkItem& item) {
  if (!p.pool.Give(item.mapping)) delete item.mapping;  // unmaps and removes the name
  item.mapping = nullptr;
  item.view = nullptr;
}

void SendRow(Processor& p, WorkItem& item) {
  if (!Aborting()) {
    if (HeadClient* client = CurrentHeadClient())
      client->SendSwathe(item.channel, item.controller, item.swathe, item.view,
                         item.mapping ? item.mapping->Size() : 0, item.name);
    else if (!p.no_link_logged.exchange(true))
      LogPrint(GetLog(), Category(), "No head-controller link: swathes are dropped");
  }
  CloseMapping(p, item);
}

void RowSender(Processor& p, int c, int row) {
  WorkItem item;
  while (p.row_pipes[c][row]->Read(&item) && item.kind != 255) {
    SendRow(p, item);
    p.rows_sent[c]->Release();
  }
}

// Serves one bank's pipe in order. Kind 1 waits until a swathe may be sent, kind 0 is a channel's
// row data, kind 2 closes the swathe and 255 ends the thread.
void SwatheSender(Processor& p, int c) {
  WorkItem item;
  int pending = 0;  // rows handed to their threads and not yet sent
  auto wait_rows = [&] {
    for (; pending > 0; --pending) p.rows_sent[c]->Wait();
  };
  while (p.sender_pipes[c].Read(&item) && item.kind != 255) {
    switch (item.kind) {
      case 1:
        // Waiting in steps of a second lets an abort end it even if nothing is printed any more.
        if (p.printed[c])
          while (!p.printed[c]->Wait(1000) && !Aborting()) {
          }
        break;
      case 2:
        // The slot is freed only when every row of the swathe is out; otherwise DataProcess could
        // start the bank's next swathe while this one is still being sent.
        wait_rows();
        if (p.slot[c]) p.slot[c]->Release();
        // Without a head-controller link the last controller's finished swathe
        // counts as printed.
        if (CurrentHeadClient() == nullptr && c == p.banks - 1 && !Aborting()) {
          ReleasePrintedSwathe();
          CountPrintedSwathe();
        }
        break;
      case 0:
        if (p.row_pipes[c][item.channel % kSenders]) {
          p.row_pipes[c][item.channel % kSenders]->Write(&item);
          ++pending;
        } else {
          SendRow(p, item);
        }
        break;
      default:
        break;
    }
  }
  wait_rows();
  WorkItem quit;
  quit.kind = 255;
  for (int row = 0; row < kSenders; ++row) {
    if (!p.row_pipes[c][row]) continue;
    p.row_pipes[c][row]->Write(&quit);
    p.row_senders[c][row].Join();
    p.row_pipes[c][row]->Close();
  }
}

void DataProcess(Processor& p) {
  LogPrint(GetLog(), Category(), "DataProcess thread started");
  JobRecord& job = Job();
  const JobGeometry& g = Geometry();
  ReceiveRing& ring = TheReceiveRing();
  std::int64_t released = 0;
  std::int32_t swathe_counter[kSenders] = {};
  std::int64_t controller_line[kSenders] = {};
  // controller_line is the line at which a bank's next block ends; the block reaches back from it
  // by its rows times the interlace.
  for (int b = 0; b < p.banks; ++b) controller_line[b] = g.start_line[b];
  const int cycle = std::max(1, std::min(job.p.cycle_length, kCycleEntries));
  auto total = [&] { return std::atomic_ref<std::int32_t>(job.p.total_swathes).load(); };
  // The last bank takes what the others leave: 1000 rows over two banks of 512 give 512 and 488.
  auto block_rows = [&](int b) {
    return b == p.banks - 1 ? g.swathe_height - (p.banks - 1) * g.nozzles_used : g.nozzles_used;
  };

  while (job.processed_passes.load() < total()) {
    platform::Waitable* waits[] = {&p.abort, &ring.DataSemaphore()};
    // Index 0 is the abort event. A timeout falls through to the banks as well, so a bank held
    // back earlier is tried again without new data.
    if (platform::WaitAny(waits, 250) == 0) {
      LogPrint(GetLog(), Category(), "DataProcess shutdown (outer loop)");
      break;
    }
    bool leave = false;
    for (int b = 0; b < p.banks && !leave && !Aborting(); ++b) {
      if (controller_line[b] + 24 > static_cast<std::int64_t>(ring.ReceivedLines())) continue;
      if (swathe_counter[b] < total()) {
        platform::Waitable* slot_waits[] = {&p.abort, p.slot[b].get()};
        const int r = platform::WaitAny(slot_waits, 250);
        if (r == 0) {
          LogPrint(GetLog(), Category(), "DataProcess shutdown (inner loop)");
          leave = true;
          break;
        }
        if (r != 1) continue;
        // This goes into the pipe ahead of the rows, so the sender waits for the printed count
        // before it passes on any of them.
        WorkItem wait_item;
        wait_item.kind = 1;
        wait_item.controller = static_cast<std::uint8_t>(b);
        wait_item.swathe = swathe_counter[b];
        p.sender_pipes[b].Write(&wait_item);
        // With an end line of 2048, 512 rows and an interlace of 2 the block begins at 2048 - 1024
        // = 1024. A negative result is allowed: ComputeHeadData wraps it into the ring.
        const std::int64_t first =
            controller_line[b] - static_cast<std::int64_t>(block_rows(b)) * g.interlace;
        // All are reset before the first item goes out, since an event still set from the last
        // swathe would end the wait below too early.
        for (int j = 0; j < p.channels; ++j) p.channel_done[j].Reset();
        for (int j = 0; j < p.channels && !Aborting(); ++j) {
          // The job's abort ends the wait too: a worker that never comes back must not hold
          // the stop.
          std::vector<platform::Waitable*> free{&p.abort};
          for (auto& s : p.worker_free) free.push_back(s.get());
          const int r = platform::WaitAny(free, platform::kInfinite);
          if (r <= 0) break;
          // Index 0 is the abort, so worker w sits at w + 1. The wait has taken that worker's
          // count, and an abort noticed now must give it back or the worker would never look idle.
          const int w = r - 1;
          if (Aborting()) {
            p.worker_free[w]->Release();
            break;
          }
          WorkItem item;
          item.kind = 0;
          item.channel = static_cast<std::uint8_t>(j);
          item.controller = static_cast<std::uint8_t>(b);
          item.swathe = swathe_counter[b];
          item.first_line = static_cast<std::int32_t>(first);
          p.worker_pipes[w]->Write(&item);
        }
        for (int j = 0; j < p.channels;) {
          if (p.channel_done[j].Wait(500)) {
            ++j;
            continue;
          }
          if (Aborting()) {
            // Running computations finish within their retries; their mappings
            // go to the senders.
            for (int t = 0; t < 60; ++t) {
              bool idle = true;
              for (auto& s : p.worker_free) idle = idle && s->Count() > 0;
              if (idle) break;
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            break;
          }
        }
        WorkItem release_item;
        release_item.kind = 2;
        release_item.controller = static_cast<std::uint8_t>(b);
        p.sender_pipes[b].Write(&release_item);
      } else {
        LogPrint(GetLog(), Category(), "Skip swathe SwatheCounter[%d]=%d", b, swathe_counter[b]);
      }
      controller_line[b] += job.p.step_table[swathe_counter[b] % cycle];
      ++swathe_counter[b];
      // A pass counts when the slowest bank has gone past it. With counters 3 and 2 and 2 passes
      // processed nothing happens; when the second reaches 3, the count becomes 3.
      bool all_above = true;
      for (int k = 0; k < p.banks; ++k)
        all_above = all_above && swathe_counter[k] > job.processed_passes.load();
      if (all_above) {
        const int n = job.processed_passes.fetch_add(1) + 1;
        if (Heads().state.load() == 3) LogPrint(GetLog(), Category(), "ProcessingPass=%d", n);
      }
      if (!Aborting()) {
        // A line is free once it lies below every controller's next block; a
        // nozzle block taller than the rows a controller reads must not free
        // lines that block has yet to read.
        std::int64_t free_line = INT64_MAX;
        for (int k = 0; k < p.banks; ++k) {
          // With 1000 rows over two banks of 512, an interlace of 2 and a nozzle block of 1024,
          // the last bank gives line - (2000 - 1024) = line - 976, and next_block takes off 488 *
          // 2 = 976 as well. The lower of the two counts when they differ.
          const std::int64_t block_term =
              k == p.banks - 1
                  ? controller_line[k] - (static_cast<std::int64_t>(g.swathe_height) * g.interlace -
                                          static_cast<std::int64_t>(p.banks - 1) * g.nozzle_block)
                  : controller_line[k] - g.nozzle_block;
          const std::int64_t next_block =
              controller_line[k] - static_cast<std::int64_t>(block_rows(k)) * g.interlace;
          free_line = std::min({free_line, block_term, next_block});
        }
        // Only the growth since the last release is freed, so the mark never moves back; while
        // free_line is still negative nothing is freed.
        if (free_line - released > 0) {
          ring.FreeLines(static_cast<int>(free_line - released));
          released = free_line;
          ring.SetReleasedLines(static_cast<std::uint32_t>(released));
        }
      }
    }
  }
  LogPrint(GetLog(), Category(), "DataProcess job ended");
  // The heads are stopped only after the wait for printing, and data_process_done comes last
  // because StopPrintProcessor waits for it before it takes the other threads down.
  WaitPrintingComplete();
  if (HeadClient* client = CurrentHeadClient()) client->StopPrinting();
  LogPrint(GetLog(), Category(), "DataProcess thread ended");
  p.data_process_done.Set();
}

}  // namespace

void SwatheMappingName(int channel, int controller, int swathe, char (&name)[32]) {
  std::snprintf(name, sizeof name, "PLXSW:%d-%d-%d", channel, controller, swathe);
}

int SweepStaleSwatheMappings() { return platform::RemoveStaleMappings("PLXSW:"); }

// Fills one channel's part of a swathe: takes or makes the mapping, converts the source lines into
// nozzle rows, then lays the shading masks over the edges. False means that no mapping could be
// made, and the worker tries again. On true the item owns the mapping until CloseMapping.
bool ComputeHeadData(WorkItem& item) {
  const JobRecord& job = Job();
  const JobGeometry& g = Geometry();
  const ReceiveRing& ring = TheReceiveRing();
  SwatheMappingName(item.channel, item.controller, item.swathe, item.name);
  const std::size_t size = static_cast<std::size_t>(std::max(job.p.swathe_size, 0));
  Processor* processor = Current().load();
  bool reused = false;  // the mapping still holds an earlier swathe
  if (platform::NamedMapping* kept =
          processor != nullptr && size > 0 ? processor->pool.Take(item.name, size) : nullptr) {
    item.mapping = kept;
    item.view = kept->View();
    reused = true;
  } else {
    auto mapping = std::make_unique<platform::NamedMapping>();
    int error = 0;
    if (!mapping->Create(std::string("/") + item.name, size, &error)) {
      LogPrint(GetLog(), Category(), "CreateFileMapping(\"%s\") failed: %d", item.name, error);
      return false;
    }
    std::uint8_t* view = mapping->Map(&error);
    if (view == nullptr) {
      LogPrint(GetLog(), Category(), "MapViewOfFile(\"%s\") failed: %d", item.name, error);
      return false;
    }
    item.view = view;
    item.mapping = mapping.release();
  }
  std::uint8_t* const view = item.view;
  const int channel = item.channel;
  if (channel >= g.channels || g.channel_empty[static_cast<std::size_t>(channel)]) {
    if (reused) std::memset(view, 0, size);
    return true;
  }

  const int banks = g.banks;
  const int b = item.controller;
  const bool last = b == banks - 1;
  const bool first_controller = b == 0;
  int f = last ? g.swathe_height - (banks - 1) * g.nozzles_used : g.nozzles_used;
  f -= g.empty_block_rows;
  int dest_start = 0;
  std::int64_t src_shift = 0;
  // In direction 2 the edges are trimmed in turn: odd swathes lose smart_offset rows at the end of
  // the last bank, even ones at the start of the first. With 512 rows and an offset of 16, swathe
  // 0 writes 496 rows from row 16 on, reading from 16 lines further.
  if (g.direction == 2) {
    if (item.swathe % 2 == 1 && last) f -= g.smart_offset;
    if (item.swathe % 2 == 0 && first_controller) {
      f -= g.smart_offset;
      dest_start = g.smart_offset;
      src_shift = g.smart_offset;
    }
  }
  f = std::clamp(f, 0, std::max(0, g.nozzles_per_head - dest_start));
  const int row_size = job.p.row_size;
  const int head_bits = job.p.head_bits_per_pixel;
  // 10000 pixels at 2 bits are 2500 bytes; a row of 2504 with a stagger of 8 cuts them to 2496, so
  // a shifted reversed row cannot run into the next.
  const std::size_t data_bytes = static_cast<std::size_t>(
      std::max(0, std::min(job.p.data_width * head_bits / 8, row_size - job.p.stagger)));
  const bool q2_source = TheConversion().kernel() == Conversion::Kernel::Q2Noise ||
                         TheConversion().kernel() == Conversion::Kernel::Q2Word ||
                         TheConversion().kernel() == Conversion::Kernel::TwoPattern ||
                         TheConversion().kernel() == Conversion::Kernel::PairQ2 ||
                         TheConversion().kernel() == Conversion::Kernel::Pair4Q2;
  const int source = q2_source ? job.p.source_channel[channel] : channel;
  const int table = q2_source ? job.p.table_number[channel] : 0;
  // Reversed heads are filled from the bottom: of 512 rows, k = 0 is row 511, moved along by the
  // stagger in bytes.
  auto row_at = [&](int k) -> std::uint8_t* {
    if (g.reversed)
      return view + static_cast<std::size_t>(g.nozzles_per_head - 1 - k) * row_size + job.p.stagger;
    return view + static_cast<std::size_t>(k) * row_size;
  };
  auto whole_row = [&](int k) {
    return view + static_cast<std::size_t>(g.reversed ? g.nozzles_per_head - 1 - k : k) * row_size;
  };
  // A reused mapping still holds the old swathe. Rows outside the block and the bytes after the
  // last row are cleared here, the written rows later one by one. If the rows do not fit the
  // mapping it is cleared whole, and the flag is dropped because no later clearing is needed.
  if (reused) {
    const std::size_t rows_bytes =
        static_cast<std::size_t>(std::max(g.nozzles_per_head, 0)) * std::max(row_size, 0);
    if (row_size <= 0 || rows_bytes > size) {
      std::memset(view, 0, size);
      reused = false;
    } else {
      for (int k = 0; k < g.nozzles_per_head; ++k)
        if (k < dest_start || k >= dest_start + f)
          std::memset(whole_row(k), 0, static_cast<std::size_t>(row_size));
      std::memset(view + rows_bytes, 0, size - rows_bytes);
    }
  }
  for (int r = 0; r < f; ++r) {
    const std::int64_t line =
        Mod(static_cast<std::int64_t>(r) * g.interlace + item.first_line + src_shift + g.ring_lines,
            g.ring_lines);
    const std::uint8_t* src = ring.Line(source, line);
    std::uint8_t* const out = row_at(dest_start + r);
    std::size_t written = 0;
    // No data came for a blank line: its row is left zero.
    if (src != nullptr && !(src == ring.BlankLine() && TheConversion().ZeroStaysZero()))
      written = TheConversion().ConvertRow(
          src, static_cast<std::size_t>(ring.LineSize()), ring.NoiseRow(line),
          static_cast<std::size_t>(ring.NoiseRowSize()), out, data_bytes, item.swathe, table,
          job.p.usable_width, job.p.data_width, head_bits);
    if (reused) {  // only the bytes the conversion left are cleared
      // Covers the stagger before the data and whatever follows the converted bytes; a blank line
      // leaves written at 0, so the full row is cleared.
      std::uint8_t* const whole = whole_row(dest_start + r);
      std::memset(whole, 0, static_cast<std::size_t>(out - whole));
      std::memset(out + written, 0, static_cast<std::size_t>(whole + row_size - out) - written);
    }
  }

  const int s = g.shaded;
  if (s > 0 && !g.mask_a.empty()) {
    const int words = row_size / 4;
    auto mask_row = [&](const std::vector<std::uint32_t>& m, int i) {
      return m.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(words);
    };
    auto apply = [&](int mapping_row, const std::vector<std::uint32_t>& m, int i) {
      if (mapping_row < 0 || mapping_row >= g.nozzles_per_head) return;
      AndRow(view + static_cast<std::size_t>(mapping_row) * row_size, mask_row(m, i), words);
    };
    const bool later = item.swathe >= g.passes;
    for (int i = 0; i < s; ++i) {
      // With 512 nozzles, 500 rows and 20 shaded, the normal case masks rows 0 to 19 in the first
      // bank and 480 to 499 in the last. Reversed, the last bank's edge lies at rows 12 to 31 and
      // the first bank's at 492 to 511, and the two masks change places. The first bank's edge is
      // masked only from swathe number passes on.
      if (!g.reversed) {
        if (first_controller && later) apply(i, g.mask_b, i);
        if (last) apply(f - s + i, g.mask_a, i);
      } else {
        if (last) apply(g.nozzles_per_head - f + i, g.mask_b, i);
        if (first_controller && later) apply(g.nozzles_per_head - s + i, g.mask_a, i);
      }
    }
  }

  const JobHooks& hooks = CurrentJobHooks();
  if (hooks.write_swathe_tiff) {
    char path[96];
    // The dump channel fields count from 1, so 0 matches no channel. The source dump holds the
    // lines before conversion; a line the ring does not have stays zero.
    if (g.dump_source_channel - 1 == channel) {
      std::vector<std::uint8_t> rows(static_cast<std::size_t>(f) * ring.LineSize());
      for (int r = 0; r < f; ++r) {
        const std::int64_t line = Mod(
            static_cast<std::int64_t>(r) * g.interlace + item.first_line + src_shift + g.ring_lines,
            g.ring_lines);
        if (const std::uint8_t* src = ring.Line(source, line))
          std::memcpy(rows.data() + static_cast<std::size_t>(r) * ring.LineSize(), src,
                      static_cast<std::size_t>(ring.LineSize()));
      }
      std::snprintf(path, sizeof path, "Dump/Source-Swathe%03d-%d.%d.tif", item.swathe, channel,
                    b + 1);
      hooks.write_swathe_tiff(path, rows.data(),
                              ring.LineSize() * 8 / std::max(1, job.p.bits_per_pixel), f,
                              job.p.bits_per_pixel);
    }
    if (g.dump_swathe_channel - 1 == channel) {
      std::snprintf(path, sizeof path, "Dump/Dest-Swathe%03d-%d.%d.tif", item.swathe, channel,
                    b + 1);
      hooks.write_swathe_tiff(path, view, row_size * 8 / std::max(1, head_bits), g.nozzles_per_head,
                              head_bits);
    }
  }
  return true;
}

void StartPrintProcessor() {
  const JobGeometry& g = Geometry();
  JobRecord& job = Job();
  auto* p = new Processor;
  p->banks = std::clamp(g.banks, 1, kSenders);
  p->channels = std::clamp(g.channels, 0, kSenders);
  const int workers = std::max(1, ComputeWorkerCount());
  for (int w = 0; w < workers; ++w) {
    p->worker_pipes.push_back(std::make_unique<platform::ItemPipe>());
    p->worker_pipes.back()->Create();
    p->worker_free.push_back(std::make_unique<platform::Semaphore>(1, 1));
  }
  // A second loop, because adding to the pipe and semaphore vectors can move their storage while a
  // running worker indexes them.
  for (int w = 0; w < workers; ++w)
    p->workers.emplace_back("ComputeWorker", platform::ThreadPriority::Lowest,
                            [p, w] { ComputeWorker(*p, w); });
  for (int c = 0; c < p->banks; ++c) {
    p->rows_sent[c] = std::make_unique<platform::Semaphore>(0, 1 << 20);
    for (int row = 0; row < p->channels; ++row) {
      p->row_pipes[c][row] = std::make_unique<platform::ItemPipe>();
      p->row_pipes[c][row]->Create();
      p->row_senders[c][row] = platform::Thread("RowSender", platform::ThreadPriority::Lowest,
                                                [p, c, row] { RowSender(*p, c, row); });
    }
  }
  for (int c = 0; c < kSenders; ++c) {
    p->sender_pipes[c].Create();
    p->senders[c] = platform::Thread("SwatheSender", platform::ThreadPriority::Lowest,
                                     [p, c] { SwatheSender(*p, c); });
  }
  // Starts full, so this many swathes can go out before the first one has been printed.
  const int printed = std::max(1, job.p.printed_semaphore_count);
  for (int b = 0; b < p->banks; ++b) {
    p->printed[b] = std::make_unique<platform::Semaphore>(printed, printed);
    p->slot[b] = std::make_unique<platform::Semaphore>(1, 1);
  }
  // Published before DataProcess starts, because ComputeHeadData reaches the mapping pool through
  // it.
  Current().store(p);
  p->data_process =
      platform::Thread("DataProcess", platform::ThreadPriority::Lowest, [p] { DataProcess(*p); });
}

// Ends the threads from the source on: DataProcess, the workers, then the senders, so nobody
// writes to a pipe whose reader has gone. Without an abort it waits until DataProcess has finished
// the job.
void StopPrintProcessor() {
  Processor* p = Current().load();
  if (p == nullptr) return;
  LogPrint(GetLog(), Category(), "terminating print processor...");
  if (Aborting()) p->abort.Set();
  while (!p->data_process_done.Wait(1000))
    if (Aborting()) p->abort.Set();
  p->data_process.Join();
  LogPrint(GetLog(), Category(), "print processor thread ended...");
  WorkItem quit;
  quit.kind = 255;
  for (std::size_t w = 0; w < p->workers.size(); ++w) {
    p->worker_pipes[w]->Write(&quit);
    p->workers[w].Join();
    p->worker_pipes[w]->Close();
  }
  for (int c = 0; c < kSenders; ++c) {
    p->sender_pipes[c].Write(&quit);
    p->senders[c].Join();
    p->sender_pipes[c].Close();
  }
  TheReceiveRing().Stop();
  // Withdrawn before the delete so that a later caller finds null; deleting also removes the kept
  // mappings.
  Current().store(nullptr);
  delete p;
}

// Gives each bank one count, which lets its sender go on to one more swathe.
void ReleasePrintedSwatheSemaphores() {
  Processor* p = Current().load();
  if (p == nullptr) return;
  for (int b = 0; b < p->banks; ++b)
    if (p->printed[b]) p->printed[b]->Release();
}

}  // namespace print
