/*
 * Emulates a handle-based CAN card interface with one device, one controller and one message
 * channel, all kept in a single locked record. The library must be initialised before the device
 * is opened, and the device before its control and channel. The control holds bit rate and filter,
 * the channel owns the virtual line, and frames flow only while the control is started and the
 * channel active. Either side may be set up first, since the record keeps the settings until a
 * line exists. Message calls take a shared pointer to the line and use it outside the lock.
 */
#include "platform/vci_native.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/vci_line.h"

namespace platform::vci_native {
namespace {

constexpr std::uint64_t kDeviceId = 1;
// Each kind of object has one fixed handle value, so passing a device handle where a channel is
// expected fails. The value is the same at every opening, which is why each check also looks at
// the open flag.
constexpr Handle kEnumeration = 0x100;
constexpr Handle kDevice = 0x200;
constexpr Handle kControl = 0x300;
constexpr Handle kChannel = 0x400;

// The one virtual card of the process and what is open on it.
struct Card {
  std::mutex mu;
  bool initialised = false;
  bool enumeration_open = false;
  int enumeration_next = 0;
  bool device_open = false;
  bool control_open = false;
  bool control_started = false;
  std::uint32_t bitrate_kbit = 0;
  std::optional<std::uint16_t> filter;
  bool channel_open = false;
  bool channel_active = false;
  std::shared_ptr<vci::VirtualLine> line;

  // Pushes the record to the line; the caller holds mu. Without a line it does nothing, and
  // ChannelInitialize calls it again once one exists. Starting or stopping also clears the line's
  // bus-off state.
  void ApplyLocked() {
    if (!line) return;
    line->SetBitRate(bitrate_kbit);
    line->SetFilter(filter);
    if (control_started && channel_active) {
      line->Start();
    } else {
      line->Stop();
    }
  }
};

Card& TheCard() {
  static Card& card = *new Card;  // used by threads that may outlive static destruction
  return card;
}

}  // namespace

std::uint32_t Initialize() {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  c.initialised = true;
  return kOk;
}

void FormatError(std::uint32_t code, char* text, std::size_t size) {
  if (text == nullptr || size == 0) return;
  const char* what = "unknown error";
  switch (code) {
    case kOk: what = "no error"; break;
    case kInvalidHandle: what = "invalid handle"; break;
    case kNoMoreItems: what = "no more items"; break;
    case kNotInitialised: what = "library not initialised"; break;
    case kInvalidParameter: what = "invalid parameter"; break;
    case kNoMessage: what = "no message available"; break;
    case kTxQueueFull: what = "transmit queue full"; break;
    case kAccessDenied: what = "access denied"; break;
  }
  // Text that does not fit is cut, and the result is still terminated because size is at least 1
  // here.
  std::snprintf(text, size, "%s (0x%08X)", what, static_cast<unsigned>(code));
}

std::uint32_t EnumDeviceOpen(Handle* enumeration) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (!c.initialised) return kNotInitialised;
  if (enumeration == nullptr) return kInvalidParameter;
  c.enumeration_open = true;
  // Opening again restarts the one enumeration, so the next EnumDeviceNext reports the card again.
  c.enumeration_next = 0;
  *enumeration = kEnumeration;
  return kOk;
}

std::uint32_t EnumDeviceNext(Handle enumeration, DeviceInfo* info) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (enumeration != kEnumeration || !c.enumeration_open) return kInvalidHandle;
  if (info == nullptr) return kInvalidParameter;
  // The first call sees 0 and reports the card; the second sees 1 and ends the list. The null
  // check comes earlier, so a call refused for a null pointer does not use up the card.
  if (c.enumeration_next++ > 0) return kNoMoreItems;
  *info = DeviceInfo{};
  info->device_id = kDeviceId;
  std::snprintf(info->description, sizeof info->description, "Virtual CAN interface");
  return kOk;
}

std::uint32_t EnumDeviceClose(Handle enumeration) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (enumeration != kEnumeration || !c.enumeration_open) return kInvalidHandle;
  c.enumeration_open = false;
  return kOk;
}

std::uint32_t DeviceOpen(std::uint64_t device_id, Handle* device) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (!c.initialised) return kNotInitialised;
  if (device == nullptr || device_id != kDeviceId) return kInvalidParameter;
  // The device can be open only once at a time; a second opener is refused until DeviceClose.
  if (c.device_open) return kAccessDenied;
  c.device_open = true;
  *device = kDevice;
  return kOk;
}

std::uint32_t DeviceClose(Handle device) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (device != kDevice || !c.device_open) return kInvalidHandle;
  // Control and channel must be closed first, in either order, so neither can stay open on a
  // closed device.
  if (c.control_open || c.channel_open) return kAccessDenied;
  c.device_open = false;
  return kOk;
}

std::uint32_t ControlOpen(Handle device, std::uint32_t line, Handle* control) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (device != kDevice || !c.device_open) return kInvalidHandle;
  if (line != 0 || control == nullptr) return kInvalidParameter;
  if (c.control_open) return kAccessDenied;
  c.control_open = true;
  // A newly opened control begins stopped and with an open filter, whatever its previous user had
  // set.
  c.control_started = false;
  c.filter.reset();
  *control = kControl;
  return kOk;
}

std::uint32_t ControlInitialize(Handle control, std::uint8_t mode, std::uint8_t btr0,
                                std::uint8_t btr1) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (control != kControl || !c.control_open) return kInvalidHandle;
  const std::uint32_t kbit = vci::BitRateOfTiming(btr0, btr1);
  // A refused call returns before anything is changed, so the earlier bit rate and running state
  // remain.
  if (kbit == 0 || (mode & 0x01) == 0) return kInvalidParameter;  // standard frames required
  c.bitrate_kbit = kbit;
  // Setting the timing stops the controller; ControlStart is needed again before frames flow.
  c.control_started = false;
  c.ApplyLocked();
  return kOk;
}

std::uint32_t ControlStart(Handle control, bool start) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (control != kControl || !c.control_open) return kInvalidHandle;
  // Only starting needs a bit rate; stopping is accepted without one.
  if (start && c.bitrate_kbit == 0) return kNotInitialised;
  c.control_started = start;
  c.ApplyLocked();
  return kOk;
}

std::uint32_t ControlSetAccFilter(Handle control, bool extended, std::uint32_t code,
                                  std::uint32_t mask) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (control != kControl || !c.control_open) return kInvalidHandle;
  if (extended) return kInvalidParameter;
  if (c.control_started) return kAccessDenied;  // the controller must be stopped first
  // A full mask over identifier and remote bit admits one identifier's data frames; anything
  // else leaves the filter open.
  if ((mask & 0xFFF) == 0xFFF && (code & 1) == 0 && (code >> 1) <= kCanMaxId) {
    // Bit 0 of code is the remote bit and the identifier sits above it: code 0xFD0 with mask 0xFFF
    // admits identifier 0x7E8. Code 0xFD1 asks for remote frames and so takes the other branch.
    c.filter = static_cast<std::uint16_t>(code >> 1);
  } else {
    c.filter.reset();
  }
  c.ApplyLocked();
  return kOk;
}

std::uint32_t ControlClose(Handle control) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (control != kControl || !c.control_open) return kInvalidHandle;
  c.control_open = false;
  c.control_started = false;
  c.filter.reset();
  // Stops the line although the channel may still be open and active; its queued messages can
  // still be read.
  c.ApplyLocked();
  return kOk;
}

std::uint32_t ChannelOpen(Handle device, std::uint32_t line, bool exclusive, Handle* channel) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (device != kDevice || !c.device_open) return kInvalidHandle;
  if (line != 0 || channel == nullptr) return kInvalidParameter;
  if (c.channel_open) return kAccessDenied;
  (void)exclusive;  // the virtual card has one channel per line
  c.channel_open = true;
  // Opening creates no line. ChannelInitialize must build one before ChannelActivate succeeds.
  c.channel_active = false;
  *channel = kChannel;
  return kOk;
}

std::uint32_t ChannelInitialize(Handle channel, std::uint16_t rx_size, std::uint16_t rx_threshold,
                                std::uint16_t tx_size, std::uint16_t tx_threshold) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (channel != kChannel || !c.channel_open) return kInvalidHandle;
  // Only rx_size has a further effect, as the capacity of the receive queue; the other three just
  // have to be non-zero.
  if (rx_size == 0 || tx_size == 0 || rx_threshold == 0 || tx_threshold == 0) {
    return kInvalidParameter;
  }
  // Initialising again replaces the line, and with it any unread messages. The channel is then
  // inactive until the next ChannelActivate.
  c.line = std::make_shared<vci::VirtualLine>(vci::CardBus(), "vci-native", rx_size);
  c.channel_active = false;
  c.ApplyLocked();
  return kOk;
}

std::uint32_t ChannelActivate(Handle channel, bool activate) {
  Card& c = TheCard();
  std::lock_guard lock(c.mu);
  if (channel != kChannel || !c.channel_open) return kInvalidHandle;
  if (!c.line) return kNotInitialised;
  c.channel_active = activate;
  // Activation alone does not start reception: the line runs only if ControlStart was called too,
  // before or after this.
  c.ApplyLocked();
  return kOk;
}

std::uint32_t ChannelPeekMessage(Handle channel, Message* message) {
  std::shared_ptr<vci::VirtualLine> line;
  {
    Card& c = TheCard();
    std::lock_guard lock(c.mu);
    if (channel != kChannel || !c.channel_open) return kInvalidHandle;
    if (message == nullptr) return kInvalidParameter;
    // The copy keeps the line alive if ChannelClose runs before the read below is done.
    line = c.line;
  }
  if (line == nullptr) return kNotInitialised;
  // Takes the message out of the queue, so the next call returns the following one.
  const auto got = line->Read();
  if (!got) return kNoMessage;
  *message = Message{};
  message->time_stamp = got->time_us;
  message->id = got->frame.id;
  // The length goes in from bit 16 upwards: 8 data bytes contribute 0x80000. The overrun flag
  // marks the first message queued after a loss, not the lost one.
  message->info = kTypeData | (std::uint32_t{got->frame.dlc} << 16) |
                  (got->frame.rtr ? kInfoRemote : 0) | (got->overrun ? kInfoOverrun : 0);
  for (int i = 0; i < got->frame.dlc && i < 8; ++i) message->data[i] = got->frame.data[i];
  return kOk;
}

std::uint32_t ChannelWaitRxEvent(Handle channel, std::int64_t timeout_ms) {
  std::shared_ptr<vci::VirtualLine> line;
  {
    Card& c = TheCard();
    std::lock_guard lock(c.mu);
    if (channel != kChannel || !c.channel_open) return kInvalidHandle;
    line = c.line;
  }
  if (line == nullptr) return kNotInitialised;
  // The wait runs without the card's lock, so other calls can proceed. It leaves the message in
  // the queue for ChannelPeekMessage.
  return line->WaitReadable(timeout_ms) ? kOk : kNoMessage;
}

std::uint32_t ChannelPostMessage(Handle channel, const Message& message) {
  std::shared_ptr<vci::VirtualLine> line;
  {
    Card& c = TheCard();
    std::lock_guard lock(c.mu);
    if (channel != kChannel || !c.channel_open) return kInvalidHandle;
    // Sending needs both switches on, the same condition under which the line receives.
    if (!c.channel_active || !c.control_started) return kAccessDenied;
    line = c.line;
  }
  const std::uint32_t length = InfoLength(message.info);
  if (line == nullptr) return kNotInitialised;
  // The length is checked before the copy below, which relies on it to stay within the 8 data
  // bytes.
  if (message.id > kCanMaxId || length > 8 || (message.info & kInfoExtended) != 0) {
    return kInvalidParameter;
  }
  CanFrame frame;
  frame.id = static_cast<std::uint16_t>(message.id);
  frame.dlc = static_cast<std::uint8_t>(length);
  frame.rtr = (message.info & kInfoRemote) != 0;
  for (std::uint32_t i = 0; i < length; ++i) frame.data[i] = message.data[i];
  // Post wakes the bus for each frame, so no later read or wait is needed to send it. A line in
  // bus-off reports a full queue, until the control or channel is restarted.
  switch (line->Post(frame)) {
    case CanSendResult::Sent: return kOk;
    case CanSendResult::QueueFull: return kTxQueueFull;
    default: return kInvalidParameter;
  }
}

std::uint32_t ChannelClose(Handle channel) {
  Card& c = TheCard();
  std::shared_ptr<vci::VirtualLine> line;
  {
    std::lock_guard lock(c.mu);
    if (channel != kChannel || !c.channel_open) return kInvalidHandle;
    c.channel_open = false;
    c.channel_active = false;
    // Leaves the card's pointer null, so a reopened channel counts as uninitialised and
    // ApplyLocked does nothing until a new line is built.
    line = std::move(c.line);
  }
  line.reset();  // detaching waits for a delivery in progress: outside the card's lock
  return kOk;
}

}  // namespace platform::vci_native
