#pragma once
// The library's inside: the exception that carries a failure to the function interface, the
// back-end interface and the singleton that owns the chosen back end.

#include <exception>
#include <memory>
#include <string>

#include "writefilterlib/writefilterlib.h"

// The only exception the library raises itself; code is the result the interface returns.
class WriteFilterException : public std::exception {
 public:
  WriteFilterException(std::string message, int code) : message_(std::move(message)), code_(code) {}
  const char* what() const noexcept override { return message_.c_str(); }
  int code() const noexcept { return code_; }

 private:
  std::string message_;
  int code_;
};

// A write-filter back end. Every operation reports failure by throwing WriteFilterException.
// Init and Shutdown run only inside WriteFilterStartup / WriteFilterCleanup; the rest may run on
// several threads at once.
class IWriteFilter {
 public:
  virtual ~IWriteFilter() = default;
  // Loads or connects the filter; on failure undoes its own partial work before throwing.
  virtual void Init(const WriteFilterSettings& settings) = 0;
  // Releases what Init acquired; harmless when Init failed or never ran.
  virtual void Shutdown() = 0;
  // state[0]: protected in this boot; state[1]: protected after the next boot.
  virtual void GetState(bool (&state)[2]) = 0;
  virtual void Enable() = 0;
  virtual void Disable() = 0;
  // path: UTF-8.
  virtual void CommitFile(const char* path) = 0;
};

// The library's singleton: owns at most one back end, chosen by the system version in init.
class WriteFilterApp {
 public:
  // Chooses, creates and starts the back end; on failure runs cleanup and throws.
  void init(const WriteFilterSettings& settings);
  // Shuts the back end down and deletes it (also when Shutdown throws).
  void cleanup();
  void enable();
  void disable();
  void getState(bool (&state)[2]);
  void commitFile(const char* path);

 private:
  IWriteFilter& Backend();
  std::unique_ptr<IWriteFilter> backend_;
};
