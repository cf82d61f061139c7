#include "frameworklib/parm_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "parm_fixture.h"
#include "platform/thread.h"

namespace {

using ParmFileTest = ParmFixture;

TEST_F(ParmFileTest, MissingFileIsWrittenWithDefaults) {
  std::uint8_t http = 0, xml = 0;
  std::int16_t logout = 0;
  // The framework's own parameters, written as the application object creates them: the
  // variable's type picks the constructor, an unbound one with plain numbers is an int32.
  parms_.emplace_back(
      new QELparm("QEL.DisableHTTPAuthentication", 0, 0, 1, &http, 0, nullptr, "%.0lf"));
  parms_.emplace_back(
      new QELparm("QEL.DisableXMLauthentication", 0, 1, 1, &xml, 0, nullptr, "%.0lf"));
  parms_.emplace_back(new QELparm("QEL.AdminsLogoutTimer", 1, 10, 100, &logout, 0, "%.0lf"));
  parms_.emplace_back(new QELparm("QEL.VEK204.PowerDownTimeout", 1, 100, 200, nullptr, 0, "%.0lf"));
  EXPECT_EQ(parms_[0]->Type(), ParmType::UInt8);
  EXPECT_EQ(parms_[2]->Type(), ParmType::Int16);
  EXPECT_EQ(parms_[3]->Type(), ParmType::Int32);
  EXPECT_EQ(registry_.NamedCount(), 4);

  EXPECT_FALSE(QELparm::Load());
  ASSERT_EQ(registry_.FileCount(), 1);
  EXPECT_EQ(registry_.FileName(0), "QEL.par");
  EXPECT_EQ(registry_.PendingChanges(0), 4);
  EXPECT_EQ(xml, 1);
  EXPECT_EQ(logout, 10);

  EXPECT_TRUE(registry_.RunSaverOnce(0)) << "the ten-second turn";
  EXPECT_EQ(Read("QEL.par"),
            "QEL.AdminsLogoutTimer=10\r\n"
            "QEL.DisableHTTPAuthentication=0\r\n"
            "QEL.DisableXMLauthentication=1\r\n"
            "QEL.VEK204.PowerDownTimeout=100\r\n");
  EXPECT_EQ(CountLogLines("saving QEL.par (4 items modified)"), 1);
  EXPECT_EQ(registry_.PendingChanges(0), 0);
}

TEST_F(ParmFileTest, LoadKeepsDefaultsForBadLinesAndLosesNothingElse) {
  QELparm& skin = Make("Settings.Skin", "Light", 0, "%s", nullptr);
  QELparm& speed = Make("Settings.Speed", 0, 50, 100, nullptr, 0, "%.0lf");
  QELparm& ratio = Make("Settings.Ratio", 0.0, 1.0, 0.0, nullptr, 0, "%.2lf");
  QELparm& empty = Make("Settings.Empty", 0, 9, 0, nullptr, 0, "%.0lf");
  QELparm& name = Make("Settings.Name", "", 0, "%s", nullptr);
  QELparm& last = Make("Settings.Last", 0, 0, 10, nullptr, 0, "%.0lf");
  // A "%lf" line beyond 254 characters.
  const std::string huge = std::string("1").append(280, '0').append(".5");
  Write("Settings.par",
        "Settings.Skin=Dark\r\n"
        "Settings.Speed=250\n"
        "garbage line\r\n"
        "Settings.Removed=5\r\n"
        "Settings.Ratio=" +
            huge +
            "\r\n"
            "\r\n"
            "Settings.Empty=\r\n"
            "Settings.Name=" +
            std::string(100, 'n') +
            "\r\n"
            "=no key\n"
            "Settings.Last=7");

  EXPECT_TRUE(QELparm::Load());
  EXPECT_EQ(skin.Text(), "Dark");
  EXPECT_EQ(skin.SavedText(), "Dark");
  EXPECT_EQ(speed.Value(), 50) << "a value out of range keeps the default";
  EXPECT_EQ(ratio.Value(), 1e280);
  EXPECT_EQ(empty.Value(), 0);
  EXPECT_EQ(name.Text(), std::string(63, 'n'));
  EXPECT_EQ(last.Value(), 7) << "a last line without a line end";
  EXPECT_EQ(last.SavedValue(), 7);
  EXPECT_EQ(QELparm::Find("")->Text(), "") << "unknown keys leave the dummy alone";
  EXPECT_EQ(CountLogLines("Settings.par: 2 lines not applied, first at line 2"), 1);

  speed.Set(60, false);
  registry_.RunSaverOnce(0);
  const std::string saved = Read("Settings.par");
  EXPECT_EQ(saved.find("Removed"), std::string::npos) << "a key no parameter has is dropped";
  EXPECT_EQ(saved.find("garbage"), std::string::npos);
  EXPECT_EQ(std::strtod(QELparm::ReadFileValue("Settings.Ratio").value_or("").c_str(), nullptr),
            1e280);
  EXPECT_NE(saved.find("Settings.Speed=60\r\n"), std::string::npos);
}

// A number's file text is its number, also when an option's text looks like another number;
// an option's own text (a file written by hand) still selects that option.
TEST_F(ParmFileTest, NumberFileTextsRoundTripWhateverTheOptionTexts) {
  static const char* const kDigits[] = {"2", "4", "8", nullptr};
  static const char* const kWords[] = {"Off", "On", nullptr};
  std::uint8_t var = 0;
  QELparm& rate = Make("R.Rate", std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}, &var, 0,
                       kDigits, "%.0lf");
  QELparm& mode = Make("R.Mode", std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}, nullptr, 0,
                       kWords, "%.0lf");
  ASSERT_FALSE(QELparm::Load());
  for (const int index : {0, 1, 2, 4, 8}) {
    SCOPED_TRACE(index);
    rate.Set(index, false);
    mode.Set(index % 2, false);
    ASSERT_TRUE(registry_.RunSaverOnce(0));
    ASSERT_TRUE(QELparm::Load());
    EXPECT_EQ(rate.Value(), index);
    EXPECT_EQ(var, index);
    EXPECT_EQ(mode.Value(), index % 2);
  }
  Write("R.par", "R.Mode=On\r\nR.Rate= 4 \r\n");
  ASSERT_TRUE(QELparm::Load());
  EXPECT_EQ(mode.Value(), 1);
  EXPECT_EQ(rate.Value(), 4);
  EXPECT_EQ(rate.GetText(true), "4") << "index 4 lies outside the options";
}

TEST_F(ParmFileTest, UnreadableFileIsLeftAlone) {
  QELparm& a = Make("U.A", 0, 4, 10, nullptr, 0, "%.0lf");
  std::filesystem::create_directory("U.par");
  EXPECT_FALSE(QELparm::Load());
  EXPECT_EQ(a.Value(), 4);
  EXPECT_EQ(registry_.PendingChanges(0), 0) << "not overwritten with defaults";
  EXPECT_EQ(CountLogLines("U.par cannot be read, defaults kept"), 1);
}

TEST_F(ParmFileTest, BurstOfChangesIsWrittenOnce) {
  QELparm& a = Make("S.A", 0, 0, 10, nullptr, 0, "%.0lf");
  QELparm& b = Make("S.B", "x", 0, "%s", nullptr);
  Write("S.par", "S.A=1\r\nS.B=y\r\n");
  ASSERT_TRUE(QELparm::Load());
  EXPECT_EQ(registry_.PendingChanges(0), 0) << "loading counts nothing";

  a.SetText("2", false);
  b.SetText("z", false);
  EXPECT_TRUE(registry_.RunSaverOnce(0));
  EXPECT_EQ(Read("S.par"), "S.A=2\r\nS.B=z\r\n");
  EXPECT_TRUE(registry_.RunSaverOnce(0)) << "a turn with nothing to write";
  EXPECT_EQ(CountLogLines("saving S.par (2 items modified)"), 1);
  int saves = 0;
  for (const auto& line : LogLines()) saves += line.rfind("saving", 0) == 0;
  EXPECT_EQ(saves, 1);
}

TEST_F(ParmFileTest, DirectWritesToBoundVariablesReachTheFile) {
  std::int32_t count = 0;
  char label[16] = "";
  QELparm& p = Make("P.Count", 0, 0, 1000, &count, 0, "%.0lf");
  Make("P.Label", "none", label, 0, "%s", nullptr);
  QELparm& offset =
      Make("P.Offset", std::int16_t{0}, std::int16_t{0}, std::int16_t{0}, nullptr, 0, "%.0lf");
  offset.SetOffset(5);
  Write("P.par", "P.Count=1\r\nP.Label=one\r\nP.Offset=15\r\n");
  ASSERT_TRUE(QELparm::Load());
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(label, "one");
  EXPECT_EQ(offset.Value(), 10) << "the offset is taken off when loading";

  count = 42;
  std::strcpy(label, "two");
  EXPECT_EQ(p.GetText(true), "42") << "the page shows the variable";
  EXPECT_TRUE(registry_.RunSaverOnce(0));
  EXPECT_EQ(Read("P.par"), "P.Count=42\r\nP.Label=two\r\nP.Offset=15\r\n")
      << "showing a parameter must not hide the program's write from the pick-up";
  EXPECT_EQ(registry_.PendingChanges(0), 0);
}

TEST_F(ParmFileTest, FailedWriteKeepsTheOldFileAndRetries) {
  QELparm& a = Make("W.A", 0, 0, 10, nullptr, 0, "%.0lf");
  Write("W.par", "W.A=1\r\n");
  ASSERT_TRUE(QELparm::Load());
  a.Set(2, false);
  // The new file is written under a temporary name first; a folder in its place fails the write.
  std::filesystem::create_directory("W.par.tmp~");

  EXPECT_TRUE(registry_.RunSaverOnce(0));
  EXPECT_FALSE(QELparm::SaveChanged(false));
  EXPECT_EQ(Read("W.par"), "W.A=1\r\n");
  EXPECT_EQ(registry_.PendingChanges(0), 1) << "the change waits for the next turn";
  EXPECT_EQ(CountLogLines("W.par could not be written"), 1) << "logged once while it keeps failing";

  std::filesystem::remove("W.par.tmp~");
  EXPECT_TRUE(registry_.RunSaverOnce(0));
  EXPECT_EQ(Read("W.par"), "W.A=2\r\n");
  EXPECT_EQ(registry_.PendingChanges(0), 0);
}

TEST_F(ParmFileTest, EachPrefixGetsItsOwnFile) {
  // "A+" sorts between "A" and "A.x": the prefix "A" is not one run of the sorted table.
  Make("A", 0, 1, 0, nullptr, 0, "%.0lf");
  Make("A.x", 0, 2, 0, nullptr, 0, "%.0lf");
  Make("A+", 0, 3, 0, nullptr, 0, "%.0lf");
  QELparm& mirror = Make("A.y", 0, 4, 0, nullptr, 0, "%.0lf");
  EXPECT_FALSE(QELparm::Load());
  mirror.Redefine(ParmType::Int32, 0, 0, 0, 0, "5", "", "", "", std::string_view());
  EXPECT_TRUE(QELparm::SaveChanged(false));
  EXPECT_EQ(Read("A.par"), "A=1\r\nA.x=2\r\n") << "a mirror of a peer's parameter is not saved";
  EXPECT_EQ(Read("A+.par"), "A+=3\r\n");
  EXPECT_EQ(QELparm::Find("A.x")->Value(), 2);
}

TEST_F(ParmFileTest, LaterLoadRereadsTheFiles) {
  QELparm& a = Make("L.A", 0, 0, 10, nullptr, 0, "%.0lf");
  Write("L.par", "L.A=1\r\n");
  ASSERT_TRUE(QELparm::Load());
  Write("L.par", "L.A=8\n");  // a restored backup
  ASSERT_TRUE(QELparm::Load());
  EXPECT_EQ(a.Value(), 8);
  EXPECT_EQ(registry_.FileCount(), 1);
}

TEST_F(ParmFileTest, ReadFileValueBeforeParametersExist) {
  Write("Settings.par", "Settings.Other=1\r\nSettings.Skin=Dark\r\nSettings.Blank=\r\n");
  Write("Model.par", "Model=3\n");
  const struct {
    const char* what;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"found", "Settings.Skin", "Dark"},
      {"no such line", "Settings.Sk", std::nullopt},
      {"empty value", "Settings.Blank", std::nullopt},
      {"no file", "Missing.Value", std::nullopt},
      {"name without a dot", "Model", "3"},
      {"no name", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QELparm::ReadFileValue(c.name), c.value);
  }
}

TEST_F(ParmFileTest, ChangesWhileSavingAreNeitherLostNorTorn) {
  constexpr int kThreads = 4;
  constexpr int kSteps = 200;
  std::vector<QELparm*> ps;
  for (int i = 0; i < kThreads; ++i)
    ps.push_back(&Make(("C.P" + std::to_string(i)).c_str(), 0, 0, 0, nullptr, 0, "%.0lf"));
  QELparm& text = Make("C.Text", "", 0, "%s", nullptr);
  QELparm::Load();
  {
    std::vector<platform::Thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back("changer", platform::ThreadPriority::Normal, [&, i] {
        for (int step = 1; step <= kSteps; ++step) {
          ps[static_cast<std::size_t>(i)]->SetText(std::to_string(step).c_str(), false);
          text.SetText(step % 2 ? "odd odd odd" : "even", false);
          (void)text.GetText(true);
        }
      });
    for (int turn = 0; turn < 20; ++turn) registry_.RunSaverOnce(0);
  }
  EXPECT_TRUE(QELparm::SaveChanged(true));
  const std::string file = Read("C.par");
  for (int i = 0; i < kThreads; ++i)
    EXPECT_NE(file.find("C.P" + std::to_string(i) + "=" + std::to_string(kSteps) + "\r\n"),
              std::string::npos);
  EXPECT_NE(file.find("C.Text=even\r\n"), std::string::npos);
  EXPECT_EQ(registry_.PendingChanges(0), 0);
}

}  // namespace
