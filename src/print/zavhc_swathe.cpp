/*
 * Turns print swathes into traffic on the head data connections and counts how far every head has
 * got. A swathe for a row and bank is mapped to a controller and channel, given a start position
 * and direction, and sent as a four-byte announcement followed by either its bytes or a name. The
 * acknowledgement thread of each channel reads single-byte replies and feeds the delivered and
 * printed counts. Those per-channel counts, kept under one lock, act as barriers: a swathe counts
 * for the job once the slowest head has reached it, which can start printing or release the
 * printed semaphore.
 */
#include "print/zavhc_swathe.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "frameworklib/errors.h"
#include "platform/byte_order.h"
#include "print/head_control.h"
#include "print/head_setup.h"
#include "print/job_record.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "print/zavhc_commands.h"
#include "print/zavhc_link.h"
#include "print/zavhc_log.h"

namespace print {
namespace {

std::mutex settings_mu;
std::shared_ptr<const HeadSettings> job_settings;

// Print modes whose shift value is the colour row's table number.
constexpr std::uint32_t kTableModes[] = {ModeCode("2AQ2"), ModeCode("3AQ2"), ModeCode("4AQ2"),
                                         ModeCode("2BQ2"), ModeCode("3BQ2"), ModeCode("4BQ2"),
                                         ModeCode("2UQ2"), ModeCode("3UQ2"), ModeCode("4UQ2")};
constexpr std::uint32_t kUnshiftedModes[] = {ModeCode("CQ2"), ModeCode("DQ2"), ModeCode("VQ2")};

// The multiplier for the encoder pass offset: the row's table number, zero, or the conversion flag
// of the interlace step, depending on the print mode. Steps outside 0 to 31 give 0.
int ShiftValue(const JobParameters& p, int row, int step) {
  const std::uint32_t code = p.print_mode_code;
  if (std::find(std::begin(kTableModes), std::end(kTableModes), code) != std::end(kTableModes))
    return p.table_number[row];
  if (std::find(std::begin(kUnshiftedModes), std::end(kUnshiftedModes), code) !=
      std::end(kUnshiftedModes))
    return 0;
  return step >= 0 && step < 32 ? p.conversion_flags[step] : 0;
}

// False means no head is there. The outputs are then untouched or out of range, so callers must
// not index with them.
bool BankHead(int row, int bank, int* k, int* c) {
  if (row < 0 || row >= kHeadRows || bank < 0 || bank >= kHeadPositions) return false;
  *k = JobSetup().bank_controller[row][bank].load();
  *c = JobSetup().bank_channel[row][bank].load();
  return *k >= 0 && *c >= 0 && *k < kHeadControllers && *c < kHeadChannels;
}

}  // namespace

SwatheCounters& Counters() {
  static SwatheCounters* counters = new SwatheCounters;  // acknowledgement threads may outlive exit
  return *counters;
}

// Channel counts and swathe totals go back to zero together, because the barriers compare one with
// the other: a total left at 10 would hold back completion until every channel had passed 10
// again.
void ClearSwatheCounters() {
  SwatheCounters& n = Counters();
  std::lock_guard lock(n.lock);
  for (auto& row : n.delivered) std::fill(std::begin(row), std::end(row), 0);
  for (auto& row : n.printed) std::fill(std::begin(row), std::end(row), 0);
  n.delivered_swathes = n.printed_swathes = 0;
  n.delivered_total.store(0);
  n.printed_total.store(0);
}

platform::Semaphore& SwathePrintedSemaphore() {
  static platform::Semaphore* semaphore = new platform::Semaphore(0, 100);
  return *semaphore;
}

// Every caller shares one snapshot, taken from the host on first use. Setting a null pointer makes
// the next call take a new one, while holders of the old snapshot keep it alive through their own
// pointer.
std::shared_ptr<const HeadSettings> JobHeadSettings() {
  std::lock_guard lock(settings_mu);
  if (!job_settings) job_settings = std::make_shared<const HeadSettings>(Host().Settings());
  return job_settings;
}

void SetJobHeadSettings(std::shared_ptr<const HeadSettings> settings) {
  std::lock_guard lock(settings_mu);
  job_settings = std::move(settings);
}

// The low 24 bits carry the position in two's complement and bit 31 the direction, so -1 in
// reverse becomes 0x80FFFFFF. Bits 24 to 30 stay zero.
std::uint32_t SwatheAnnouncement(std::int32_t start_position, bool reverse) {
  return (static_cast<std::uint32_t>(start_position) & 0x00FFFFFFu) | (reverse ? 0x80000000u : 0u);
}

std::int32_t SwatheStartPosition(int row, int k, int c, int swathe, bool* reverse) {
  const JobParameters& p = Job().p;
  const HeadJobSetup& setup = JobSetup();
  const int passes = std::max(p.passes, 1);
  const int interlace = std::max(p.interlace, 1);
  // With 4 passes and interlace 2, swathe 7 is pass 3 and so step 1.
  const int step = (swathe % passes) / interlace;
  const bool d = p.direction != 0 && (swathe & 1) != 0;
  const std::int32_t v = ShiftValue(p, row, step);
  const std::int32_t offset = setup.encoder_pass_offset.load();
  *reverse = d;
  // Forward adds the channel's delay and the shift to the base position; reverse subtracts both
  // from its own base.
  if (!d) return setup.delay_forward[k][c].load() + setup.pd_forward.load() + offset * v;
  return setup.pd_reverse.load() - setup.delay_reverse[k][c].load() - offset * v;
}

}  // namespace print

using namespace print;

bool ZavHC_SendSwathe(int row, int bank, int swathe, const std::uint8_t* data, const char* name) {
  const auto settings = JobHeadSettings();
  int k = -1, c = -1;
  const bool head = BankHead(row, bank, &k, &c);
  if (!head) k = c = -1;
  const int state = head ? Link().channel_state[k][c].load() : 0;
  const bool installed = row >= 0 && row < kHeadRows && settings->ink_installed[row];
  if (settings->no_heads || !head || (!installed && state == 3) || state == 0) {
    // No controller will acknowledge a swathe that is not sent, so it is counted here; otherwise
    // the delivered barrier would wait for this channel for ever.
    ZavHC_SwatheDelivered(k, c);
    return true;
  }
  bool reverse = false;
  const std::int32_t start = SwatheStartPosition(row, k, c, swathe, &reverse);
  ZavHC_SendData(k, c, SwatheAnnouncement(start, reverse), data, name);
  // The position is logged without the direction bit, which would make the number negative; the
  // direction follows on its own.
  if (settings->dump_swathe_row != 0 && settings->dump_swathe_row == row && installed)
    HeadLog("===DataSent(%d,%d, %d - %d)", k, c, static_cast<int>(SwatheAnnouncement(start, false)),
            reverse ? 1 : 0);
  return true;
}

bool ZavHC_SendData(int k, int channel, std::uint32_t announcement, const std::uint8_t* data,
                    const char* name) {
  if (k < 0 || k >= kHeadControllers || channel < 0 || channel >= kHeadChannels) return false;
  const SocketPtr socket = DataSocket(k, channel);
  if (!socket) return false;
  std::uint8_t head[4];
  platform::StoreLe32(head, announcement);
  if (ZavHC_Write(*socket, head, 4, k) != 4) return false;
  const JobParameters& p = Job().p;
  if (p.reversed_rows == 0) {
    const int size = std::max(p.swathe_size, 0);
    // A size of zero succeeds with the announcement alone.
    return size == 0 || (data != nullptr && ZavHC_Write(*socket, data, size, k) == size);
  }
  ZavHcLink& link = Link();
  platform::Event& ack = link.ack_event[k][channel];
  // Reset before the name goes out: a late acknowledgement of an earlier swathe would otherwise
  // end this wait at once, and a reset after the write could lose the new one.
  ack.Reset();
  char padded[32] = {};
  // The last byte stays zero, so at most 31 characters of the name are sent, always in a 32-byte
  // field.
  if (name != nullptr) std::strncpy(padded, name, sizeof padded - 1);
  if (ZavHC_Write(*socket, padded, sizeof padded, k) != static_cast<int>(sizeof padded))
    return false;
  const SwatheCounters& n = Counters();
  const int steps = n.ack_wait_steps.load(), step_ms = n.ack_step_ms.load();
  for (int i = 0; i < steps; ++i) {
    // An abort is noticed within one wait step and ends the wait as a success.
    if (JobState.load() == kJobAborting) return true;
    if (ack.Wait(step_ms)) return true;
  }
  HeadLog("ShmAck[%d][%d] timeout", k, channel);
  return false;
}

int ZavHC_AcknowledgeThread(int k_and_channel) {
  // The argument packs both indexes: 131075 is controller 2, channel 3.
  const int k = k_and_channel / 65536, c = k_and_channel % 65536;
  const SocketPtr socket =
      (k >= 0 && k < kHeadControllers && c >= 0 && c < kHeadChannels) ? DataSocket(k, c) : nullptr;
  std::uint8_t byte = 0;
  // A failed read, such as on a closed socket, ends the thread. Byte values not handled below are
  // skipped.
  while (socket && ZavHC_Read(*socket, &byte, 1, k) == 1) {
    if (byte == 1) {
      ZavHC_SwatheDelivered(k, c);
    } else if (byte == 2) {
      ZavHC_SwathePrinted(k, c);
    } else if (byte == 3) {
      if (JobState.load() == kJobAborting) continue;
      ZavHC_PollStatus();
      GetErrorRegistry().RaiseError(224, 0, 0, 0, nullptr);
    } else if (byte == 4) {
      Link().ack_event[k][c].Set();
    } else if (byte >= 101) {
      if (JobState.load() == kJobAborting) continue;
      ZavHC_PollStatus();
      Link().error_flags[k][c].fetch_or(static_cast<std::int32_t>(0x80000000u));
      GetErrorRegistry().RaiseError(224, k + 1, c + 1, 0, nullptr);
    }
  }
  HeadLog("ZavHC_AcknowledgeThread(%d, %d) ended", k, c);
  return 0;
}

void ZavHC_SwatheDelivered(int k, int channel) {
  SwatheCounters& n = Counters();
  bool start = false;
  {
    std::lock_guard lock(n.lock);
    Job().head_swathes_delivered.fetch_add(1);
    if (k >= 0 && channel >= 0 && k < kHeadControllers && channel < kHeadChannels)
      ++n.delivered[k][channel];
    const int rows = std::clamp(Link().colour_rows.load(), 0, kHeadRows);
    const int banks = std::clamp(Heads().bank_count.load(), 0, kHeadPositions);
    for (int r = 0; r < rows; ++r) {
      for (int b = 0; b < banks; ++b) {
        int hk, hc;
        // One channel still at the current total stops the count: with 4 swathes complete, the
        // fifth completes when the last channel reaches 5. Idle channels can be included because
        // their swathes are counted at sending.
        if (BankHead(r, b, &hk, &hc) && n.delivered[hk][hc] <= n.delivered_swathes) return;
      }
    }
    ++n.delivered_swathes;
    n.delivered_total.store(n.delivered_swathes);
    const int in_flight = Job().swathes_in_flight.fetch_add(1) + 1;
    Host().SwatheReady();
    if (Link().boards_power.load()) HeadLog("Plx.printjob.availableswathes=%d", in_flight);
    std::atomic_ref<std::int32_t> to_buffer(Job().p.swathes_to_buffer);
    if (JobState.load() == kJobReceiving && to_buffer.load() > 0) {
      // The RIP's final height may leave the job fewer swathes than were to be buffered: its
      // last swathe starts printing then, or nothing ever would.
      const std::int32_t total = std::atomic_ref<std::int32_t>(Job().p.total_swathes).load();
      // With 3 to buffer, the third complete swathe starts printing; if the job has only 2, the
      // second does. Storing zero afterwards keeps later swathes from starting it again.
      start = to_buffer.fetch_sub(1) - 1 == 0 || n.delivered_swathes >= total;
      if (start) to_buffer.store(0);
    }
  }
  // Command 14 waits on every controller: never under the counter lock.
  if (start) {
    ZavHC_Command14();
    Host().StartPrinterControl();
  }
}

void ZavHC_SwathePrinted(int k, int channel) {
  SwatheCounters& n = Counters();
  const auto settings = JobHeadSettings();
  std::lock_guard lock(n.lock);
  if (k >= 0 && channel >= 0 && k < kHeadControllers && channel < kHeadChannels)
    ++n.printed[k][channel];
  const int rows = std::clamp(Link().colour_rows.load(), 0, kHeadRows);
  const int banks = std::clamp(Heads().bank_count.load(), 0, kHeadPositions);
  // Only the first row of each head is checked, for example rows 0, 2 and 4 with two rows per
  // head. The minimum of 1 keeps the loop moving.
  const int step = std::max(CurrentHeadGeometry().rows_per_head, 1);
  for (int r = 0; r < rows; r += step) {
    for (int b = 0; b < banks; ++b) {
      int hk, hc;
      if (!BankHead(r, b, &hk, &hc)) continue;
      const int state = Link().channel_state[hk][hc].load();
      // Channels that are sent nothing never report a print, so unlike in the delivered count they
      // must be left out here.
      if (state == 0 || (state == 3 && !settings->ink_installed[r])) continue;
      if (n.printed[hk][hc] <= n.printed_swathes) return;
    }
  }
  ++n.printed_swathes;
  n.printed_total.store(n.printed_swathes);
  SwathePrintedSemaphore().Release();
}
