#pragma once
// The registry of parameters: the id table, the unnumbered list, the table sorted by name, the
// file table with its change counts, the shared dummy parameter, the loading flag and the saver
// thread that rewrites a parameter file about one second after one of its parameters changed.
//
// One registry serves the process (built on first use, never destroyed: its saver runs until
// the process ends). Tests install a registry of their own with ScopedParmRegistry, so that each
// starts with empty tables; parameters register with the registry current at their creation.
//
// Threads: registration on the defining threads (static initialisers, the user-interface
// thread), Load on the boot thread, lookups and change counts from any thread, file writing on
// the saver thread and at exit. The sorted and file tables never change once built.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/parm.h"
#include "platform/sync.h"
#include "platform/thread.h"

class QELlog;

class ParmRegistry {
 public:
  static constexpr std::int64_t kSaverWaitMs = 10'000;  // pick-up of bound variables
  static constexpr std::int64_t kCoalesceMs = 1'000;    // a burst of changes is written once

  struct Options {
    // Load starts the saver thread; tests drive the saver with RunSaverOnce instead.
    bool start_saver_thread = true;
    // Where the registry logs; null for the process-wide logger.
    QELlog* log = nullptr;
  };

  // Sends one parameter's value to its sharing subscribers (installed by the sharing module).
  using ShareSender = void (*)(QELparm& parm);
  // The registered page of that name, or null (installed by the framework UI).
  using PageLookup = QELpage* (*)(const char* page_name);

  ParmRegistry();
  explicit ParmRegistry(Options options);
  // Stops and joins the saver thread. The parameters must outlive it.
  ~ParmRegistry();
  // Ends the saver thread (a save it runs completes first); saves are then the caller's.
  void StopSaver();
  ParmRegistry(const ParmRegistry&) = delete;
  ParmRegistry& operator=(const ParmRegistry&) = delete;

  // The installed registry, else the process-wide one.
  static ParmRegistry& Current();

  QELparm& Dummy() { return dummy_; }
  QELparm* Find(std::string_view name);
  QELparm& ById(int id);
  QELparm& ByIdStrict(int id);
  bool Load();
  bool SaveChanged(bool pick_up_variables);

  // One turn of the saver: waits up to wait_ms for a change; on a change sleeps the coalescing
  // second and writes the files with changes, on a time-out picks up bound variables and writes.
  // False when the wait failed or the registry is stopping (the thread then ends).
  bool RunSaverOnce(std::int64_t wait_ms);

  bool Loading() const { return loading_.load(std::memory_order_acquire); }
  bool TablesBuilt() const { return tables_built_.load(std::memory_order_acquire); }
  int NamedCount() const;
  int Capacity() const;
  // The file table (empty before the first Load).
  int FileCount() const;
  std::string FileName(int index) const;
  int PendingChanges(int index) const;
  std::vector<QELparm*> FileMembers(int index) const;

  void SetShareSender(ShareSender sender) {
    share_sender_.store(sender, std::memory_order_release);
  }
  void SetPageLookup(PageLookup lookup) { page_lookup_.store(lookup, std::memory_order_release); }

 private:
  friend class QELparm;
  friend class ScopedParmRegistry;

  struct FileGroup {
    explicit FileGroup(std::string file_name) : name(std::move(file_name)) {}
    const std::string name;         // the prefix and ".par"
    std::vector<QELparm*> members;  // in the order of the sorted table
    std::atomic<int> changes{0};    // changes not yet written
    bool failed = false;            // the last write failed (guarded by save_mu_)
  };

  static std::atomic<ParmRegistry*>& Installed();

  // Registration, called by QELparm with the parameter's lock released.
  void Enter(QELparm& parm, int id, bool named);
  void BuildTablesOnce();
  bool LoadFile(FileGroup& file);
  bool WritePending();
  void CountChange(int file_group);
  void SendToPeers(QELparm& parm);
  QELpage* LookUpPage(const char* name) const;
  int LogCategory() const { return log_category_.load(std::memory_order_acquire); }
  QELlog* Log() const;
  void SaverLoop();

  const Options options_;
  mutable std::mutex mu_;  // registration: the id table, the unnumbered list, the named count
  std::vector<QELparm*> id_table_;
  std::vector<QELparm*> unnumbered_;
  int named_count_ = 0;

  // Built once by the first Load, then read without a lock.
  std::atomic<bool> tables_built_{false};
  std::vector<std::string> sorted_names_;  // the names at build time: lookups stay ordered
  std::vector<QELparm*> sorted_;
  std::vector<std::unique_ptr<FileGroup>> files_;

  std::atomic<bool> loading_{false};
  std::atomic<int> log_category_{0};
  std::mutex load_mu_;  // one Load at a time
  std::mutex save_mu_;  // one writer of the files at a time
  platform::Event saver_event_{false, false};
  std::atomic<bool> stopping_{false};
  std::atomic<ShareSender> share_sender_{nullptr};
  std::atomic<PageLookup> page_lookup_{nullptr};
  QELparm dummy_;
  platform::Thread saver_;
};

// Makes a registry current for the life of a scope (tests).
class ScopedParmRegistry {
 public:
  explicit ScopedParmRegistry(ParmRegistry& registry);
  ~ScopedParmRegistry();
  ScopedParmRegistry(const ScopedParmRegistry&) = delete;
  ScopedParmRegistry& operator=(const ScopedParmRegistry&) = delete;

 private:
  ParmRegistry* previous_;
};
