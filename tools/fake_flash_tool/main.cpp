// A stand-in for VantelFlash. Each run appends its arguments to the file named by
// FAKE_FLASH_RECORD (one line a run, the arguments separated by tabs) and then does what line n
// of the file FAKE_FLASH_SCRIPT says for its n-th run (the last line for later runs), a list of
// words:
//   bytes=N      writes N bytes ('.') to its standard output
//   sleep_ms=N   then sleeps N ms (real time)
//   exit=N       then exits with N (default 0)
//   signal=N     instead dies by signal N
//   never        instead never ends (and closes its output first when "closed" is also given)
//   stdin        first reads its standard input to the end (as a tool waiting for a key)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ScriptLines(const char* path) {
  std::vector<std::string> lines;
  if (path == nullptr) return lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Runs(const char* record) {
  if (record == nullptr) return 0;
  std::ifstream in(record);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("FAKE_FLASH_RECORD");
  const int run = Runs(record);
  if (record != nullptr) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
      if (i > 1) line += '\t';
      line += argv[i];
    }
    if (std::FILE* f = std::fopen(record, "ab")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  const auto script = ScriptLines(std::getenv("FAKE_FLASH_SCRIPT"));
  std::string words = script.empty() ? "" : script[std::min<std::size_t>(run, script.size() - 1)];
  long bytes = 0, sleep_ms = 0, code = 0, sig = 0;
  bool never = false, closed = false, read_input = false;
  std::istringstream in(words);
  for (std::string w; in >> w;) {
    if (w.rfind("bytes=", 0) == 0) bytes = std::strtol(w.c_str() + 6, nullptr, 10);
    else if (w.rfind("sleep_ms=", 0) == 0) sleep_ms = std::strtol(w.c_str() + 9, nullptr, 10);
    else if (w.rfind("exit=", 0) == 0) code = std::strtol(w.c_str() + 5, nullptr, 10);
    else if (w.rfind("signal=", 0) == 0) sig = std::strtol(w.c_str() + 7, nullptr, 10);
    else if (w == "never") never = true;
    else if (w == "closed") closed = true;
    else if (w == "stdin") read_input = true;
  }
  if (read_input) {
    char c;
    while (read(0, &c, 1) > 0) {
    }
  }
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '.');
  for (std::size_t at = 0; at < out.size();) {
    const ssize_t n = write(1, out.data() + at, out.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  if (sleep_ms > 0) usleep(static_cast<useconds_t>(sleep_ms) * 1000);
  if (never) {
    if (closed) {
      close(1);
      close(2);
    }
    for (;;) pause();
  }
  if (sig != 0) raise(static_cast<int>(sig));
  return static_cast<int>(code);
}
