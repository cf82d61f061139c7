/*
 * Exercises the error registry from registration to delivery. A registration binds a device, axis,
 * code and sub-codes to a template and flags; FormatError picks the best match for a key and fills
 * a record, and RaiseError formats a record, passes it through the filters and posts it to a
 * message queue. Many tests use the fixture's own registry and queue, while those that go through
 * GetErrorRegistry share the main window queue and drain it first. The last test covers
 * QELhttpresource, the text buffer that DumpErrors can write to.
 */
#include "frameworklib/errors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/http_text.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "support/temp_dir.h"

namespace {

// Device with fixed names. The pointers it hands out lead into its own strings and die with it,
// which RegistrationOutlivesItsSources relies on.
class TestDevice final : public ErrorDevice {
 public:
  TestDevice(int unit, std::string name, std::map<int, std::string> axes = {})
      : unit_(unit), name_(std::move(name)), axes_(std::move(axes)) {}
  int ErrorUnitId() const override { return unit_; }
  const char* ErrorUnitName() const override { return name_.c_str(); }
  const char* ErrorAxisName(int axis) const override {
    auto it = axes_.find(axis);
    // An axis without a name yields null; pump_ has an empty map, so that holds for each of its
    // axes.
    return it == axes_.end() ? nullptr : it->second.c_str();
  }

 private:
  int unit_;
  std::string name_;
  std::map<int, std::string> axes_;
};

// Text of the newest log entry, or an empty string when nothing was logged or the entry cannot be
// read. Call it straight after the action under test, since a later entry would hide the expected
// one.
std::string LastLogText() {
  LogEntry e{};
  QELlog* log = GetLog();
  // The newest entry has index Produced() - 1, so the zero test has to come first: an empty log
  // has no such index.
  if (log->Produced() == 0 || !log->ReadEntry(log->Produced() - 1, e)) return "";
  return e.text;
}

// Filter with a fixed answer that counts its calls, so a test can tell a record that was refused
// from one that never reached the filter.
class CountingFilter final : public ErrorFilter {
 public:
  explicit CountingFilter(bool accept) : accept_(accept) {}
  bool FilterError(ErrorRecord* record) override {
    ++calls;
    last_code = record->code;
    return accept_;
  }
  int calls = 0;
  int last_code = 0;

 private:
  bool accept_;
};

class ErrorRegistryTest : public ::testing::Test {
 protected:
  // The record is a temporary; its text is copied into the returned string before the record is
  // destroyed.
  std::string Message(const ErrorEntry& key, bool listing = false) {
    return registry_.FormatError(key, listing)->message;
  }
  std::string IdText(const ErrorEntry& key) { return registry_.FormatError(key, false)->idText; }

  // Must stay above registry_, which is constructed from it and has to be destroyed first.
  platform::MessageQueue queue_{16};
  ErrorRegistry registry_{queue_};
  TestDevice drive_{5, "Drive", {{0, "X"}, {1, "Y"}}};
  TestDevice pump_{6, "Pump"};
};

// In these cases the unit weighs more than the axis, and the axis more than the sub-codes. Axis -2
// in a registration takes whichever axis the key names, whereas -1 does not match a key with axis
// 1. Zero sub-codes form the fallback: key 9 falls back to the registration with 0, but a lone
// registration for 7 leaves it unregistered. Between equal matches the earlier registration wins,
// as with drive before pump.
TEST_F(ErrorRegistryTest, ChoosesTheBestRegistration) {
  struct Reg {
    const ErrorDevice* device;
    int axis, sub1, sub2, sub3;
    const char* text;
  };
  const ErrorDevice* any = AnyDevice();
  const struct {
    const char* what;
    std::vector<Reg> regs;
    ErrorEntry key;
    const char* want;
  } cases[] = {
      {"unit and axis win with 48; an axis-less registration does not qualify",
       {{any, -1, 0, 0, 0, "any-unit"},
        {&drive_, -2, 0, 0, 0, "any-axis"},
        {&drive_, 1, 0, 0, 0, "axis-1"}},
       ErrorRegistry::DeviceKey(&drive_, 1, 501, 3, 0, 0, nullptr),
       "axis-1"},
      {"any axis of the unit beats nothing",
       {{any, -1, 0, 0, 0, "any-unit"}, {&drive_, -2, 0, 0, 0, "any-axis"}},
       ErrorRegistry::DeviceKey(&drive_, 1, 501, 3, 0, 0, nullptr),
       "any-axis"},
      {"the axis outweighs all sub-codes",
       {{&drive_, -2, 3, 0, 0, "subs"}, {&drive_, 1, 0, 0, 0, "axis"}},
       ErrorRegistry::DeviceKey(&drive_, 1, 501, 3, 0, 0, nullptr),
       "axis"},
      {"the unit outweighs axis and sub-codes",
       {{any, 1, 3, 0, 0, "axis+subs"}, {&drive_, -2, 0, 0, 0, "unit"}},
       ErrorRegistry::DeviceKey(&drive_, 1, 501, 3, 0, 0, nullptr),
       "unit"},
      {"matching sub-codes beat the fallback",
       {{nullptr, -1, 0, 0, 0, "fallback"}, {nullptr, -1, 7, 0, 0, "seven"}},
       ErrorRegistry::GlobalKey(501, 7, 0, 0, nullptr),
       "seven"},
      {"the fallback serves an unknown sub-code",
       {{nullptr, -1, 0, 0, 0, "fallback"}, {nullptr, -1, 7, 0, 0, "seven"}},
       ErrorRegistry::GlobalKey(501, 9, 0, 0, nullptr),
       "fallback"},
      {"a wider fallback beats a narrower one",
       {{nullptr, -1, 0, 0, 4, "sub3"}, {nullptr, -1, 0, 2, 0, "sub2"}},
       ErrorRegistry::GlobalKey(501, 9, 9, 9, nullptr),
       "sub3"},
      {"a global key matches any unit's registration, the earliest first",
       {{&drive_, -1, 0, 0, 0, "drive"}, {&pump_, -1, 0, 0, 0, "pump"}},
       ErrorRegistry::GlobalKey(501, 0, 0, 0, nullptr),
       "drive"},
      {"another unit's registration does not qualify",
       {{&pump_, -1, 0, 0, 0, "pump"}},
       ErrorRegistry::DeviceKey(&drive_, -1, 501, 0, 0, 0, nullptr),
       "<Drive unit>|Error #501"},
      {"no fallback and no match: unregistered",
       {{nullptr, -1, 7, 0, 0, "seven"}},
       ErrorRegistry::GlobalKey(501, 9, 0, 0, nullptr),
       "Error #501,9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh queue and registry for each row, so that one row's registrations cannot win in the
    // next.
    platform::MessageQueue q;
    ErrorRegistry registry(q);
    for (const Reg& r : c.regs)
      registry.Register(r.device, r.axis, 501, r.sub1, r.sub2, r.sub3, r.text, 0);
    ErrorEntry key = c.key;
    // An unregistered error shows its free text after a "|". A null text drops the bar as well,
    // giving "Error #501,9", while a key left as GlobalKey built it ends in the bar, as "Error
    // #77,5|" in UnregisteredAndUserListErrors shows.
    key.message = nullptr;
    EXPECT_EQ(std::string(registry.FormatError(key, false)->message), c.want);
  }
}

// The text is # and the code, then U with the unit, a colon with the axis, and the sub-codes up to
// the last non-zero one. Sub-codes 0,2,0 therefore print as ,0,2: the leading zero stays to keep
// the position and the trailing one goes.
TEST_F(ErrorRegistryTest, FormatsIdentificationText) {
  // The key for code 20 is built without flags, so its hexadecimal output has to come from this
  // registration. Negative sub-codes print as 32-bit values: -1 becomes 0xFFFFFFFF.
  registry_.Register(nullptr, -1, 20, 0, 0, 0, "hex", kErrorHexSubCodes);
  ErrorEntry unit3 = ErrorRegistry::GlobalKey(410, 0, 2, 0, nullptr);
  // GlobalKey takes neither unit nor axis, so both are set by hand on copies of the key.
  unit3.unit = 3;
  ErrorEntry unit3_hex = unit3;
  unit3_hex.flags = kErrorHexSubCodes;
  ErrorEntry axis = unit3;
  axis.axis = 1;
  ErrorEntry any_unit = unit3;
  any_unit.unit = -1;
  const struct {
    const char* what;
    ErrorEntry key;
    const char* want;
  } cases[] = {
      {"unit and middle sub-code", unit3, "#410,U3,0,2"},
      {"hexadecimal by the key's flags", unit3_hex, "#410,U3,0x0,0x2"},
      {"axis", axis, "#410,U3:1,0,2"},
      {"no unit shown for the any-unit marker", any_unit, "#410,0,2"},
      {"no sub-codes", ErrorRegistry::GlobalKey(410, 0, 0, 0, nullptr), "#410"},
      {"trailing zeros dropped", ErrorRegistry::GlobalKey(77, 5, 0, 0, nullptr), "#77,5"},
      {"third sub-code keeps the zeros before it", ErrorRegistry::GlobalKey(77, 0, 0, 4, nullptr),
       "#77,0,0,4"},
      {"hexadecimal by the registration's flags", ErrorRegistry::GlobalKey(20, 255, -1, 0, nullptr),
       "#20,0xFF,0xFFFFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IdText(c.key), c.want);
  }
}

TEST_F(ErrorRegistryTest, FillsPlaceholders) {
  // After the known placeholders come $z, which the registry does not know, and a lone $ at the
  // end. Both vanish, which is why the expected texts end in "||". $e and $i give the same
  // identification text.
  const char* all = "$u|$a|$d|$c|$1,$2,$3|$e|$i|$m|$z|$";
  // One code for each kind of registration: a unit with an axis, a unit without one, any device,
  // and global. The listing rows pick Entries()[0] and Entries()[2], so the order of these calls
  // matters.
  registry_.Register(&drive_, 0, 500, 0, 0, 0, all, 0);
  registry_.Register(&drive_, -1, 501, 0, 0, 0, all, 0);
  registry_.Register(AnyDevice(), -2, 502, 0, 0, 0, all, 0);
  registry_.Register(nullptr, -1, 503, 0, 0, 0, all, 0);
  const struct {
    const char* what;
    ErrorEntry key;
    bool listing;
    const char* want;
  } cases[] = {
      {"unit and axis", ErrorRegistry::DeviceKey(&drive_, 0, 500, 1, 2, 3, "T"), false,
       "<Drive unit>|<X axis>|<Drive:X unit>|500|1,2,3|#500,U5:0,1,2,3|#500,U5:0,1,2,3|T||"},
      {"unit without axis", ErrorRegistry::DeviceKey(&drive_, -1, 501, 0, 0, 0, "T"), false,
       "<Drive unit>||<Drive unit>|501|0,0,0|#501,U5|#501,U5|T||"},
      {"global error", ErrorRegistry::GlobalKey(503, 4, 0, 0, "T"), false,
       "|||503|4,0,0|#503,4|#503,4|T||"},
      {"listing of a device registration", registry_.Entries()[0], true,
       "<Drive unit>|<X axis>|<Drive:X unit>|500|0,0,0|#500,U5:0|#500,U5:0|[custom_message]||"},
      {"listing of an any-device registration", registry_.Entries()[2], true,
       "[Unit]|[Axis]|[Unit:Axis]|502|0,0,0|#502|#502|[custom_message]||"},
  };
  // A listing describes a registration and not a raised error: $m becomes [custom_message], the
  // sub-codes are the registration's own zeros, and names that are still open show as [Unit] and
  // [Axis].
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Message(c.key, c.listing), c.want);
  }
}

// A template without $m gets the text appended with no separator, so Plain and X give PlainX, and
// a null text adds nothing. Where the template has $m, the text goes there and is not appended a
// second time.
TEST_F(ErrorRegistryTest, AppendsFreeTextUnlessTemplateHoldsIt) {
  registry_.Register(nullptr, -1, 10, 0, 0, 0, "Plain", 0);
  registry_.Register(nullptr, -1, 901, 0, 0, 0, "Shared Object Not Found!|$m", 32);
  EXPECT_EQ(Message(ErrorRegistry::GlobalKey(10, 0, 0, 0, "X")), "PlainX");
  EXPECT_EQ(Message(ErrorRegistry::GlobalKey(10, 0, 0, 0, nullptr)), "Plain");
  EXPECT_EQ(Message(ErrorRegistry::GlobalKey(901, 0, 0, 0, "X")), "Shared Object Not Found!|X");
}

// Inserted text must not be scanned for placeholders again, whether it replaces $m or is appended.
// The template's own $c is still filled and gives 10.
TEST_F(ErrorRegistryTest, FreeTextWithDollarIsInsertedLiterally) {
  registry_.Register(nullptr, -1, 900, 0, 0, 0, "$m", 32);
  registry_.Register(nullptr, -1, 10, 0, 0, 0, "Plain $c ", 0);
  const std::string tricky = "cost $m $1 $$ $";
  EXPECT_EQ(Message(ErrorRegistry::GlobalKey(900, 1, 0, 0, tricky.c_str())), tricky);
  EXPECT_EQ(Message(ErrorRegistry::GlobalKey(10, 1, 0, 0, tricky.c_str())), "Plain 10 " + tricky);

  const std::string long_text(2000, '$');
  std::unique_ptr<ErrorRecord> r =
      registry_.FormatError(ErrorRegistry::GlobalKey(900, 0, 0, 0, long_text.c_str()), false);
  // Text that is too long is cut to kErrorTextSize - 1 characters, which leaves room for the
  // terminating null.
  EXPECT_EQ(std::string(r->message), long_text.substr(0, kErrorTextSize - 1));
}

TEST_F(ErrorRegistryTest, UnregisteredAndUserListErrors) {
  // Codes -1 to -3 have fixed texts that win over a registration. Neither this template nor its
  // flags 4 may show up: the row for -1 expects flags 32 and an empty identification.
  registry_.Register(nullptr, -1, -1, 0, 0, 0, "never used", 4);
  // The message of an unregistered device error names the unit and axis in front, so its number is
  // just #500,3, while idText keeps them as #500,U5:1,3.
  ErrorEntry device_key = ErrorRegistry::DeviceKey(&drive_, 1, 500, 3, 0, 0, "drive says");
  const struct {
    const char* what;
    ErrorEntry key;
    const char* message;
    const char* id;
    int flags;
  } cases[] = {
      {"unregistered global with the empty text", ErrorRegistry::GlobalKey(77, 5, 0, 0, nullptr),
       "Error #77,5|", "#77,5", 0},
      {"unregistered device error", device_key, "<Drive:Y unit>|Error #500,3|drive says",
       "#500,U5:1,3", 0},
      {"-1", ErrorRegistry::GlobalKey(-1, 0, 0, 0, nullptr), "<Username already taken>", "", 32},
      {"-2", ErrorRegistry::GlobalKey(-2, 0, 0, 0, nullptr), "<Duplicated password>", "", 32},
      {"-3", ErrorRegistry::GlobalKey(-3, 0, 0, 0, nullptr), "<Password mismatch>", "", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ErrorRecord> r = registry_.FormatError(c.key, false);
    EXPECT_STREQ(r->message, c.message);
    EXPECT_STREQ(r->idText, c.id);
    EXPECT_EQ(r->flags, c.flags);
  }
}

// The registry must hold its own copies of the template and the names: both sources are
// overwritten or destroyed here before the registration is used again.
TEST_F(ErrorRegistryTest, RegistrationOutlivesItsSources) {
  auto device = std::make_unique<TestDevice>(9, "Winder", std::map<int, std::string>{{0, "W"}});
  std::string text = "$d first";
  registry_.Register(device.get(), 0, 500, 1, 0, 0, text.c_str(), 1);
  text = "$d again";
  registry_.Register(device.get(), 0, 500, 1, 0, 0, text.c_str(), 2);
  EXPECT_EQ(registry_.Count(), 1u) << "a repeated registration replaces the first";
  // Has to be built while the device lives, because the unit number and the names are read from
  // it.
  ErrorEntry key = ErrorRegistry::DeviceKey(device.get(), 0, 500, 1, 0, 0, nullptr);
  device.reset();
  text.assign(100, 'x');
  // The key's names are gone with the device; listing the registration still finds its own.
  std::unique_ptr<ErrorRecord> r = registry_.FormatError(registry_.Entries()[0], true);
  EXPECT_STREQ(r->message, "<Winder:W unit> again");
  EXPECT_EQ(r->flags, 2);
  // These pointers dangle once the device is gone and must be cleared before the key is used. The
  // numbers still find the registration, but without names $d expands to nothing, which leaves "
  // again".
  key.unitName = key.axisName = nullptr;
  EXPECT_STREQ(registry_.FormatError(key, false)->message, " again");
}

// RaiseError returns 1 when the record was posted, and 0 when a filter refused it or the queue did
// not take it.
TEST_F(ErrorRegistryTest, RaiseErrorPostsThroughTheFilters) {
  registry_.Register(nullptr, -1, 905, 0, 0, 0, "$m|Connection Lost!", 32);
  CountingFilter refuse(false), accept(true);

  registry_.SetApplicationFilter(&refuse);
  EXPECT_EQ(registry_.RaiseError(905, 2, 0, 0, "dryer"), 0);
  EXPECT_EQ(refuse.calls, 1);
  EXPECT_EQ(queue_.Size(), 0u) << "a refused record is freed, not posted";

  registry_.SetApplicationFilter(&accept);
  EXPECT_EQ(registry_.RaiseError(905, 2, 0, 0, "dryer"), 1);
  std::optional<platform::WindowMessage> msg = queue_.Get(0);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->message, 0x8041u);
  EXPECT_EQ(msg->wparam, 0x51454C45);
  // The payload owns the record through a base type, and lparam carries the same address. The
  // pointer is valid only as long as msg keeps the payload.
  auto* record = dynamic_cast<ErrorRecord*>(msg->payload.get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(msg->lparam, reinterpret_cast<std::intptr_t>(record));
  EXPECT_STREQ(record->message, "dryer|Connection Lost!");
  EXPECT_STREQ(record->idText, "#905,2");

  // Device errors pass the automation object's filter first.
  CountingFilter automation_refuses(false);
  registry_.SetAutomationFilter(&automation_refuses);
  accept.calls = 0;
  // The second argument marks the record as a device error although its key is global, and that is
  // what sends it through the automation filter. A refusal there ends the delivery, so the
  // application filter's count stays at 0.
  EXPECT_EQ(registry_.Deliver(
                registry_.FormatError(ErrorRegistry::GlobalKey(1, 0, 0, 0, nullptr), false), true),
            0);
  EXPECT_EQ(automation_refuses.calls, 1);
  EXPECT_EQ(accept.calls, 0);
  EXPECT_EQ(registry_.RaiseError(2, 0, 0, 0, nullptr), 1)
      << "global errors skip the automation filter";
  EXPECT_EQ(automation_refuses.calls, 1);
  // The filters are locals of this test, while the registry belongs to the fixture and outlives
  // them, so it must not keep their addresses.
  registry_.SetAutomationFilter(nullptr);
  registry_.SetApplicationFilter(nullptr);
}

TEST_F(ErrorRegistryTest, RecordThatCannotBePostedIsFreed) {
  // Room for one message: the panel command fills the queue, so the error after it is refused, its
  // record freed and the loss logged. A further panel command reports the full queue by returning
  // false.
  platform::MessageQueue full(1);
  ErrorRegistry registry(full);
  EXPECT_TRUE(registry.PostPanelCommand(1, 0));
  EXPECT_EQ(registry.RaiseError(3, 0, 0, 0, "lost"), 0) << "the leak checker sees a lost record";
  EXPECT_EQ(LastLogText(), "error #3 lost: panel queue refused it");
  EXPECT_FALSE(registry.PostPanelCommand(2, 0));
}

TEST_F(ErrorRegistryTest, ErrorsRaisedBeforeThePanelWaitForIt) {
  platform::MessageQueue& main_queue = platform::MainWindowQueue();
  // The main window queue is shared by the whole process; messages left in it by earlier code
  // would be mistaken for this test's own.
  while (main_queue.Get(0)) {
  }
  ErrorRegistry& app = GetErrorRegistry();
  RegisterError(904, "$m|Queue Overrun!", 32);
  EXPECT_EQ(app.RaiseError(904, 0, 0, 0, "link 1"), 1);
  EXPECT_TRUE(app.PostPanelCommand(-1, 42));
  // Messages come out in the order they were posted, the error before the panel command.
  std::optional<platform::WindowMessage> err = main_queue.Get(0);
  ASSERT_TRUE(err && err->payload);
  EXPECT_STREQ(static_cast<ErrorRecord*>(err->payload.get())->message, "link 1|Queue Overrun!");
  std::optional<platform::WindowMessage> cmd = main_queue.Get(0);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->message, 0x8040u);
  EXPECT_EQ(cmd->wparam, -1) << "sign-extended";
  EXPECT_EQ(cmd->lparam, 42);
}

TEST_F(ErrorRegistryTest, ApplicationFiltersItsErrors) {
  class FilteringApp final : public QELapp {
   public:
    // Returning true lets a record through; those whose first sub-code is 2 are dropped.
    bool FilterError(ErrorRecord* record) override { return record->sub1 != 2; }
  };
  platform::MessageQueue& main_queue = platform::MainWindowQueue();
  while (main_queue.Get(0)) {
  }
  {
    // The inner scope destroys the application before the last check, which raises the dropped
    // error 905,2 once more and expects it to be posted.
    FilteringApp app;
    // Supplies the template for 905, so the message and the kErrorContinue flag checked below come
    // from the framework's own texts.
    RegisterFrameworkErrorTexts(GetErrorRegistry());
    EXPECT_EQ(app.RaiseError(905, 2, 0, 0, "dryer"), 0) << "the application drops it";
    EXPECT_EQ(main_queue.Size(), 0u);
    EXPECT_EQ(app.RaiseError(905, 3, 0, 0, "link"), 1);
    std::optional<platform::WindowMessage> msg = main_queue.Get(0);
    ASSERT_TRUE(msg && msg->payload);
    auto& record = static_cast<ErrorRecord&>(*msg->payload);
    EXPECT_STREQ(record.message, "link|Connection Lost!");
    EXPECT_EQ(record.flags, kErrorContinue);
  }
  EXPECT_EQ(GetErrorRegistry().RaiseError(905, 2, 0, 0, "dryer"), 1)
      << "a destroyed application no longer filters";
  // The error just raised was posted, so the shared queue is emptied again for whatever runs next.
  while (main_queue.Get(0)) {
  }
}

TEST_F(ErrorRegistryTest, LookupErrorFillsCallersRecord) {
  registry_.Register(nullptr, -1, 7, 1, 0, 0, "<Lookup> $1", 8);
  ErrorRecord out;
  // Leftovers of an earlier use. A lookup has to overwrite the text and reset the unit name to
  // null and the axis to -1, not just fill in what the new error has.
  out.SetUnitName("stale");
  std::snprintf(out.messageText, sizeof out.messageText, "old");
  ASSERT_TRUE(registry_.LookupError(out, 7, 1, 0, 0, nullptr));
  EXPECT_STREQ(out.message, "<Lookup> 1");
  EXPECT_STREQ(out.idText, "#7,1");
  EXPECT_EQ(out.flags, 8);
  EXPECT_EQ(out.unitName, nullptr);
  EXPECT_EQ(out.axis, -1);
}

TEST_F(ErrorRegistryTest, DumpListsSortedRegistrations) {
  // Registered out of order: the dump sorts by code and puts the global 500 before the one for
  // unit 5.
  registry_.Register(nullptr, -1, 905, 0, 0, 0, "$m|<Connection Lost!>", 32);
  registry_.Register(&drive_, 0, 500, 2, 0, 0, "$d|<Fault>", 0);
  registry_.Register(nullptr, -1, 500, 0, 0, 0, "<Generic>", 0);
  // Drops angle brackets and upper-cases the rest. The expected "DRIVE:X UNIT|FAULT" shows that
  // translation comes after the placeholders are filled. The unsigned char cast is needed because
  // toupper is undefined for negative values other than EOF.
  const ErrorTextTranslator translate = [](const char* text) {
    std::string s;
    for (const char* p = text; *p; ++p)
      if (*p != '<' && *p != '>')
        s += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return s;
  };

  QELhttpresource page;
  registry_.DumpErrors(&page, "M", translate);
  EXPECT_EQ(LastLogText(), "dump_errors(3 entries)");
  const std::string& body = page.Body();
  const std::string lines =
      "#500                     GENERIC<br>\n"
      "#500,U5:0,2              DRIVE:X UNIT|FAULT<br>\n"
      "#905                     [CUSTOM_MESSAGE]|CONNECTION LOST!<br>\n";
  // Guards the subtraction below, which would wrap around for a shorter body. The comparison
  // covers the tail because the page head comes before the lines.
  ASSERT_GE(body.size(), lines.size());
  EXPECT_EQ(body.substr(body.size() - lines.size()), lines);
  EXPECT_EQ(registry_.Entries()[0].unit, 0) << "the registry itself is sorted";
  // A repeated registration after the sort still replaces its own entry, not the one now in
  // its former place.
  registry_.Register(nullptr, -1, 905, 0, 0, 0, "<Lost again>", 32);
  ASSERT_EQ(registry_.Count(), 3u);
  EXPECT_STREQ(registry_.Entries()[0].message, "<Generic>");
  EXPECT_STREQ(registry_.Entries()[2].message, "<Lost again>");
  // Puts back the template that the file dump below expects.
  registry_.Register(nullptr, -1, 905, 0, 0, 0, "$m|<Connection Lost!>", 32);

  testing_support::TempWorkDir dir;
  // Without a page the dump goes to a file in the working directory. The slash in PX/1 becomes an
  // underscore, lines end in a carriage return and line feed without the <br>, and with no
  // translator the angle brackets stay.
  registry_.DumpErrors(nullptr, "PX/1", nullptr);
  EXPECT_EQ(dir.Read("errors (PX_1).txt"),
            "#500                     <Generic>\r\n"
            "#500,U5:0,2              <Drive:X unit>|<Fault>\r\n"
            "#905                     [custom_message]|<Connection Lost!>\r\n");
  dir.Write("errors (busy).txt/inside", "");  // a folder where the file should go
  // The file cannot be opened for writing here; the test asks no more than that the call returns.
  registry_.DumpErrors(nullptr, "busy", nullptr);
}

// Lookups run while the main thread adds entries and sorts them for the dump, so a lookup must not
// meet a half-changed list. Each thread expects "one 0" to "one 299" whatever the other entries
// are doing.
TEST_F(ErrorRegistryTest, FormatsWhileOthersRegisterAndDump) {
  registry_.Register(nullptr, -1, 1, 0, 0, 0, "one $1", 0);
  std::vector<std::thread> raisers;
  for (int t = 0; t < 2; ++t)
    raisers.emplace_back([this] {
      for (int i = 0; i < 300; ++i)
        EXPECT_EQ(
            std::string(registry_.FormatError(ErrorRegistry::GlobalKey(1, i, 0, 0, nullptr), false)
                            ->message),
            "one " + std::to_string(i));
    });
  QELhttpresource page;
  // Codes fall from 1000 to 701, so the dump has entries to reorder. With the one for code 1 they
  // make the 301 counted at the end.
  for (int i = 0; i < 300; ++i) registry_.Register(&drive_, -1, 1000 - i, i, 0, 0, "many", 0);
  registry_.DumpErrors(&page, "M", nullptr);
  // The threads use registry_, so they must finish before the fixture is destroyed.
  for (std::thread& t : raisers) t.join();
  EXPECT_EQ(registry_.Count(), 301u);
}

// The head is chosen at the first Printf, so XML mode has to be set before anything is written; it
// then replaces the HTML head with the XML declaration.
TEST(HttpTextTest, FirstWriteEmitsHeadAndBodyGrows) {
  QELhttpresource html;
  html.Printf("<body>\r\n");
  html.Printf("%s", "x");
  const std::string& b = html.Body();
  EXPECT_EQ(b.rfind("<!DOCTYPE HTML>\r\n<html><head>\r\n", 0), 0u);
  EXPECT_NE(b.find("\r\n<title>Zav</title>\r\n</head>\r\n<body>\r\nx"), std::string::npos);
  // Searching from position 1 skips the head already found at 0.
  EXPECT_EQ(b.find("<!DOCTYPE", 1), std::string::npos) << "the head comes once";
  EXPECT_EQ(html.Capacity(), QELhttpresource::kBodyStep);

  QELhttpresource xml;
  xml.SetXmlMode(true);
  const std::string big(40000, 'a');
  xml.Printf("%s", big.c_str());
  EXPECT_EQ(xml.Body(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + big);
  // The buffer grows in whole kBodyStep units and keeps at least kMinFree bytes spare behind the
  // text.
  EXPECT_GE(xml.Capacity() - xml.Body().size(), QELhttpresource::kMinFree);
  EXPECT_EQ(xml.Capacity() % QELhttpresource::kBodyStep, 0u);
}

}  // namespace
