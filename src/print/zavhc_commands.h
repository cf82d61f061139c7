#pragma once
// The command set of the head controllers: one operation per command code, sent to one
// controller under its lock or to every controller in use under all eight locks, and the thin
// head-level operations that turn a head position (colour row, position) into a controller and
// channel first. A controller is in use while its channel mask is non-zero.
//
// Results: the reply word, or 0 when a write or read failed (a caller cannot tell a failure from
// a zero reply); the operations that say so return their own success flag. Every operation may
// be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "print/zavhc_link.h"

namespace print {

// One exchange on a socket whose controller lock the caller holds: the block, the payload, then
// reply_size bytes into reply. False when the socket is missing or a transfer failed; a
// time-out drops the controller's command socket.
bool ExchangeOn(const SocketPtr& socket, int k, const HeadControllerCommandBlock& block,
                std::span<const std::uint8_t> payload, void* reply, std::size_t reply_size);
// The same under controller k's lock on its command socket.
bool Exchange(int k, const HeadControllerCommandBlock& block, std::span<const std::uint8_t> payload,
              void* reply, std::size_t reply_size);
// A single-word exchange: the reply, or 0 on failure.
std::int32_t Command(int k, const HeadControllerCommandBlock& block);

struct BroadcastResult {
  bool in_use[kHeadControllers] = {};
  bool ok[kHeadControllers] = {};  // written and, where read, answered
  std::int32_t reply[kHeadControllers] = {};
  bool all_ok = true;  // every controller in use wrote and answered
};
enum class OnFailure : std::uint8_t { GoOn, GiveUp };
// Sends one block (filled per controller by fill, when given) to every controller in use in
// controller order under all eight locks, then reads reply_size bytes from each (none when 0;
// the first word is the reply, the bytes go to replies + k x reply_size when given). GiveUp
// stops at the first failed write or read.
BroadcastResult Broadcast(const HeadControllerCommandBlock& block, OnFailure on_failure,
                          std::size_t reply_size = 4, std::uint8_t* replies = nullptr,
                          const std::function<void(int, HeadControllerCommandBlock&)>& fill = {});

bool ControllerInUse(int k);

// Head positions: the controller and channel of a layout position (no bank offset); false when
// its code has a zero digit.
bool HeadOf(int row, int position, int* k, int* c);

// The job's speed-class bit 0 and flags, for the commands that carry them.
int JobSpeedClassBit0();
int JobFlags();

}  // namespace print

std::int32_t ZavHC_GetVersion(int k);
std::int32_t ZavHC_GetBootStatus(int k);
std::int32_t ZavHC_GetHeadStatus(int k, int channel);
// Command 4 to every controller in use: word 1 -1 and word 2 its mask from masks (enable), or
// word 1 0 (disable, masks null). 1 when every controller answered.
int ZavHC_PrintEnable(const std::int16_t* masks);
std::int32_t ZavHC_SetJobFormat(int k, int total_swathes, int data_width, int data_format,
                                int data_x_resolution, int direction);
std::int32_t ZavHC_SetGreyLevels(int k, int level1, int level2, int level3);
std::int32_t ZavHC_ResetEncoder(int k, int value);
std::int32_t ZavHC_Command8(int k);
std::int32_t ZavHC_SetEncoderRatio(int k, int multiply, int divide);
std::int32_t ZavHC_GetHeadTemperature(int k, int channel);
std::int32_t ZavHC_SetHeadTemperature(int k, int channel, int hundredths);
std::int32_t ZavHC_GetSwatheMemory(int k);
int ZavHC_Command14();
int ZavHC_SuspendPrinting(int flag);
std::int32_t ZavHC_DownloadWaveform(int k, int channel, const std::uint8_t* block, int count);
std::int32_t ZavHC_EnableChannels(int k, int mask);
// Command 0 then 21; 1 when both exchanges succeeded.
int ZavHC_GetVersions(int k, std::int32_t* version, std::uint32_t* boards);
std::int32_t ZavHC_Command22(int k, int value);
std::int32_t ZavHC_Command23(int k, int value);
// The voltage setting and four trims; 1 when all 20 bytes arrived.
int ZavHC_ReadHeadVoltage(int k, int channel, float* voltage, float trims[4]);
std::int32_t ZavHC_SetHeadVoltage(int k, int channel, float voltage);
std::int32_t ZavHC_RequestStatus(int k);
// Command 31 into 8 x 384 bytes; 1, or 0 when a write failed.
int ZavHC_ReadDropCounters(std::uint8_t* counters);
void ZavHC_Command32();
// Commands 4 (disable) and 15 (word 1: 1 for a job from the RIP) to every controller in use
// under all eight locks, then both replies of each.
void ZavHC_StopPrinting(int rip_job);
std::int32_t ZavHC_SetFire6(int k, int interval, int duration, int value);
std::int32_t ZavHC_Command35(int k, int channel);
std::int32_t ZavHC_Command36(int k, int channel, int value);
std::int32_t ZavHC_SetHeadTrims(int k, int channel, const std::uint8_t trims[16]);
int ZavHC_GetUpdateProgress();
void ZavHC_SetReportInterval(int milliseconds);
void ZavHC_Command42(int milliseconds);
std::int32_t ZavHC_SendText(const char* text, const char* number, char character);
std::int32_t ZavHC_SetHeadXT(int k, int channel, const char code[4], int first, int second);
// The serial, and its 10-byte text into text (cleared first); 0 on failure.
std::int32_t ZavHC_ReadHeadSerial(int k, int channel, char text[10]);
bool ZavHC_GetHeadSpit();
bool ZavHC_Spit(int kind, int position);
int ZavHC_SetHeadsPower(int on);
int ZavHC_SetHeadDriverAndHeater(int driver, int heater);
int ZavHC_PollStatus();
// At a job's start: keeps the drop counters as they stand, so that ZavHC_ReadInkUsage books
// only what they counted since.
void ZavHC_MarkInkUsageStart();
// The ink of each row since the job's start (ZavHC_MarkInkUsageStart), to the host.
void ZavHC_ReadInkUsage();
void ResetEncoder(int value);

int HEAD_SetHeadTemperature(int row, int position, float degrees);
float HEAD_GetHeadTemperature(int row, int position);
void HEAD_SetHeadVoltage(int row, int position, float voltage);
void HEAD_SetHeadVoltageTrims(int row, int position, const std::uint8_t trims[16]);
void HEAD_SetHeadTemperatures(int on);
int HEAD_SuspendPrinting(int flag);
