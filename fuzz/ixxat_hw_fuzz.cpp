// libFuzzer target: the CAN card's configuration file ("ixxat_hw.txt"), read for the registered
// boards and for a board's preparation. No more boards are registered than the file has lines,
// and a board the file does not name among the present ones (with "board" lines) is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/vci2.h"
#include "temp_workdir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "ixxat-hw");
  setenv("PLX_IXXAT_HW", "ixxat_hw.txt", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out("ixxat_hw.txt", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (!text.empty() && text.back() != '\n') ++lines;
  if (platform::vci2::RegisteredBoards().size() > lines) __builtin_trap();
  // A board type no file names: never present, whatever the lines say.
  if (text.find("board") == std::string_view::npos &&
      platform::vci2::VCI2_PrepareBoard(3, 1) >= 0)
    __builtin_trap();
  const int board = platform::vci2::VCI2_PrepareBoard(7, 0);
  if (board >= 0) platform::vci2::VCI_CancelBoard(board);
  return 0;
}
