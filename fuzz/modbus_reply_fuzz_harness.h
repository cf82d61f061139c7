#pragma once
// Feeds one input to the Modbus reply parsers: as the byte stream the receive thread reads
// (resynchronising, bounded body buffer, every reply interpreted as the accessor would), as a
// run of whole frames, and as the reply to the start-up register read. Any broken bound traps.
// Shared by the fuzzer and the regression test of its findings.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "fieldbus/modbus/modbus_frame.h"
#include "fieldbus/modbus/reply_reader.h"

class ModbusReplyFuzzHarness {
 public:
  void Feed(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    ReadAsStream(in);
    ReadAsFrames(in);
    ReadAsStartupReply(in);
  }

 private:
  // The input as the socket delivers it; a zero-length tail ends the stream like a closed peer.
  class MemorySource final : public fieldbus::modbus::ByteSource {
   public:
    explicit MemorySource(std::span<const std::uint8_t> in) : in_(in) {}
    int ReadExactly(std::span<std::uint8_t> buffer) override {
      if (buffer.size() > in_.size() - at_) {
        at_ = in_.size();
        return -1;
      }
      std::memcpy(buffer.data(), in_.data() + at_, buffer.size());
      at_ += buffer.size();
      return static_cast<int>(buffer.size());
    }
    bool Done() const { return at_ >= in_.size(); }

   private:
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
  };

  static void Check(bool ok) {
    if (!ok) __builtin_trap();
  }

  static void Interpret(std::uint16_t transaction_id, std::span<const std::uint8_t> body) {
    using namespace fieldbus::modbus;
    const BodyResult b = ParseReplyBody(body);
    if (b.status != BodyStatus::Ok) return;
    Check(b.body.data_size <= kPdoBytes && b.body.data_size <= b.body.byte_count);
    // A reply that answers a poll of n registers carries exactly their bytes.
    for (std::size_t n = 0; n <= 4; ++n)
      Check(!ReplyFitsPoll(b.body, n) || b.body.data_size == 2 * n);
    const ReplyAction a = InterpretReply(transaction_id, b.body);
    Check(a.pdo_index >= -1 && a.pdo_index < 8);
    Check(a.kind != ReplyKind::PdoValue || a.pdo_index >= 0);
  }

  void ReadAsStream(std::span<const std::uint8_t> in) {
    using namespace fieldbus::modbus;
    MemorySource source(in);
    while (!source.Done()) {
      const ReplyRead r = reader_.ReadNext(source);
      if (r.outcome != ReadOutcome::Reply) continue;
      Check(r.body.size() <= ReplyReader::kBufferSize && r.body.size() <= r.length);
      Interpret(r.transaction_id, r.body);
    }
  }

  static void ReadAsFrames(std::span<const std::uint8_t> in) {
    using namespace fieldbus::modbus;
    while (!in.empty()) {
      const DecodedReply r = DecodeReply(in);
      if (r.status != DecodeStatus::Ok) {
        in = in.subspan(1);
        continue;
      }
      Check(r.size >= 8 && r.size <= in.size());
      if (r.body.status == BodyStatus::Ok) Interpret(r.transaction_id, in.subspan(6, r.length));
      in = in.subspan(r.size);
    }
  }

  static void ReadAsStartupReply(std::span<const std::uint8_t> in) {
    using namespace fieldbus::modbus;
    const std::size_t expected = in.empty() ? 0 : in[0] % 64;
    const ReadReplyHead h = CheckReadReplyHead(in.size() > 1 ? in.subspan(1) : in.first(0),
                                               kStartupReadTransactionId, kControllerUnitId,
                                               expected);
    Check(h.remaining <= kMaxBodySize);
    Check(h.status != ReadReplyStatus::Ok || h.byte_count == expected);
  }

  fieldbus::modbus::ReplyReader reader_;
};
