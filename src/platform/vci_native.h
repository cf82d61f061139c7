#pragma once
// Stand-in for the CAN interface card's native library (the one the application uses to talk to
// a node's boot loader): device enumeration, one CAN controller and one message channel per
// line, on the virtual card of vci_line.h. Return codes are the library's: 0 done, kNoMessage
// when nothing is pending, kTxQueueFull when a post must be retried; others are failures that
// FormatError names.
//
// Threads: one user at a time (the library's handles are process-wide); frames arrive on the
// bus's thread.

#include <cstddef>
#include <cstdint>

namespace platform::vci_native {

using Handle = std::uintptr_t;

constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kInvalidHandle = 0xE0010005;
constexpr std::uint32_t kNoMoreItems = 0xE0010009;
constexpr std::uint32_t kNotInitialised = 0xE001000B;
constexpr std::uint32_t kInvalidParameter = 0xE0010011;
constexpr std::uint32_t kNoMessage = 0xE0010012;
constexpr std::uint32_t kTxQueueFull = 0xE0010013;
constexpr std::uint32_t kAccessDenied = 0xE0010014;

// Message type in bits 0-7 of the information word.
constexpr std::uint32_t kTypeData = 0;
constexpr std::uint32_t kTypeError = 2;
constexpr std::uint32_t kInfoOverrun = 1u << 20;
constexpr std::uint32_t kInfoSelfReception = 1u << 21;
constexpr std::uint32_t kInfoRemote = 1u << 22;
constexpr std::uint32_t kInfoExtended = 1u << 23;

struct Message {
  std::uint32_t time_stamp = 0;
  std::uint32_t id = 0;
  std::uint32_t info = 0;  // type, data length in bits 16-19, flags
  std::uint8_t data[8] = {};
};

inline std::uint32_t InfoLength(std::uint32_t info) { return (info >> 16) & 0x0F; }
inline std::uint32_t InfoType(std::uint32_t info) { return info & 0xFF; }

struct DeviceInfo {
  std::uint64_t device_id = 0;  // the first field: what DeviceOpen takes
  char description[128] = {};
};

std::uint32_t Initialize();
void FormatError(std::uint32_t code, char* text, std::size_t size);

std::uint32_t EnumDeviceOpen(Handle* enumeration);
std::uint32_t EnumDeviceNext(Handle enumeration, DeviceInfo* info);
std::uint32_t EnumDeviceClose(Handle enumeration);
std::uint32_t DeviceOpen(std::uint64_t device_id, Handle* device);
std::uint32_t DeviceClose(Handle device);

std::uint32_t ControlOpen(Handle device, std::uint32_t line, Handle* control);
// mode 5: standard frames and error frames; btr0/btr1 the classic bit timing.
std::uint32_t ControlInitialize(Handle control, std::uint8_t mode, std::uint8_t btr0,
                                std::uint8_t btr1);
std::uint32_t ControlStart(Handle control, bool start);
// code = identifier x 2 (the remote-request bit below it), mask over the same 12 bits.
std::uint32_t ControlSetAccFilter(Handle control, bool extended, std::uint32_t code,
                                  std::uint32_t mask);
std::uint32_t ControlClose(Handle control);

std::uint32_t ChannelOpen(Handle device, std::uint32_t line, bool exclusive, Handle* channel);
std::uint32_t ChannelInitialize(Handle channel, std::uint16_t rx_size, std::uint16_t rx_threshold,
                                std::uint16_t tx_size, std::uint16_t tx_threshold);
std::uint32_t ChannelActivate(Handle channel, bool activate);
// Reads one message without waiting: kOk and a message, or kNoMessage.
std::uint32_t ChannelPeekMessage(Handle channel, Message* message);
// Waits up to timeout_ms of real time for a message to read (kOk) or returns kNoMessage.
std::uint32_t ChannelWaitRxEvent(Handle channel, std::int64_t timeout_ms);
std::uint32_t ChannelPostMessage(Handle channel, const Message& message);
std::uint32_t ChannelClose(Handle channel);

}  // namespace platform::vci_native
