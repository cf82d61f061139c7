// libFuzzer target: the printer's data files read from whatever bytes they hold (event list and
// log, info and counters, heads history, printed jobs in every form, ink usage, environment log)
// and the text repairs applied to their fields.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/plx_counters.h"
#include "app/core/plx_environment_log.h"
#include "app/core/plx_events.h"
#include "app/core/plx_heads_history.h"
#include "app/core/plx_ink_usage.h"
#include "app/core/plx_job_records.h"
#include "platform/files.h"
#include "temp_workdir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "data-files-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const char* const files[] = {"events2.dat", "events.log",     "info.dat",     "counters2.dat",
                               "heads.dat",   "printjobs5.dat", "inkusage.dat", "envlog.dat"};
  for (const char* f : files) platform::WriteFileAtomic(f, bytes);

  PlxEventList events;
  events.Load();
  if (events.ReadLog().size() != size / 128) __builtin_trap();
  PlxMachineData machine;
  machine.LoadInfoAndCounters();
  PlxHeadsHistory heads;
  heads.Load();
  PlxPrintedJobs jobs;
  jobs.Load({"Not set"});
  PlxInkUsage usage;
  usage.Load(jobs.Get(false));
  for (const auto& day : BuildEnvironmentHistory(data, size)) {
    (void)day;
  }
  std::string text(bytes.substr(0, 64));
  NormaliseOrderNumber(text);

  // Older forms of the job list, converted when the current file is missing.
  platform::RemoveFile("printjobs5.dat");
  for (const char* f : {"printjobs4.dat", "printjobs3.dat", "printjobs2.dat"})
    platform::WriteFileAtomic(f, bytes);
  jobs.Load({"Not set", "[A] Ink"});
  platform::RemoveFile("printjobs5.dat");
  platform::RemoveFile("printjobs2.dat");
  platform::RemoveFile("events.log");
  return 0;
}
