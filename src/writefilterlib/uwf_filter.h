#pragma once
// The Unified Write Filter back end: drives the filter through its WMI classes "UWF_Filter"
// (state and protection) and "UWF_Volume" (commits) in the namespace
// "ROOT\standardcimv2\embedded", over the COM of wmi.h.

#include <atomic>
#include <memory>
#include <string>

#include "writefilterlib/wmi.h"
#include "writefilterlib/write_filter.h"

// 1 while this library holds a COM initialisation of its own (from Init to Shutdown).
inline std::atomic<int> ComInitCount{0};

class UWFFilter final : public IWriteFilter {
 public:
  // Settings are not used by this back end.
  void Init(const WriteFilterSettings& settings) override;
  void Shutdown() override;
  void GetState(bool (&state)[2]) override;
  void Enable() override;
  void Disable() override;
  void CommitFile(const char* path) override;

 private:
  using Object = writefilter::wmi::Object;
  using Enumerator = writefilter::wmi::Enumerator;
  using HResult = writefilter::wmi::HResult;

  void Connect();
  writefilter::wmi::Services& Connection() const;
  // Runs "SELECT * FROM <name>"; throws when the query cannot run.
  std::unique_ptr<Enumerator> Query(const std::wstring& class_name) const;
  // The query's first object; null, with *result saying why, when there is none.
  std::unique_ptr<Object> QueryFirst(const std::wstring& class_name, HResult* result) const;
  void RunFilterMethod(const std::wstring& method);

  writefilter::wmi::Com* com_ = nullptr;  // the COM that Init used; Shutdown undoes it there
  std::unique_ptr<writefilter::wmi::Services> services_;
};
