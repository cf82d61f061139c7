#include "frameworklib/parm_registry.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "frameworklib/bounded_file.h"
#include "frameworklib/log.h"
#include "frameworklib/parm_file.h"
#include "frameworklib/writefilter.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

bool NameLess(std::string_view a, std::string_view b) { return a < b; }  // byte order

// Clears a flag however the scope ends.
class FlagScope {
 public:
  explicit FlagScope(std::atomic<bool>& flag) : flag_(flag) {
    flag_.store(true, std::memory_order_release);
  }
  ~FlagScope() { flag_.store(false, std::memory_order_release); }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

ParmRegistry::ParmRegistry() : ParmRegistry(Options{}) {}

ParmRegistry::ParmRegistry(Options options) : options_(options), dummy_(QELparm::DummyTag{}) {}

ParmRegistry::~ParmRegistry() { StopSaver(); }

void ParmRegistry::StopSaver() {
  stopping_.store(true, std::memory_order_release);
  saver_event_.Set();
  saver_.Join();
}

std::atomic<ParmRegistry*>& ParmRegistry::Installed() {
  static std::atomic<ParmRegistry*> installed{nullptr};
  return installed;
}

ParmRegistry& ParmRegistry::Current() {
  if (ParmRegistry* r = Installed().load(std::memory_order_acquire)) return *r;
  // Never destroyed: the saver runs until the process ends.
  static ParmRegistry* const process = new ParmRegistry();
  return *process;
}

ScopedParmRegistry::ScopedParmRegistry(ParmRegistry& registry)
    : previous_(ParmRegistry::Installed().exchange(&registry, std::memory_order_acq_rel)) {}

ScopedParmRegistry::~ScopedParmRegistry() {
  ParmRegistry::Installed().store(previous_, std::memory_order_release);
}

void ParmRegistry::Enter(QELparm& parm, int id, bool named) {
  std::lock_guard lock(mu_);
  if (named && tables_built_.load(std::memory_order_acquire))
    throw std::logic_error("Cannot create new named parms after 'Load()'");
  if (id < 0) throw std::logic_error("Parameter ID out of bound");
  if (id > 0) {
    const auto slot = static_cast<std::size_t>(id);
    if (slot >= id_table_.size()) id_table_.resize(slot + 17, nullptr);
    id_table_[slot] = &parm;
  } else if (!parm.in_unnumbered_list_) {
    // A mirror redefined again keeps its one entry.
    unnumbered_.push_back(&parm);
    parm.in_unnumbered_list_ = true;
  }
  if (named) ++named_count_;
}

QELparm* ParmRegistry::Find(std::string_view name) {
  if (!TablesBuilt()) return &dummy_;
  const auto it =
      std::lower_bound(sorted_names_.begin(), sorted_names_.end(), name,
                       [](const std::string& a, std::string_view b) { return NameLess(a, b); });
  if (it == sorted_names_.end() || *it != name) return &dummy_;
  return sorted_[static_cast<std::size_t>(it - sorted_names_.begin())];
}

QELparm& ParmRegistry::ById(int id) {
  std::lock_guard lock(mu_);
  if (id > 0 && static_cast<std::size_t>(id) < id_table_.size() &&
      id_table_[static_cast<std::size_t>(id)])
    return *id_table_[static_cast<std::size_t>(id)];
  return dummy_;
}

QELparm& ParmRegistry::ByIdStrict(int id) {
  std::lock_guard lock(mu_);
  if (id_table_.empty()) throw std::logic_error("Cannot access parameter before calling 'Load()'");
  if (id < 0 || static_cast<std::size_t>(id) >= id_table_.size())
    throw std::logic_error("Parameter ID out of bound");
  QELparm* p = id_table_[static_cast<std::size_t>(id)];
  if (!p) throw std::logic_error("Invalid parameter ID");
  return *p;
}

int ParmRegistry::NamedCount() const {
  std::lock_guard lock(mu_);
  return named_count_;
}

int ParmRegistry::Capacity() const {
  std::lock_guard lock(mu_);
  return id_table_.empty() ? 0 : static_cast<int>(id_table_.size() - 1);
}

int ParmRegistry::FileCount() const { return TablesBuilt() ? static_cast<int>(files_.size()) : 0; }

std::string ParmRegistry::FileName(int index) const {
  if (index < 0 || index >= FileCount()) return {};
  return files_[static_cast<std::size_t>(index)]->name;
}

int ParmRegistry::PendingChanges(int index) const {
  if (index < 0 || index >= FileCount()) return 0;
  return files_[static_cast<std::size_t>(index)]->changes.load(std::memory_order_acquire);
}

std::vector<QELparm*> ParmRegistry::FileMembers(int index) const {
  if (index < 0 || index >= FileCount()) return {};
  return files_[static_cast<std::size_t>(index)]->members;
}

QELlog* ParmRegistry::Log() const { return options_.log ? options_.log : GetLog(); }

void ParmRegistry::SendToPeers(QELparm& parm) {
  const ShareSender sender = share_sender_.load(std::memory_order_acquire);
  if (sender && parm.Subscribers()) sender(parm);
}

QELpage* ParmRegistry::LookUpPage(const char* name) const {
  const PageLookup lookup = page_lookup_.load(std::memory_order_acquire);
  return lookup && name ? lookup(name) : nullptr;
}

void ParmRegistry::CountChange(int file_group) {
  if (file_group < 0 || file_group >= FileCount()) return;
  files_[static_cast<std::size_t>(file_group)]->changes.fetch_add(1, std::memory_order_acq_rel);
  saver_event_.Set();
}

void ParmRegistry::BuildTablesOnce() {
  if (TablesBuilt()) return;
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, QELparm*>> named;
  named.reserve(static_cast<std::size_t>(named_count_));
  auto add = [&](QELparm* p) {
    if (!p) return;
    std::string name = p->Name();
    if (!name.empty()) named.emplace_back(std::move(name), p);
  };
  for (std::size_t id = 1; id < id_table_.size(); ++id) add(id_table_[id]);
  for (QELparm* p : unnumbered_) add(p);
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return NameLess(a.first, b.first); });

  sorted_names_.reserve(named.size());
  sorted_.reserve(named.size());
  // A file holds every parameter of its prefix; a prefix's parameters need not be contiguous
  // in name order ("A", "A+", "A.x"), so each file keeps its own member list.
  std::unordered_map<std::string, int> file_of_prefix;
  for (auto& [name, parm] : named) {
    const std::string prefix(parm_file::Prefix(name));
    const auto [it, inserted] = file_of_prefix.try_emplace(prefix, static_cast<int>(files_.size()));
    if (inserted) files_.push_back(std::make_unique<FileGroup>(prefix + ".par"));
    files_[static_cast<std::size_t>(it->second)]->members.push_back(parm);
    parm->SetFileGroup(it->second);
    sorted_names_.push_back(std::move(name));
    sorted_.push_back(parm);
  }
  tables_built_.store(true, std::memory_order_release);
  if (options_.start_saver_thread)
    saver_ =
        platform::Thread("ParmSaver", platform::ThreadPriority::Lowest, [this] { SaverLoop(); });
}

bool ParmRegistry::Load() {
  std::lock_guard load_lock(load_mu_);
  FlagScope loading(loading_);
  log_category_.store(RegisterLogCategory(Log(), "Parms"), std::memory_order_release);
  BuildTablesOnce();
  bool all_read = true;
  for (auto& file : files_) all_read = LoadFile(*file) && all_read;
  return all_read;
}

bool ParmRegistry::LoadFile(FileGroup& file) {
  const std::optional<std::string> content = ReadBoundedFile(file.name, file_limits::kParameters);
  if (!content) {
    if (!platform::FileExists(file.name) && !platform::DirectoryExists(file.name)) {
      // A new file: the saver writes it with the current values at its next pass.
      file.changes.store(static_cast<int>(file.members.size()), std::memory_order_release);
    } else {
      // An existing file that cannot be read is left alone until one of its values changes.
      LogPrint(Log(), LogCategory(), "%s cannot be read, defaults kept", file.name.c_str());
    }
    return false;
  }
  int not_applied = 0;
  std::size_t first_line = 0;
  parm_file::ForEachLine(*content, [&](const parm_file::Line& line) {
    bool applied = true;
    if (!line.has_equals) {
      applied = line.text.empty();
    } else if (QELparm* p = Find(line.key); p != &dummy_) {
      // A key that no parameter has is ignored; the next write of the file drops it.
      applied = p->SetFileText(line.value);
      p->KeepLoaded();
    }
    if (!applied && not_applied++ == 0) first_line = line.number;
  });
  if (not_applied > 0)
    LogPrint(Log(), LogCategory(), "%s: %d lines not applied, first at line %zu", file.name.c_str(),
             not_applied, first_line);
  return true;
}

bool ParmRegistry::SaveChanged(bool pick_up_variables) {
  if (!TablesBuilt()) return true;
  if (pick_up_variables)
    for (QELparm* p : sorted_)
      if (p->PickUpVariable()) p->AfterChange(true);
  return WritePending();
}

bool ParmRegistry::WritePending() {
  std::lock_guard lock(save_mu_);
  bool all_written = true;
  for (auto& file : files_) {
    const int count = file->changes.load(std::memory_order_acquire);
    if (count == 0) continue;
    LogPrint(Log(), LogCategory(), "saving %s (%d items modified)", file->name.c_str(), count);
    std::string text;
    text.reserve(file->members.size() * 40);
    for (QELparm* p : file->members) p->AppendFileLine(text);
    // Written whole under a temporary name and renamed over the old file: a failed write or a
    // power cut leaves the previous file, and the changes stay counted for the next pass.
    const bool written = platform::WriteTextFileAtomic(file->name, text);
    const bool committed = written && CommitFile(file->name.c_str());
    if (!committed) {
      if (!file->failed)
        LogPrint(Log(), LogCategory(), "%s could not be %s", file->name.c_str(),
                 written ? "committed" : "written");
      file->failed = true;
      all_written = false;
      continue;
    }
    file->failed = false;
    // Changes counted while the file was being written stay for the next pass.
    file->changes.fetch_sub(count, std::memory_order_acq_rel);
  }
  return all_written;
}

bool ParmRegistry::RunSaverOnce(std::int64_t wait_ms) {
  const int woken = platform::WaitAny({&saver_event_}, wait_ms);
  if (stopping_.load(std::memory_order_acquire)) return false;
  if (woken == 0) {
    platform::SleepMs(kCoalesceMs);
    if (stopping_.load(std::memory_order_acquire)) return false;
    WritePending();
    return true;
  }
  if (woken == -1) {
    SaveChanged(true);
    return true;
  }
  return false;
}

void ParmRegistry::SaverLoop() {
  while (RunSaverOnce(kSaverWaitMs)) {
  }
}
