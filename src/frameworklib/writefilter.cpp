// Placeholder until the write-filter library is built: no filter on this machine.
#include "frameworklib/writefilter.h"

bool WriteFilterInit() {
  if (WriteFilterInitDone.exchange(true)) return false;
  WriteFilterAvailable = false;
  EmbeddedEditionFlag = false;
  return true;
}
bool InitWriteFilterLibrary() { return true; }
bool InitSystemInfo() { return true; }
int WriteFilterShutdown() {
  WriteFilterAvailable = false;
  WriteFilterInitDone = false;
  return 0;
}
bool CommitFile(const char*) { return true; }
bool CommitFileW(const wchar_t*) { return true; }
bool CommitDirectory(const char*) { return true; }
bool EnableWriteFilter() { return false; }
bool DisableWriteFilter() { return false; }
bool IsWriteFilterEnabled() { return false; }
bool IsEmbeddedEdition() { return false; }
void WriteFilterLogSink(const char*, int) {}
