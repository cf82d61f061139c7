// VantelFlash: writes a Motorola S-record firmware into one CAN board through its boot loader.
//   VantelFlash [-reset] [-log] -node=N|-node=0xN FILE
// The exit code is the result (0 done; 1-19 as the printed texts say).

#include <cstdio>

#include "canflash/flash_tool.h"

int main(int argc, char** argv) {
  return canflash::RunVantelFlash(argc, argv, stdin, stdout, stderr);
}
