#pragma once
// Reads any bytes as "admins.dat" and "users.dat" (the first byte tells how many 64-byte
// records of the rest go to "admins.dat"). Loading rewrites both files: they must hold exactly
// the whole records read (a shorter tail dropped), a second load of them must give the same
// accounts, every account's name fits its field and its level lies in 0-5, and an account added
// afterwards logs in with its level whatever the records beside it hold. Shared by the fuzz
// target and the regression test.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/users.h"
#include "platform/files.h"

namespace accounts_fuzz {

struct Account {
  std::string name;
  int level = 0;
  bool operator==(const Account&) const = default;
};

inline std::vector<Account> List(const UserAccounts& accounts, int kind) {
  std::vector<Account> out;
  Account a;
  for (int i = 0; accounts.GetUser(kind, i, &a.name, &a.level); ++i) out.push_back(a);
  return out;
}

inline void WriteBytes(const char* path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string CheckLists(const UserAccounts& accounts) {
  for (int kind : {kUsersList, kAdminsList})
    for (const Account& a : List(accounts, kind)) {
      if (a.name.size() > kMaxUserNameChars || a.name.find('\0') != std::string::npos)
        return "name \"" + a.name + "\" beyond its field";
      if (a.level < 0 || a.level > kAccessHighest) return "level " + std::to_string(a.level) + " out of range";
    }
  return "";
}

inline std::string CheckAccounts(std::string_view bytes) {
  if (bytes.empty()) return "";
  const std::string_view rest = bytes.substr(1);
  const std::size_t split = std::min(rest.size(), std::size_t{static_cast<std::uint8_t>(bytes[0])} * kUserRecordSize);
  const std::string_view admins = rest.substr(0, split), users = rest.substr(split);
  WriteBytes(UserAccounts::kAdminsFile, admins);
  WriteBytes(UserAccounts::kUsersFile, users);

  UserAccounts accounts;
  if (!accounts.LoadUsers(UserAccounts::kAdminsFile, UserAccounts::kUsersFile))
    return "files within their limits were refused";
  // Written back whole records as read.
  for (const auto& [path, read] : {std::pair{UserAccounts::kAdminsFile, admins}, {UserAccounts::kUsersFile, users}}) {
    const std::optional<std::string> written = platform::ReadFile(path);
    const std::string_view whole = read.substr(0, read.size() / kUserRecordSize * kUserRecordSize);
    if (!written || *written != whole) return std::string("\"") + path + "\" not written back as read";
  }
  if (const std::string problem = CheckLists(accounts); !problem.empty()) return problem;
  if (List(accounts, kUsersList).size() != users.size() / kUserRecordSize ||
      List(accounts, kAdminsList).size() != admins.size() / kUserRecordSize)
    return "not every record read";
  (void)accounts.IsAdminsFileNewer(UserAccounts::kAdminsFile);

  UserAccounts again;
  if (!again.LoadUsers(UserAccounts::kAdminsFile, UserAccounts::kUsersFile)) return "the rewritten files were refused";
  for (int kind : {kUsersList, kAdminsList})
    if (List(again, kind) != List(accounts, kind)) return "the rewritten files read differently";

  // An account added beside whatever was read logs in with its level.
  const std::string password(rest.substr(0, std::min<std::size_t>(rest.size(), kMaxPasswordChars)));
  const std::string name = "fuzz-added";
  const int added = again.AddUser(kUsersList, name, password, password, 2);
  std::string who = name;
  const int level = again.Authenticate(who, password, true);
  if (added == kUserOk && level != 2) return "the added account logs in with level " + std::to_string(level);
  if (added == kUserOk && !again.DeleteUser(name)) return "the added account cannot be deleted";
  return CheckLists(again);
}

}  // namespace accounts_fuzz
