#pragma once
// The head-controller program: the newest package "Stravolin-<n>.pkg" in the updates folder (its
// version number and bytes, kept while the controllers connect, for the physical controllers
// whose version differs), and in virtual mode one process of the program per controller in use,
// started detached, below normal priority, with no inherited descriptors.
//
// Threads: both run at the start of ZavHC_ConnectAll, on the head initialisation thread.

#include <string>
#include <vector>

#include "print/head_host.h"

namespace print {

// Finds the newest package and reads it into the link's memory (version 0 and no bytes when
// there is none or it cannot be read).
void ReadHeadControllerPackage(const HeadSettings& settings);

struct ProgramStart {
  std::string command_line;  // as logged: "Stravolin.exe -vk1  -150dpi"
  std::vector<std::string> argv;
  std::string directory;
  int controller = 0;  // 0-based
};
// The command lines for the controllers in use (channel masks), in controller order.
std::vector<ProgramStart> HeadControllerPrograms(const HeadSettings& settings);
// Unpacks the package on an embedded edition, then starts the programs: one per controller
// for the life of this process, started again only after it has ended.
void StartHeadControllerPrograms(const HeadSettings& settings);
// Ends the programs this process started (tests; the application leaves them running).
void StopStartedHeadControllers();

}  // namespace print
