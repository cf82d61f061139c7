// The account-file and language-table fuzzers' kept inputs (fuzz/accounts_fuzz.cpp,
// fuzz/languages_fuzz.cpp), fed through their harnesses, which check bounds and round trips.
#include <gtest/gtest.h>

#include "../../fuzz/accounts_fuzz_harness.h"
#include "../../fuzz/languages_fuzz_harness.h"
#include "support/fuzz_inputs.h"
#include "support/temp_dir.h"

namespace {

using testing_support::FuzzInputs;

TEST(FileReaderFuzzRegression, AccountFilesKeepTheirPromises) {
  testing_support::TempWorkDir dir;
  const auto inputs = FuzzInputs(PLX_FUZZ_DIR, "accounts");
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.file);
    EXPECT_EQ(accounts_fuzz::CheckAccounts(input.bytes), "");
  }
}

TEST(FileReaderFuzzRegression, LanguageTablesKeepTheirPromises) {
  testing_support::TempWorkDir dir;
  const auto inputs = FuzzInputs(PLX_FUZZ_DIR, "languages");
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.file);
    EXPECT_EQ(languages_fuzz::CheckLanguages(input.bytes), "");
  }
}

}  // namespace
