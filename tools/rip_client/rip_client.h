#pragma once
// A RIP speaking DataPort: builds a job's command stream from a seeded raster (the parameters
// "J", "U", "S", "R", "P", "G", then per raster line one "D" per colour and an "L", then the
// final height "Y" when asked, then "E"),
// keeps each colour's SHA-256 over the lines it sent, and sends the stream to the printer over
// loopback with optional faults: a stall after some bytes, or a dropped connection.

#include <cstdint>
#include <string>
#include <vector>

namespace rip {

using Bytes = std::vector<std::uint8_t>;

struct JobSpec {
  std::string name = "rip_client job";
  std::string uuid = "00000000-0000-0000-0000-000000000000";
  std::uint32_t width = 256;  // pixels
  std::uint32_t height = 16;  // raster lines
  std::uint16_t x_resolution = 600;
  std::uint16_t y_resolution = 600;
  std::uint8_t passes = 2;
  std::uint8_t direction = 1;
  std::uint8_t high_quality = 0;
  std::uint8_t drops_per_dot = 3;  // below 4: 2 bits per pixel, else 4
  int colors = 4;
  std::uint64_t seed = 1;
  // Every n-th line of a colour is sent blank (0: none).
  int blank_every = 0;
  // The height the job announces at its start when the RIP learns the real one (height) only at
  // its end and sends it as "Y" before "E" (0: the height, no "Y").
  std::uint32_t announced_height = 0;
};

struct BuiltJob {
  Bytes stream;
  // Per colour: SHA-256 over its lines as the printer stores them (blank lines as zeroes).
  std::vector<std::string> color_sha256;
  std::uint32_t line_bytes = 0;
};

// One command: "X", letter, N, the parameters (one 0 byte when there are none).
Bytes Command(char letter, const Bytes& params);
std::uint32_t LineBytes(const JobSpec& job);
BuiltJob BuildJob(const JobSpec& job);

struct SendFaults {
  std::size_t stall_after = 0;  // bytes sent before the stall (0: none)
  int stall_ms = 0;
  std::size_t drop_after = 0;  // close the connection after this many bytes (0: never)
};

// Connects to 127.0.0.1:port and sends the bytes; false when the connection failed or was lost.
bool SendToPrinter(std::uint16_t port, const Bytes& stream, const SendFaults& faults = {});

struct HostileCase {
  std::string name;
  Bytes stream;
};
// Command sequences a misbehaving RIP might send: unknown letters, bad markers, truncation,
// lengths that do not fit, every "G" rule, long texts and order numbers, colours beyond the
// channels, sizes of 0 or negative.
std::vector<HostileCase> HostileSequences();

}  // namespace rip
