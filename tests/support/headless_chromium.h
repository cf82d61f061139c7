#pragma once
// Debian's headless Chromium on one page, for the tests of the pages the program serves.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace testing_support {

// Runs Chromium on url with its profile in the folder profile; returns the dumped DOM, and the
// browser's log (script errors among it) in log.
inline std::string RunChromium(const std::string& url, const std::string& profile,
                               std::string& log) {
  const std::string out_file = profile + ".dom", err_file = profile + ".log";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out_file.c_str(), "w", stdout) || !std::freopen(err_file.c_str(), "w", stderr))
      _exit(126);
    const std::string user_dir = "--user-data-dir=" + profile;
    execlp("timeout", "timeout", "180", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
           "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", user_dir.c_str(),
           "--enable-logging=stderr", "--v=0", "--virtual-time-budget=120000", "--dump-dom",
           url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  log = slurp(err_file);
  return slurp(out_file);
}

}  // namespace testing_support
