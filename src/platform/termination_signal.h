#pragma once
// Stands in for the console's Ctrl-C and close notifications: SIGINT and SIGTERM become a
// waitable object, so that the user-interface thread can end its loop as the operator's Esc
// would. The signal handler only writes one byte into a pipe (async-signal-safe); everything
// else happens on the thread that waits.

#include "platform/sync.h"

namespace platform {

class TerminationSignal final : public Waitable {
 public:
  // Installs the handlers for SIGINT and SIGTERM; the previous ones come back on destruction.
  // One object at a time: a second one while the first lives installs nothing (Installed()).
  TerminationSignal();
  ~TerminationSignal() override;
  TerminationSignal(const TerminationSignal&) = delete;
  TerminationSignal& operator=(const TerminationSignal&) = delete;
  bool Installed() const { return installed_; }

 protected:
  // Consumes one pending signal.
  bool TryAcquire() override;
  int PollFd() const override { return read_fd_; }

 private:
  int read_fd_ = -1;  // the read end of the process's one signal pipe; -1 when not installed
  bool installed_ = false;
};

}  // namespace platform
