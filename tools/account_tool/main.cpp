// account_tool NAME PASSWORD LEVEL [NAME PASSWORD LEVEL ...]
// Adds each account of the working directory through QELapp::AddUser: levels 1-3 to the users'
// list ("users.dat"), levels 4-5 to the administrators' list ("admins.dat", stored level minus
// one), where the machine reads them. Exit code 0 when every account was added or already
// existed with that name, 1 otherwise.
#include <cstdio>
#include <cstdlib>

#include "frameworklib/qelapp.h"
#include "frameworklib/users.h"

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 1) % 3 != 0) {
    std::fprintf(stderr, "usage: account_tool NAME PASSWORD LEVEL [NAME PASSWORD LEVEL ...]\n");
    return 2;
  }
  QELapp app;
  app.LoadUsers();
  int failures = 0;
  for (int i = 1; i + 2 < argc; i += 3) {
    const int level = std::atoi(argv[i + 2]);
    if (level < 1 || level > 5) {
      std::fprintf(stderr, "%s: level %s is outside 1-5\n", argv[i], argv[i + 2]);
      ++failures;
      continue;
    }
    const int kind = level >= 4 ? kAdminsList : kUsersList;
    const int result = app.AddUser(kind, argv[i], argv[i + 1], argv[i + 1], level);
    if (result == kUserOk || (result == kUserNameTaken && app.UserExists(argv[i]))) {
      std::printf("%s: level %d\n", argv[i], level);
    } else {
      std::fprintf(stderr, "%s: not added (%d)\n", argv[i], result);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
