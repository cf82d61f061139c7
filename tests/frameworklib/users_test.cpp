#include "frameworklib/users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "frameworklib/utils.h"
#include "frameworklib/writefilter.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "writefilterlib/fakes/fake_fbwf.h"

namespace {

// One record as the files hold it.
std::string Record(std::string_view name, std::string_view password, int level) {
  std::string r(64, '\0');
  std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 32));
  const auto s = UserAccounts::Scramble(password);
  std::copy(s.begin(), s.end(), r.begin() + 32);
  r[62] = static_cast<char>(s.size());
  r[63] = static_cast<char>(level);
  return r;
}

void PutLe32(std::string& bytes, std::size_t at, std::uint32_t v) {
  platform::StoreLe32(bytes.data() + at, v);
}

// An "admins.dat" with a revision and its checksum.
std::string AdminsFile(std::uint32_t revision, std::string more = {}) {
  std::string file = Record("zav", "secret", 3) + more;
  PutLe32(file, 56, revision);
  PutLe32(file, 28, Crc32(reinterpret_cast<const std::uint8_t*>(file.data()) + 32, static_cast<int>(file.size() - 32)));
  return file;
}

class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(accounts_.LoadUsers("admins.dat", "users.dat")); }
  testing_support::TempWorkDir dir_;
  UserAccounts accounts_;
};

TEST_F(UsersTest, StartsWithEmptyFiles) {
  EXPECT_EQ(dir_.Read("admins.dat"), "");
  EXPECT_EQ(dir_.Read("users.dat"), "");
  EXPECT_TRUE(platform::FileExists("users.dat"));
  std::string name;
  EXPECT_EQ(accounts_.Authenticate(name, "", false), kAccessNone);
}

TEST_F(UsersTest, LoginByPasswordAloneOrWithName) {
  ASSERT_EQ(accounts_.AddUser(kUsersList, "anna", "pw1", "pw1", 2), kUserOk);
  ASSERT_EQ(accounts_.AddUser(kAdminsList, "zav", "pw2", "pw2", 4), kUserOk);
  const struct {
    const char* what;
    const char* name;
    const char* password;
    bool match_name;
    int level;
    const char* name_after;
  } cases[] = {
      {"password alone fills the name", "", "pw1", false, 2, "anna"},
      {"administrator's level is stored + 1", "", "pw2", false, 4, "zav"},
      {"name matches", "anna", "pw1", true, 2, "anna"},
      {"other name", "zav", "pw1", true, 0, "zav"},
      {"wrong password", "", "pw", false, 0, ""},
      {"names are case-sensitive", "Anna", "pw1", true, 0, "Anna"},
      {"a given name is left alone", "someone", "pw1", false, 2, "someone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = c.name;
    EXPECT_EQ(accounts_.Authenticate(name, c.password, c.match_name), c.level);
    EXPECT_EQ(name, c.name_after);
  }
}

// Accounts of older files may share a password: the administrator wins.
TEST_F(UsersTest, AdministratorWinsOverUserWithTheSamePassword) {
  dir_.Write("users.dat", Record("op", "same", 3));
  dir_.Write("admins.dat", Record("boss", "same", 3));
  ASSERT_TRUE(accounts_.LoadUsers("admins.dat", "users.dat"));
  std::string name;
  EXPECT_EQ(accounts_.Authenticate(name, "same", false), 4);
  EXPECT_EQ(name, "boss");
}

// Regression: a login by password alone finds the first account with that password, so a new
// account given an administrator's password would log in as that administrator.
TEST_F(UsersTest, NewUserCannotTakeAnotherAccountsPassword) {
  ASSERT_EQ(accounts_.AddUser(kAdminsList, "boss", "master", "master", 4), kUserOk);
  ASSERT_EQ(accounts_.AddUser(kUsersList, "anna", "pw1", "pw1", 1), kUserOk);
  const std::string users_before = dir_.Read("users.dat");
  EXPECT_EQ(accounts_.AddUser(kUsersList, "mallory", "master", "master", 1), kUserNameTaken);
  EXPECT_EQ(accounts_.SetPassword("anna", "master"), kUserPasswordTaken);
  EXPECT_FALSE(accounts_.UserExists("mallory"));
  EXPECT_EQ(dir_.Read("users.dat"), users_before);
  std::string name;
  EXPECT_EQ(accounts_.Authenticate(name, "master", false), 4);
  EXPECT_EQ(name, "boss");
  // An account may keep its own password.
  EXPECT_EQ(accounts_.SetPassword("anna", "pw1"), kUserOk);
}

TEST_F(UsersTest, AddUserResults) {
  ASSERT_EQ(accounts_.AddUser(kUsersList, "anna", "a", "a", 1), kUserOk);
  ASSERT_EQ(accounts_.AddUser(kAdminsList, "zav", "z", "z", 4), kUserOk);
  const std::string admins_before = dir_.Read("admins.dat");
  const std::string users_before = dir_.Read("users.dat");
  const struct {
    const char* what;
    int kind;
    const char* name;
    const char* password;
    const char* confirmation;
    int result;
  } cases[] = {
      {"name among the users", kAdminsList, "anna", "x", "x", kUserNameTaken},
      {"name among the administrators", kUsersList, "zav", "x", "x", kUserNameTaken},
      {"name taken beats a mismatch", kUsersList, "zav", "x", "y", kUserNameTaken},
      {"confirmation differs", kUsersList, "new", "x", "y", kUserPasswordMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(accounts_.AddUser(c.kind, c.name, c.password, c.confirmation, 1), c.result);
    EXPECT_EQ(dir_.Read("admins.dat"), admins_before);
    EXPECT_EQ(dir_.Read("users.dat"), users_before);
  }
  EXPECT_EQ(accounts_.AddUser(7, "nowhere", "n", "n", 1), kUserOk);  // an unknown list adds nothing
  EXPECT_FALSE(accounts_.UserExists("nowhere"));

  std::string name;
  int level = -1;
  ASSERT_TRUE(accounts_.GetUser(kAdminsList, 0, &name, &level));
  EXPECT_EQ(name, "zav");
  EXPECT_EQ(level, 4);
  EXPECT_EQ(static_cast<int>(dir_.Read("admins.dat")[63]), 3);  // stored as level - 1
  EXPECT_FALSE(accounts_.GetUser(kUsersList, 1, &name, &level));
  EXPECT_FALSE(accounts_.GetUser(kUsersList, -1, &name, &level));
  EXPECT_FALSE(accounts_.GetUser(2, 0, &name, &level));
}

// A new account whose password another account has is refused with the answer for a taken
// name: whoever may create accounts learns no other account's password from the answer.
TEST_F(UsersTest, ATakenPasswordAnswersAsATakenName) {
  ASSERT_EQ(accounts_.AddUser(kAdminsList, "boss", "master", "master", 4), kUserOk);
  const std::string users_before = dir_.Read("users.dat");
  const int name_taken = accounts_.AddUser(kUsersList, "boss", "guess", "guess", 1);
  const int password_taken = accounts_.AddUser(kUsersList, "master", "master", "master", 1);
  EXPECT_EQ(name_taken, kUserNameTaken);
  EXPECT_EQ(password_taken, name_taken);
  EXPECT_FALSE(accounts_.UserExists("master"));
  EXPECT_EQ(dir_.Read("users.dat"), users_before);
}

// AddUser fills a list up to its cap; a file that holds more (as the format allows) still loads
// whole and takes no more.
TEST_F(UsersTest, AddUserStopsAtTheCap) {
  std::string full;
  for (std::size_t i = 0; i + 1 < kMaxAccountsPerList; ++i)
    full += Record("u" + std::to_string(i), "p" + std::to_string(i), 1);
  dir_.Write("users.dat", full);
  ASSERT_TRUE(accounts_.LoadUsers("admins.dat", "users.dat"));
  EXPECT_EQ(accounts_.AddUser(kUsersList, "last", "last", "last", 1), kUserOk);
  const std::string users_before = dir_.Read("users.dat");
  EXPECT_EQ(accounts_.AddUser(kUsersList, "more", "more", "more", 1), kUserListFull);
  EXPECT_FALSE(accounts_.UserExists("more"));
  EXPECT_EQ(dir_.Read("users.dat"), users_before);
  EXPECT_EQ(users_before.size(), kMaxAccountsPerList * kUserRecordSize);

  dir_.Write("users.dat", users_before + Record("beyond", "beyond", 1));
  ASSERT_TRUE(accounts_.LoadUsers("admins.dat", "users.dat"));
  EXPECT_TRUE(accounts_.UserExists("beyond"));
  EXPECT_EQ(accounts_.AddUser(kUsersList, "more", "more", "more", 1), kUserListFull);
}

TEST_F(UsersTest, FilesHoldTheRecordsAndReloadAlike) {
  ASSERT_EQ(accounts_.AddUser(kUsersList, "anna", "pw1", "pw1", 2), kUserOk);
  ASSERT_EQ(accounts_.AddUser(kUsersList, "bert", "pw2", "pw2", 3), kUserOk);
  EXPECT_EQ(dir_.Read("users.dat"), Record("anna", "pw1", 2) + Record("bert", "pw2", 3));

  ASSERT_EQ(accounts_.SetPassword("bert", "longer password"), kUserOk);
  EXPECT_EQ(accounts_.SetPassword("nobody", "x"), kUserNotFound);
  UserAccounts reloaded;
  ASSERT_TRUE(reloaded.LoadUsers("admins.dat", "users.dat"));
  std::string name;
  EXPECT_EQ(reloaded.Authenticate(name, "longer password", false), 3);
  EXPECT_EQ(name, "bert");

  // Passwords are cut to the 30 bytes their field holds, at login too.
  const std::string long_password(40, 'p');
  ASSERT_EQ(accounts_.SetPassword("anna", long_password), kUserOk);
  name.clear();
  EXPECT_EQ(accounts_.Authenticate(name, long_password, false), 2);
  EXPECT_EQ(dir_.Read("users.dat")[62], 30);
}

TEST_F(UsersTest, DeleteUser) {
  ASSERT_EQ(accounts_.AddUser(kUsersList, "anna", "a", "a", 1), kUserOk);
  EXPECT_FALSE(accounts_.DeleteUser("bert"));
  EXPECT_TRUE(accounts_.DeleteUser("anna"));
  EXPECT_EQ(dir_.Read("users.dat"), "");
  EXPECT_FALSE(accounts_.UserExists("anna"));
}

TEST_F(UsersTest, DamagedFilesAreReadWithinTheirRecords) {
  std::string odd = Record("anna", "pw1", 1);
  odd += std::string(32, 'N') + std::string(30, '\x55') + "\x7f\x01";  // no terminator, length 127
  odd += Record("neg", "", 1).substr(0, 62) + "\xfb\x02";            // length -5
  odd += "tail";                                                      // a shorter tail
  dir_.Write("users.dat", odd);
  ASSERT_TRUE(accounts_.LoadUsers(nullptr, "users.dat"));
  std::string name;
  ASSERT_TRUE(accounts_.GetUser(kUsersList, 1, &name, nullptr));
  EXPECT_EQ(name, std::string(31, 'N'));
  EXPECT_FALSE(accounts_.GetUser(kUsersList, 3, &name, nullptr));
  name.clear();
  EXPECT_EQ(accounts_.Authenticate(name, std::string(127, 'x'), false), 0);
  EXPECT_EQ(accounts_.Authenticate(name, "pw1", false), 1);
  EXPECT_EQ(dir_.Read("users.dat").size(), 3u * 64);  // written back without the tail

  // Too many records for the list: refused, the list and the file stay as they were.
  const std::string huge((kMaxUserRecords + 1) * 64, '\0');
  dir_.Write("admins.dat", huge);
  EXPECT_FALSE(accounts_.LoadUsers("admins.dat", nullptr));
  EXPECT_EQ(dir_.Read("admins.dat").size(), huge.size());
  EXPECT_FALSE(accounts_.GetUser(kAdminsList, 0, &name, nullptr));
  EXPECT_FALSE(accounts_.IsAdminsFileNewer("admins.dat"));
}

TEST_F(UsersTest, AdminsFileNewer) {
  const std::string more = Record("other", "o", 3);
  dir_.Write("offer/v5.dat", AdminsFile(5, more));
  EXPECT_TRUE(accounts_.IsAdminsFileNewer("offer/v5.dat"));  // nothing loaded: revision 0
  dir_.Write("admins.dat", AdminsFile(5, more));
  ASSERT_TRUE(accounts_.LoadUsers("admins.dat", nullptr));

  std::string changed = AdminsFile(6, more);
  changed[70] ^= 1;
  const struct {
    const char* what;
    std::string bytes;
    bool newer;
  } cases[] = {
      {"higher revision", AdminsFile(6, more), true},
      {"same revision", AdminsFile(5, more), false},
      {"lower revision", AdminsFile(4, more), false},
      {"a byte changed after offset 32", changed, false},
      {"shorter than a record", AdminsFile(6).substr(0, 63), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("offer/admins.dat", c.bytes);
    EXPECT_EQ(accounts_.IsAdminsFileNewer("offer/admins.dat"), c.newer);
  }
  EXPECT_FALSE(accounts_.IsAdminsFileNewer("offer/missing.dat"));
  EXPECT_FALSE(accounts_.IsAdminsFileNewer(nullptr));
}

TEST_F(UsersTest, EveryChangeCommitsBothFiles) {
  FakeFbwf fbwf;
  ASSERT_TRUE(WriteFilterInit());
  ASSERT_EQ(accounts_.AddUser(kUsersList, "anna", "a", "a", 1), kUserOk);
  const auto commits = fbwf.Commits();
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_TRUE(commits[0].second.ends_with(L"admins.dat"));
  EXPECT_TRUE(commits[1].second.ends_with(L"users.dat"));
  WriteFilterShutdown();
}

TEST_F(UsersTest, ReadersAndWritersOnSeveralThreads) {
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      const std::string n = std::string("u").append(std::to_string(i));
      accounts_.AddUser(kUsersList, n, n, n, 1);
    }
  });
  int found = 0;
  for (int i = 0; i < 200; ++i) {
    std::string name;
    found += accounts_.Authenticate(name, "u3", false) > 0;
  }
  writer.join();
  std::string name;
  EXPECT_EQ(accounts_.Authenticate(name, "u49", false), 1);
  EXPECT_GE(found, 0);
}

}  // namespace
