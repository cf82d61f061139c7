#include "canboot_sim/boot_loader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace canboot_sim {
namespace {

constexpr int kBlockSize = 80;
constexpr std::uint8_t kEndByte = 0x04;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

platform::CanFrame MakeFrame(std::uint16_t id, const std::vector<std::uint8_t>& bytes) {
  platform::CanFrame f;
  f.id = id;
  f.dlc = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 8));
  std::copy_n(bytes.begin(), f.dlc, f.data.begin());
  return f;
}

}  // namespace

BootLoader::BootLoader(platform::CanBus& bus, Options options) : options_(std::move(options)) {
  if (options_.start_in_boot_loader) phase_ = Phase::Announcing;
  port_ = bus.Attach("boot-loader", [this](const platform::CanFrame& f) { OnFrame(f); },
                     options_.bitrate_kbit);
  timer_ = platform::Thread("boot-loader", platform::ThreadPriority::Normal, [this] { Timer(); });
}

BootLoader::~BootLoader() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  timer_.Join();
  port_.reset();
}

std::vector<std::uint8_t> BootLoader::Image() {
  std::lock_guard lock(mu_);
  return image_;
}

bool BootLoader::Finished() {
  std::lock_guard lock(mu_);
  return phase_ == Phase::Done;
}

int BootLoader::FramesReceived() {
  std::lock_guard lock(mu_);
  return frames_;
}

void BootLoader::Answer(std::vector<std::uint8_t> bytes, std::uint16_t id, int extra_delay_ms) {
  const platform::CanFrame frame = MakeFrame(id, bytes);
  const int delay = options_.answer_delay_ms + extra_delay_ms;
  if (delay <= 0) {
    port_->Send(frame);
    return;
  }
  pending_.push_back({NowMs() + delay, frame});  // the caller holds mu_
  cv_.notify_all();
}

void BootLoader::OnFrame(const platform::CanFrame& frame) {
  if (frame.rtr) return;
  std::lock_guard lock(mu_);
  if (frame.id == 0x600 + options_.node) {
    OnSdo(frame);
  } else if (frame.id == 0x640 + options_.node) {
    OnBootFrame(frame);
  }
}

void BootLoader::OnSdo(const platform::CanFrame& frame) {
  if (phase_ != Phase::Application) return;
  const bool reset = frame.dlc >= 5 && frame.data[0] == 0x2F && frame.data[1] == 0x00 &&
                     frame.data[2] == 0x48 && frame.data[3] == 0x00 && frame.data[4] == 0x28;
  const auto id = static_cast<std::uint16_t>(0x580 + options_.node);
  if (!reset && options_.sdo_reset_only) return;
  if (!reset || options_.fault == Fault::WrongSdoAnswer) {
    Answer({0x80, frame.data[1], frame.data[2], frame.data[3], 0x00, 0x00, 0x02, 0x06}, id);
    return;
  }
  Answer({0x60, 0x00, 0x48, 0x00, 0, 0, 0, 0}, id);
  if (options_.fault == Fault::StaleFrame) Answer({0x60, 0x00, 0x48, 0x00, 0, 0, 0, 0}, id);
  phase_ = Phase::Announcing;
  next_announce_ms_ = NowMs() + options_.announce_period_ms;
}

void BootLoader::OnBootFrame(const platform::CanFrame& frame) {
  if (frame.dlc == 0) return;
  switch (phase_) {
    case Phase::Application:
      break;
    case Phase::Announcing:
      if (frame.dlc == 1 && frame.data[0] == 'k') phase_ = Phase::WaitM;
      break;
    case Phase::WaitM:
      if (frame.dlc == 1 && frame.data[0] == 'M') {
        AnswerBoot({'M'});
        if (options_.fault != Fault::NoH) AnswerBoot({'h'}, 5);
        phase_ = Phase::Transfer;
      }
      break;
    case Phase::Transfer:
      if (options_.fault == Fault::DropFrame && ++frames_ == 3) return;
      if (options_.fault != Fault::DropFrame) ++frames_;
      if (options_.dialogue == Dialogue::Lines) {
        OnLinesFrame(frame);
      } else {
        OnBlocksFrame(frame);
      }
      break;
    case Phase::WaitRestart:
      if (frame.dlc == 1 && frame.data[0] == 'R') {
        AnswerBoot({'r'});
        Finish();
      }
      break;
    case Phase::Done:
      break;
  }
}

void BootLoader::OnLinesFrame(const platform::CanFrame& frame) {
  int at = 0;
  if (line_left_ == 0) {
    const std::uint8_t head = frame.data[0];
    if (head < 0x80) return;  // out of step: the host will time out on its acknowledgement
    running_sum_ = static_cast<std::uint8_t>(running_sum_ + head);
    at = 1;
    if (head == 0x80) {  // trailer: the number of lines sent
      for (int i = 1; i < frame.dlc; ++i) running_sum_ = static_cast<std::uint8_t>(running_sum_ + frame.data[i]);
      const std::uint32_t count = frame.dlc >= 5
                                      ? (frame.data[1] | (frame.data[2] << 8) |
                                         (frame.data[3] << 16) |
                                         (static_cast<std::uint32_t>(frame.data[4]) << 24))
                                      : 0xFFFFFFFF;
      AnswerBoot({'o', count == lines_ ? running_sum_ : static_cast<std::uint8_t>(~running_sum_)});
      phase_ = Phase::WaitRestart;
      return;
    }
    line_left_ = head - 0x80;
  }
  for (; at < frame.dlc && line_left_ > 0; ++at, --line_left_) {
    image_.push_back(frame.data[at]);
    running_sum_ = static_cast<std::uint8_t>(running_sum_ + frame.data[at]);
  }
  if (line_left_ == 0) {
    ++lines_;
    std::uint8_t sum = running_sum_;
    if (options_.fault == Fault::WrongSum && !wrong_sum_sent_) {
      wrong_sum_sent_ = true;
      sum = static_cast<std::uint8_t>(sum + 1);
    }
    AnswerBoot({'c', sum});
  }
}

void BootLoader::OnBlocksFrame(const platform::CanFrame& frame) {
  // A frame's bytes count toward the block whatever they are; the record structure tells the
  // end byte (a lone 04h where a count byte is due: records of count 4 are never sent) from data.
  const bool end = record_left_ == 0 && frame.dlc == 1 && frame.data[0] == kEndByte;
  if (record_left_ == 0 && !end) record_left_ = frame.data[0];  // the count byte, then count - 1
  for (int i = 0; i < frame.dlc; ++i) {
    const std::uint8_t byte = frame.data[i];
    if (!end) {
      image_.push_back(byte);
      --record_left_;
    }
    block_sum_ = static_cast<std::uint8_t>(block_sum_ + byte);
    if (++block_count_ == kBlockSize) {
      std::uint8_t sum = block_sum_;
      if (options_.fault == Fault::WrongSum && !wrong_sum_sent_) {
        wrong_sum_sent_ = true;
        sum = static_cast<std::uint8_t>(sum + 1);
      }
      AnswerBoot({sum});
      block_sum_ = 0;
      block_count_ = 0;
    }
  }
  if (record_left_ < 0) record_left_ = 0;
  if (end) {
    AnswerBoot({block_sum_});
    Finish();
  }
}

void BootLoader::Finish() {
  phase_ = Phase::Done;
  if (!options_.image_path.empty()) {
    if (std::FILE* f = std::fopen(options_.image_path.c_str(), "wb")) {
      std::fwrite(image_.data(), 1, image_.size(), f);
      std::fclose(f);
    }
  }
  cv_.notify_all();
}

void BootLoader::Timer() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const std::int64_t now = NowMs();
    if (phase_ == Phase::Announcing && options_.fault != Fault::NoAnnounce &&
        now >= next_announce_ms_) {
      if (options_.fault == Fault::Chatter) AnswerBoot({'x'});
      AnswerBoot({'k'});
      next_announce_ms_ = now + options_.announce_period_ms;
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->due_ms <= now) {
        port_->Send(it->frame);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    cv_.wait_for(lock, std::chrono::milliseconds(2));
  }
}

}  // namespace canboot_sim
