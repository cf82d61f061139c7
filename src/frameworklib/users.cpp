#include "frameworklib/users.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "frameworklib/bounded_file.h"
#include "frameworklib/utils.h"
#include "frameworklib/writefilter.h"
#include "platform/byte_order.h"
#include "platform/files.h"

namespace {

// The scramble's constants, fixed for every file the machines read. With the multiplier a
// multiple of the divisor and 2^32 / divisor a multiple of 256, no two bytes scramble alike, so
// comparing scrambled passwords is comparing passwords.
constexpr std::uint32_t kScrambleMultiplier = 0x0026B877;
constexpr std::uint32_t kScrambleDivisor = 0x3F23;
constexpr std::array<std::uint8_t, 32> kScrambleTable = {
    0xb2, 0xce, 0x2d, 0x97, 0xbc, 0x5e, 0x4a, 0xda, 0x75, 0x99, 0x79, 0x7a, 0x47, 0x06, 0x51, 0xf6,
    0x6d, 0x76, 0x6b, 0xc1, 0x35, 0x6f, 0xa5, 0xde, 0x36, 0x75, 0xb0, 0xfb, 0x61, 0x7c, 0x5c, 0xfa};

constexpr std::uint8_t ScrambleByte(char c, std::size_t i) {
  const auto product = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(c))) *
                       kScrambleMultiplier;
  return static_cast<std::uint8_t>((product / kScrambleDivisor) & 0xFF) ^ kScrambleTable[i % 32];
}

constexpr bool ScrambleIsOneToOne() {
  bool seen[256] = {};
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t s = ScrambleByte(static_cast<char>(b), 0);
    if (seen[s]) return false;
    seen[s] = true;
  }
  return true;
}
static_assert(ScrambleIsOneToOne());

// Revision and checksum of "admins.dat", inside its first record.
constexpr std::size_t kCrcOffset = 28;
constexpr std::size_t kRevisionOffset = 56;
constexpr std::size_t kCrcFrom = 32;

std::string_view Cut(std::string_view text, std::size_t max) {
  return text.substr(0, std::min(text.size(), max));
}

// The name as its field holds it, never beyond the field.
std::string_view NameOf(const UserRecord& r) { return {r.name, strnlen(r.name, kMaxUserNameChars)}; }

UserRecord Decode(const std::uint8_t* bytes) {
  UserRecord r{};
  std::memcpy(r.name, bytes, sizeof r.name);
  std::memcpy(r.password, bytes + 32, sizeof r.password);
  r.length = static_cast<std::int8_t>(bytes[62]);
  r.level = bytes[63];
  return r;
}

void Encode(const UserRecord& r, std::string& out) {
  out.append(r.name, sizeof r.name);
  out.append(reinterpret_cast<const char*>(r.password), sizeof r.password);
  out.push_back(static_cast<char>(r.length));
  out.push_back(static_cast<char>(r.level));
}

std::string EncodeAll(const std::vector<UserRecord>& list) {
  std::string out;
  out.reserve(list.size() * kUserRecordSize);
  for (const UserRecord& r : list) Encode(r, out);
  return out;
}

bool Matches(const UserRecord& r, const std::vector<std::uint8_t>& scrambled) {
  // A stored length outside the field never matches, so no compare reaches past the record.
  return r.length == static_cast<int>(scrambled.size()) &&
         std::equal(scrambled.begin(), scrambled.end(), r.password);
}

enum class Loaded : std::uint8_t { Missing, Replaced, Refused };

Loaded LoadList(const char* path, std::vector<UserRecord>& list) {
  if (!path || !*path || !platform::FileExists(path)) return Loaded::Missing;
  const std::optional<std::int64_t> size = platform::FileSize(path);
  if (!size || *size / static_cast<std::int64_t>(kUserRecordSize) > static_cast<std::int64_t>(kMaxUserRecords))
    return Loaded::Refused;
  const std::optional<std::string> data = ReadBoundedFile(path, file_limits::kAccounts);
  if (!data) return Loaded::Refused;
  const std::size_t count = data->size() / kUserRecordSize;  // a shorter tail is ignored
  if (count > kMaxUserRecords) return Loaded::Refused;
  std::vector<UserRecord> records;
  records.reserve(count);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->data());
  for (std::size_t i = 0; i < count; ++i) records.push_back(Decode(bytes + i * kUserRecordSize));
  list = std::move(records);
  return Loaded::Replaced;
}

bool WriteAndCommit(const char* path, const std::vector<UserRecord>& list) {
  return platform::WriteFileAtomic(path, EncodeAll(list)) && CommitFile(path);
}

int LevelOf(const UserRecord& r, bool admin) {
  return std::min<int>(r.level + (admin ? 1 : 0), kAccessHighest);
}

}  // namespace

std::vector<std::uint8_t> UserAccounts::Scramble(std::string_view password) {
  const std::string_view p = Cut(password, kMaxPasswordChars);
  std::vector<std::uint8_t> out(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) out[i] = ScrambleByte(p[i], i);
  return out;
}

bool UserAccounts::LoadUsers(const char* admins_path, const char* users_path) {
  std::lock_guard lock(mu_);
  const Loaded admins = LoadList(admins_path, admins_);
  const Loaded users = LoadList(users_path, users_);
  const bool saved = SaveLocked(admins != Loaded::Refused, users != Loaded::Refused);
  return saved && admins != Loaded::Refused && users != Loaded::Refused;
}

bool UserAccounts::SaveUsers() {
  std::lock_guard lock(mu_);
  return SaveLocked(true, true);
}

bool UserAccounts::SaveLocked(bool write_admins, bool write_users) {
  bool ok = true;
  if (write_admins) ok = WriteAndCommit(kAdminsFile, admins_) && ok;
  if (write_users) ok = WriteAndCommit(kUsersFile, users_) && ok;
  return ok;
}

int UserAccounts::Authenticate(std::string& name, std::string_view password, bool match_name) const {
  const std::vector<std::uint8_t> scrambled = Scramble(password);
  const std::string_view wanted = Cut(name, kMaxUserNameChars);
  std::lock_guard lock(mu_);
  const auto find = [&](const std::vector<UserRecord>& list) -> const UserRecord* {
    for (const UserRecord& r : list)
      if (Matches(r, scrambled) && (!match_name || NameOf(r) == wanted)) return &r;
    return nullptr;
  };
  int level = kAccessNone;
  std::string_view matched;
  if (const UserRecord* user = find(users_)) {
    level = LevelOf(*user, false);
    matched = NameOf(*user);
  }
  if (const UserRecord* admin = find(admins_)) {
    level = LevelOf(*admin, true);
    matched = NameOf(*admin);
  }
  if (name.empty()) name = std::string(matched);
  return level;
}

int UserAccounts::AddUser(int kind, std::string_view name, std::string_view password,
                          std::string_view confirmation, int level) {
  const std::string_view n = Cut(name, kMaxUserNameChars);
  const std::vector<std::uint8_t> scrambled = Scramble(password);
  std::lock_guard lock(mu_);
  if (FindUser(n)) return kUserNameTaken;
  if (password != confirmation) return kUserPasswordMismatch;
  if (PasswordTaken(scrambled, nullptr)) return kUserNameTaken;
  std::vector<UserRecord>* list = kind == kUsersList ? &users_ : kind == kAdminsList ? &admins_ : nullptr;
  if (list) {
    if (list->size() >= kMaxAccountsPerList) return kUserListFull;
    UserRecord r{};
    std::copy(n.begin(), n.end(), r.name);
    std::copy(scrambled.begin(), scrambled.end(), r.password);
    r.length = static_cast<std::int8_t>(scrambled.size());
    const int stored = kind == kAdminsList ? level - 1 : level;
    r.level = static_cast<std::uint8_t>(std::clamp(stored, 0, kAccessHighest));
    list->push_back(r);
  }
  SaveLocked(true, true);
  return kUserOk;
}

int UserAccounts::SetPassword(std::string_view name, std::string_view password) {
  const std::vector<std::uint8_t> scrambled = Scramble(password);
  std::lock_guard lock(mu_);
  UserRecord* r = FindUser(Cut(name, kMaxUserNameChars));
  if (!r) return kUserNotFound;
  if (PasswordTaken(scrambled, r)) return kUserPasswordTaken;
  // Bytes beyond the new length stay as they were (the first administrator record keeps its
  // revision there).
  r->length = static_cast<std::int8_t>(scrambled.size());
  std::copy(scrambled.begin(), scrambled.end(), r->password);
  SaveLocked(true, true);
  return kUserOk;
}

bool UserAccounts::DeleteUser(std::string_view name) {
  const std::string_view n = Cut(name, kMaxUserNameChars);
  std::lock_guard lock(mu_);
  for (std::vector<UserRecord>* list : {&admins_, &users_}) {
    const auto named = [&](const UserRecord& r) { return NameOf(r) == n; };
    const auto it = std::find_if(list->begin(), list->end(), named);
    if (it == list->end()) continue;
    list->erase(it);
    SaveLocked(true, true);
    return true;
  }
  return false;
}

bool UserAccounts::GetUser(int kind, int index, std::string* name, int* level) const {
  std::lock_guard lock(mu_);
  const std::vector<UserRecord>* list = kind == kUsersList ? &users_ : kind == kAdminsList ? &admins_ : nullptr;
  if (!list || index < 0 || static_cast<std::size_t>(index) >= list->size()) return false;
  const UserRecord& r = (*list)[static_cast<std::size_t>(index)];
  if (name) *name = std::string(NameOf(r));
  if (level) *level = LevelOf(r, kind == kAdminsList);
  return true;
}

bool UserAccounts::UserExists(std::string_view name) const {
  std::lock_guard lock(mu_);
  return FindUser(Cut(name, kMaxUserNameChars)) != nullptr;
}

bool UserAccounts::IsAdminsFileNewer(const char* path) const {
  if (!path || !platform::FileExists(path)) return false;
  // Shorter than one record: no revision and no checksum, so not a valid file; longer than the
  // list can hold: not one either.
  const std::optional<std::int64_t> size = platform::FileSize(path);
  constexpr auto kMaxBytes = static_cast<std::int64_t>((kMaxUserRecords + 1) * kUserRecordSize - 1);
  if (!size || *size < static_cast<std::int64_t>(kUserRecordSize) || *size > kMaxBytes) return false;
  const std::optional<std::string> data = ReadBoundedFile(path, file_limits::kAccounts);
  if (!data || data->size() < kUserRecordSize || data->size() > static_cast<std::size_t>(kMaxBytes))
    return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->data());
  std::uint32_t held = 0;
  {
    std::lock_guard lock(mu_);
    if (!admins_.empty()) held = platform::LoadLe32(admins_.front().password + (kRevisionOffset - 32));
  }
  if (platform::LoadLe32(bytes + kRevisionOffset) <= held) return false;
  const auto crc = Crc32(bytes + kCrcFrom, static_cast<int>(data->size() - kCrcFrom));
  return crc == platform::LoadLe32(bytes + kCrcOffset);
}

const UserRecord* UserAccounts::FindUser(std::string_view name) const {
  for (const std::vector<UserRecord>* list : {&admins_, &users_})
    for (const UserRecord& r : *list)
      if (NameOf(r) == name) return &r;
  return nullptr;
}

UserRecord* UserAccounts::FindUser(std::string_view name) {
  return const_cast<UserRecord*>(std::as_const(*this).FindUser(name));
}

bool UserAccounts::PasswordTaken(const std::vector<std::uint8_t>& scrambled, const UserRecord* except) const {
  for (const std::vector<UserRecord>* list : {&admins_, &users_})
    for (const UserRecord& r : *list)
      if (&r != except && Matches(r, scrambled)) return true;
  return false;
}
