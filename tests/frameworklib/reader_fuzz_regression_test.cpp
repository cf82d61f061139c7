// The backup, backup-restore and update-package fuzzers' inputs (fuzz/backup_reader_fuzz.cpp,
// fuzz/backup_restore_fuzz.cpp, fuzz/package_reader_fuzz.cpp): their seed files and the hostile
// shapes they found, fed through the harnesses, which check sizes, paths and left-over files
// themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../fuzz/backup_reader_fuzz_harness.h"
#include "../../fuzz/backup_restore_fuzz_harness.h"
#include "../../fuzz/package_reader_fuzz_harness.h"
#include "pkg_builder/pkg_builder.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "support/fuzz_inputs.h"
#include "support/temp_dir.h"

namespace {

// A file that can't be read fails the test but doesn't end it: the caller goes on with an empty
// string. The cases built from a seed have to bear that, and they do: with size 0, size() - 3
// wraps to a huge count and substr(0, ...) still gives "".
std::string Seed(const std::string& name) {
  const auto bytes = platform::ReadFile(std::string(PLX_FUZZ_CORPUS_DIR) + "/" + name);
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or("");
}

// Only a view: the string has to outlive the call that gets the span, as the case tables do here.
std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes the bytes by value, so one seed can serve many patched cases. Input shorter than at + 4
// comes back unpatched; offset 40 needs at least 44 bytes.
std::string WithLe32(std::string bytes, std::size_t at, std::uint32_t v) {
  if (bytes.size() >= at + 4) platform::StoreLe32(bytes.data() + at, v);
  return bytes;
}

TEST(ReaderFuzzRegression, BackupsKeepTheirPromises) {
  const std::string valid = Seed("backup_reader/valid");
  // The patched cases change one little-endian field of the valid seed and leave the rest intact,
  // so the reader gets as far as that field. 0x80000000 is the lowest negative number when read as
  // a signed 32-bit value; 48 + 84 patches bytes 132 to 135.
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"seed: valid", valid},
      {"seed: markers only", Seed("backup_reader/markers_only")},
      {"seed: older parameter file", Seed("backup_reader/older")},
      {"cut inside the list", valid.substr(0, 200)},
      {"cut inside the stream", valid.substr(0, valid.size() - 3)},
      {"total of 2 GiB", WithLe32(valid, 40, 0x7FFFFFFF)},
      {"negative total", WithLe32(valid, 40, 0x80000000)},
      {"compressed size beyond the blob", WithLe32(valid, 44, 0xFFFFFFFF)},
      {"entry of negative size", WithLe32(valid, 48 + 84, 0xFFFFFFFF)},
      {"older file with a total of 2 GiB", WithLe32(Seed("backup_reader/older"), 40, 0x7FFFFFFF)},
      {"two bytes", std::string(2, '\0')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(backup_fuzz::CheckBackupBlob(Span(c.input)), "");
  }
}

// One entry of the restore harness's hand-made list: path length, path, size, data.
std::string Entry(const std::string& path, const std::string& data) {
  // Both lengths are single bytes, so path and data must stay below 256 characters. Entry("Sub/a",
  // "x") gives 5, "Sub/a", 1, "x".
  return static_cast<char>(path.size()) + path + static_cast<char>(data.size()) + data;
}

TEST(ReaderFuzzRegression, RestoresWriteOnlyIntoTheirFolder) {
  testing_support::TempWorkDir dir;
  auto inputs = testing_support::FuzzInputs(PLX_FUZZ_DIR, "backup_restore");
  // Without this check a missing seed folder would go unnoticed, as the hand-made cases below
  // would still run.
  ASSERT_FALSE(inputs.empty());
  // The last case promises 255 bytes of data and ends there: 1 length byte, 5 of path and 1 of
  // size make the 7 given. Its literal is split because "\x05a" would be read as one longer hex
  // escape.
  const struct {
    const char* what;
    std::string list;
  } cases[] = {
      {"parent through a dot folder", Entry(".\\..\\beside.txt", "x")},
      {"parent after a folder", Entry("Sub/../../beside.txt", "x")},
      {"a drive", Entry("c:beside.txt", "x")},
      {"the folder itself", Entry(".", "x") + Entry("Sub/.", "y")},
      {"a name ending in a separator", Entry("Sub\\", "x")},
      {"the accounts in another case", Entry("ADMINS.DAT", "x") + Entry("Sub/Admins.dat.bak", "y")},
      {"a folder the destination lacks", Entry("none/x", "x")},
      {"two levels below an allowed one", Entry("Sub/a/b/c", "x")},
      {"a name longer than its field", Entry(std::string(40, 'n'), "x")},
      {"sizes beyond the data", std::string("\x05" "a.txt\xff", 7)},
  };
  // The case's description takes the place of a file name, so the trace below names hand-made and
  // stored inputs alike.
  for (const auto& c : cases) inputs.push_back({c.what, "\x01" + c.list});
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.file);
    EXPECT_EQ(backup_restore_fuzz::CheckRestore(Span(input.bytes)), "");
  }
}

TEST(ReaderFuzzRegression, PackagesWriteOnlyIntoTheirDestination) {
  auto package = [](std::vector<pkg_builder::Entry> entries) {
    pkg_builder::Package p;
    p.entries = std::move(entries);
    return pkg_builder::Build(p);
  };
  using pkg_builder::FileEntry;
  // The table case patches the valid seed at 2222 - 128 + 116 = 2210. The seed needs at least 2214
  // bytes, or WithLe32 hands it back unchanged, so check the offset when the seed is made anew.
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"seed: valid", Seed("package_reader/valid")},
      {"seed: short version", Seed("package_reader/short_version")},
      {"seed: an entry named like a temporary file", Seed("package_reader/tmp_name_entry")},
      {"parent folder", package({FileEntry("..", "x")})},
      {"parent of the destination", package({FileEntry("a\\..\\..\\x", "x")})},
      {"rooted path", package({FileEntry("/etc/x", "x")})},
      {"name ending in a separator", package({FileEntry("a\\", "x")})},
      {"the temporary name of another entry", package({FileEntry("a\\x.tmp~", "1"),
                                                       FileEntry("b\\x", "2")})},
      {"the same file twice", package({FileEntry("a\\x", "1"), FileEntry("b/x", "2")})},
      {"cut stream", package({pkg_builder::StreamEntry("x", "\x78\x9c\x01")})},
      {"table beyond the file", WithLe32(Seed("package_reader/valid"), 2222 - 128 + 116, 5000)},
      {"empty", ""},
  };
  testing_support::TempWorkDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(package_fuzz::CheckPackage(Span(c.input)), "");
  }
}

}  // namespace
