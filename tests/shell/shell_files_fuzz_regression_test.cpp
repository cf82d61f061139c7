// The shell-files fuzzer's kept inputs (fuzz/shell_files_fuzz.cpp) and the edges of its text
// rules, fed through its harness, which checks what each file reads as.
#include <gtest/gtest.h>

#include <string>

#include "../../fuzz/shell_files_fuzz_harness.h"
#include "support/fuzz_inputs.h"
#include "support/temp_dir.h"

namespace {

TEST(ShellFilesFuzzRegression, ShellFilesReadAsTheirTextSays) {
  testing_support::TempWorkDir dir;
  auto inputs = testing_support::FuzzInputs(PLX_FUZZ_DIR, "shell_files");
  ASSERT_FALSE(inputs.empty());
  const std::string at_limit(shell::kMaxShellTextBytes, 'x');
  inputs.push_back({"empty", ""});
  inputs.push_back({"a lone CR before the NUL", std::string("ON\r\0\n", 5)});
  inputs.push_back({"CR CR LF", "a b\r\r\nrest"});
  inputs.push_back({"at the size limit", at_limit});
  inputs.push_back({"one byte above the size limit", at_limit + "x"});
  inputs.push_back({"an odd run of backslashes before a quote", "p \"a\\\\\\\"b\" c\\"});
  inputs.push_back({"a quote left open", "p \"a b"});
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.file);
    EXPECT_EQ(shell_files_fuzz::CheckShellFiles(input.bytes), "");
  }
}

}  // namespace
