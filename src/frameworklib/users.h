#pragma once
// Accounts and access levels. Two lists of accounts, each a name, a scrambled password and an
// access level: the operators' accounts in "users.dat" and the maker's administrator accounts in
// "admins.dat" (supplied ready-made; its first record carries a revision and a checksum so that a
// newer copy on another drive can be recognised). Every change rewrites both files whole and
// commits them through the write filter.
//
// The scramble keeps passwords out of plain sight in the files; it is no protection against
// anyone who can read the files and this program.
//
// Threads: every operation may be called from any thread (the user interface, web connections,
// the ControlPort); one lock orders them, so a reader never sees a list half changed.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// One account, the same 64 bytes in memory and in both files.
struct UserRecord {
  char name[32];                // NUL-terminated, at most 31 characters
  std::uint8_t password[30];    // scrambled; only the first `length` bytes count
  std::int8_t length;           // number of password bytes
  std::uint8_t level;           // "users.dat": the access level; "admins.dat": the level minus 1
};
static_assert(sizeof(UserRecord) == 64);

inline constexpr std::size_t kUserRecordSize = 64;
inline constexpr std::size_t kMaxUserRecords = 32767;  // what a file may hold
// What AddUser fills a list up to: every change rewrites both files whole, so a list grown without
// bound makes each change slower and the files larger.
inline constexpr std::size_t kMaxAccountsPerList = 256;
inline constexpr std::size_t kMaxUserNameChars = 31;
inline constexpr std::size_t kMaxPasswordChars = 30;

// Access levels: 0 none, 1 User, 2 PowerUser, 3 Administrator, 4 the maker's administrator
// ("Zav-Administrator"), 5 the highest.
inline constexpr int kAccessNone = 0;
inline constexpr int kAccessHighest = 5;

// Results of AddUser and SetPassword. The first three have texts in the error registry.
inline constexpr int kUserOk = 0;
inline constexpr int kUserNameTaken = -1;        // "<Username already taken>"
inline constexpr int kUserPasswordTaken = -2;    // "<Duplicated password>"
inline constexpr int kUserPasswordMismatch = -3;  // "<Password mismatch>"
inline constexpr int kUserNotFound = -4;         // SetPassword: no account has that name
inline constexpr int kUserListFull = -5;         // AddUser: the list holds kMaxAccountsPerList

// The list kinds of AddUser and GetUser.
inline constexpr int kUsersList = 0;
inline constexpr int kAdminsList = 1;

class UserAccounts {
 public:
  // The files that SaveUsers writes, relative to the working directory.
  static constexpr const char* kAdminsFile = "admins.dat";
  static constexpr const char* kUsersFile = "users.dat";

  // For each path given (null or empty: not given) whose file exists, replaces that list by the
  // file's records; then writes both files back, so that both exist afterwards. A file of more
  // than 32767 records, or one that cannot be read, is refused: its list stays as it was, the
  // file is not rewritten, and the result is false.
  bool LoadUsers(const char* admins_path, const char* users_path);
  // Writes "admins.dat" and then "users.dat" whole and commits each; a file that cannot be
  // written is skipped (the lists in memory keep every change). False when one was skipped or
  // its commit failed.
  bool SaveUsers();

  // The access level of the account with this password (and, with match_name, this name);
  // kAccessNone when none matches. An administrator account wins over a user account. When name
  // is empty on entry it receives the matched account's name.
  int Authenticate(std::string& name, std::string_view password, bool match_name) const;
  // Adds an account to list kind (kUsersList, kAdminsList; any other kind adds nothing) and saves.
  // kUserNameTaken when either list has the name, and also when another account already has
  // that password (a login by password alone would otherwise find that account instead; the
  // answer does not tell which, so that it reveals no password), kUserPasswordMismatch when
  // password and confirmation differ, kUserListFull when the list holds kMaxAccountsPerList.
  int AddUser(int kind, std::string_view name, std::string_view password, std::string_view confirmation,
              int level);
  // Gives the account a new password and saves: kUserOk, kUserNotFound, or kUserPasswordTaken
  // when another account has it.
  int SetPassword(std::string_view name, std::string_view password);
  // Removes the first account of that name (administrators searched first) and saves.
  bool DeleteUser(std::string_view name);
  // The index-th account of list kind: its name and access level (an administrator's stored
  // level plus one). False past the end, for a negative index or another kind.
  bool GetUser(int kind, int index, std::string* name, int* level) const;
  bool UserExists(std::string_view name) const;
  // True when the file at path is a valid "admins.dat" (its checksum holds) with a higher
  // revision than the administrators' list loaded (0 when none is).
  bool IsAdminsFileNewer(const char* path) const;

  // Names are cut to 31 characters and passwords to 30, as their fields hold; the scramble of a
  // password as stored.
  static std::vector<std::uint8_t> Scramble(std::string_view password);

 private:
  const UserRecord* FindUser(std::string_view name) const;
  UserRecord* FindUser(std::string_view name);
  bool PasswordTaken(const std::vector<std::uint8_t>& scrambled, const UserRecord* except) const;
  bool SaveLocked(bool write_admins, bool write_users);

  mutable std::mutex mu_;
  std::vector<UserRecord> admins_;
  std::vector<UserRecord> users_;
};
