#include "machine/machine_errors.h"

#include "frameworklib/errors.h"

namespace {

// A sub-code of -1 registers the code without one.
struct ErrorText {
  int code;
  int sub1;
  const char* message;
  int flags;
};

constexpr int kNoSubCode = -1;

constexpr ErrorText kApplicationErrors[] = {
    {202, kNoSubCode, "<Invalid parameter data>|", 32},
    {206, kNoSubCode, "<Fatal error!>|<SafetyPLC need to be updated!>", 4},
    {224, kNoSubCode, "<Head communication failure>", 2048},
    {225, 1, "<Head communication timeout>|<Trigger failure>", 2048},
    {225, 0, "<Head communication timeout>", 2048},
    {226, kNoSubCode, "<Head failure!>", 2048},
    {241, kNoSubCode, "<Network init failed>", 32},
    {243, kNoSubCode, "<Can't open data port>", 32},
    {244, kNoSubCode, "<Can't open status port>", 32},
    {245, kNoSubCode, "<Can't open control port>", 32},
    {246, kNoSubCode, "<Can't open HTTP port>", 32},
    {248, 2, "<RIP command error>|<Incomplete sequence>", 32},
    {248, 1, "<RIP command error>|<XG must be sent after XR and XP>", 32},
    {248, 0, "<RIP command error>", 32},
    {249, 6, "<RIP parameter error>|<Print mode not implemented in this firmware version>", 32},
    {249, 5, "<RIP parameter error>|<Print mode not available in this configuration>", 32},
    {249, 4, "<RIP parameter error>|<Invalid data line length>", 32},
    {249, 3, "<RIP parameter error>|<Invalid XG parms>", 32},
    {249, 1, "<RIP parameter error>|<Invalid image width>", 32},
    {249, 0, "<RIP parameter error>", 32},
    {260, 0, "<X start overrun out of range>", 32},
    {261, 0, "<X end overrun out of range>", 32},
};

}  // namespace

void RegisterApplicationErrors() {
  for (const ErrorText& e : kApplicationErrors) {
    if (e.sub1 == kNoSubCode) {
      RegisterError(e.code, e.message, e.flags);
    } else {
      RegisterError(e.code, e.sub1, e.message, e.flags);
    }
  }
}
