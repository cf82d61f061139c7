#include "writefilterlib/uwf_filter.h"

#include <gtest/gtest.h>

#include <functional>

#include "writefilterlib/fake_wmi.h"

namespace {

using fake_wmi::Variant;
using Result = std::pair<std::string, int>;

template <typename Op>
Result Failure(Op&& op) {
  try {
    op();
  } catch (const WriteFilterException& e) {
    return {e.what(), e.code()};
  }
  return {"(no failure)", 0};
}

class UwfFilterTest : public ::testing::Test {
 protected:
  UwfFilterTest() { fake_wmi::AddUwf(world_); }
  void TearDown() override {
    filter_.Shutdown();
    EXPECT_EQ(ComInitCount.load(), 0);
    EXPECT_EQ(world_.live_objects, 0);  // every object released
  }
  fake_wmi::World world_;
  fake_wmi::Com com_{world_};
  UWFFilter filter_;
};

TEST_F(UwfFilterTest, InitFailuresUndoWhatWasDone) {
  const struct {
    const char* what;
    std::function<void(fake_wmi::World&)> fault;
    Result want;
    int uninitialized;  // CoUninitialize calls expected
  } cases[] = {
      {"COM", [](auto& w) { w.initialize = static_cast<int32_t>(0x8007000e); },
       {"could not initialize COM library (error code = 0x8007000e)", WF_ERROR}, 0},
      {"security", [](auto& w) { w.security = static_cast<int32_t>(0x80010119); },
       {"could not initialize security (error code = 0x80010119)", WF_ERROR}, 1},
      {"locator", [](auto& w) { w.locator = static_cast<int32_t>(0x80040154); },
       {"creating WbemLocator failed (error code = 0x80040154)", WF_ERROR}, 1},
      {"namespace", [](auto& w) { w.connect = static_cast<int32_t>(0x8004100e); },
       {"connecting to namespace 'ROOT\\standardcimv2\\embedded' failed(error code = 0x 8004100e)", WF_ERROR}, 1},
      {"no connection", [](auto& w) { w.connect_gives_nothing = true; },
       {"WMI services not initialized", WF_ERROR}, 1},
      {"proxy", [](auto& w) { w.proxy = static_cast<int32_t>(0x80070005); },
       {"setting proxy for impersonation failed (error code = 0x80070005)", WF_ERROR}, 1},
      {"no filter object", [](auto& w) { w.instances.erase(L"UWF_Filter"); },
       {"could not retrieve UWF Filter Object through query (error code = 0x1)", WF_NOT_AVAILABLE}, 1},
      {"query", [](auto& w) { w.query = static_cast<int32_t>(0x80041017); },
       {"error in WQL query (error code = 0x80041017, query = 'SELECT * FROM UWF_Filter')", WF_ERROR}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_wmi::World saved = world_;
    c.fault(world_);
    EXPECT_EQ(Failure([&] { filter_.Init({}); }), c.want);
    EXPECT_EQ(world_.uninitialize_calls, c.uninitialized);
    EXPECT_EQ(ComInitCount.load(), 0);
    EXPECT_EQ(world_.live_objects, 0);
    world_ = saved;
    // Nothing is left connected.
    bool state[2];
    EXPECT_EQ(Failure([&] { filter_.GetState(state); }), (Result{"WMI services not initialized", WF_ERROR}));
  }
}

TEST_F(UwfFilterTest, ComAlreadySetUpInAnotherApartmentIsNotUndone) {
  world_.initialize = writefilter::wmi::kChangedMode;
  filter_.Init({});
  EXPECT_EQ(ComInitCount.load(), 0);
  filter_.Shutdown();
  EXPECT_EQ(world_.uninitialize_calls, 0);
}

TEST_F(UwfFilterTest, SecondInitAfterShutdownInitialisesComAgain) {
  filter_.Init({});
  EXPECT_EQ(ComInitCount.load(), 1);
  EXPECT_EQ(world_.queries, (std::vector<std::wstring>{L"WQL: SELECT * FROM UWF_Filter"}));
  filter_.Shutdown();
  filter_.Shutdown();
  EXPECT_EQ(world_.uninitialize_calls, 1);
  filter_.Init({});
  EXPECT_EQ(world_.initialize_calls, 2);
}

TEST_F(UwfFilterTest, ReadsBothStates) {
  world_.instances[L"UWF_Filter"][0][L"NextEnabled"] = Variant::Bool(false);
  filter_.Init({});
  bool state[2] = {false, true};
  filter_.GetState(state);
  EXPECT_TRUE(state[0]);
  EXPECT_FALSE(state[1]);

  const struct {
    const char* what;
    const wchar_t* property;
    Variant value;
    const char* text;
  } cases[] = {
      {"current missing", L"CurrentEnabled", Variant{}, "could not retrieve current UWF Filter state"},
      {"next not boolean", L"NextEnabled", Variant::String(L"yes"), "could not retrieve next UWF Filter state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_wmi::World saved = world_;
    auto& props = world_.instances[L"UWF_Filter"][0];
    if (c.value.type == Variant::Type::Empty) props.erase(c.property);
    else props[c.property] = c.value;
    EXPECT_EQ(Failure([&] { filter_.GetState(state); }), (Result{c.text, WF_ERROR}));
    world_.instances = saved.instances;
  }
  world_.instances.erase(L"UWF_Filter");
  EXPECT_EQ(Failure([&] { filter_.GetState(state); }),
            (Result{"could not retrieve UWF Filter Object through query (error code = 0x1)", WF_ERROR}));
}

TEST_F(UwfFilterTest, EnableAndDisableRunTheFilterMethod) {
  filter_.Init({});
  filter_.Enable();
  filter_.Disable();
  ASSERT_EQ(world_.calls.size(), 2u);
  EXPECT_EQ(world_.calls[0].object_path, L"UWF_Filter.Id=\"UWF_Filter\"");
  EXPECT_EQ(world_.calls[0].method, L"Enable");
  EXPECT_EQ(world_.calls[1].method, L"Disable");
  EXPECT_TRUE(world_.calls[0].in_params.empty());

  world_.exec_method = static_cast<int32_t>(0x80041003);
  EXPECT_EQ(Failure([&] { filter_.Enable(); }),
            (Result{"could not execute method (error code = 0x80041003)", WF_ERROR}));
  world_.instances.erase(L"UWF_Filter");
  EXPECT_EQ(Failure([&] { filter_.Disable(); }),
            (Result{"could not retrieve UWF Filter object (error code = 0x1, while executing method 'Disable')",
                    WF_ERROR}));
}

TEST_F(UwfFilterTest, CommitsOnTheFilesOwnVolume) {
  // D: comes first in the enumeration; the file lies on C:, current session.
  world_.instances[L"UWF_Volume"].insert(
      world_.instances[L"UWF_Volume"].begin(),
      {{L"__PATH", Variant::String(L"UWF_Volume.D.current")}, {L"DriveLetter", Variant::String(L"D:")},
       {L"CurrentSession", Variant::Bool(true)}});
  filter_.Init({});
  filter_.CommitFile("C:/data/users.dat");
  ASSERT_EQ(world_.calls.size(), 1u);
  EXPECT_EQ(world_.calls[0].object_path, L"UWF_Volume.C.current");
  EXPECT_EQ(world_.calls[0].method, L"CommitFile");
  ASSERT_TRUE(world_.calls[0].in_params.count(L"FileName"));
  EXPECT_EQ(world_.calls[0].in_params.at(L"FileName").text, L"\\data\\users.dat");

  // A filter that names no drives: the first volume, as the enumeration gives it.
  world_.instances[L"UWF_Volume"] = {{{L"__PATH", Variant::String(L"UWF_Volume.only")}}};
  filter_.CommitFile("E:\\f");
  EXPECT_EQ(world_.calls.back().object_path, L"UWF_Volume.only");
}

TEST_F(UwfFilterTest, CommitFailures) {
  bool state[2];
  EXPECT_EQ(Failure([&] { filter_.CommitFile("C:\\x"); }), (Result{"WMI services not initialized", WF_ERROR}));
  EXPECT_EQ(Failure([&] { filter_.GetState(state); }), (Result{"WMI services not initialized", WF_ERROR}));
  filter_.Init({});
  world_.exec_method = static_cast<int32_t>(0x80070002);
  EXPECT_EQ(Failure([&] { filter_.CommitFile("C:/data/users.dat"); }),
            (Result{"cannot commit file 'C:/data/users.dat' (error code = 0x80070002)", WF_ERROR}));
  world_.exec_method = 0;
  world_.get_class = static_cast<int32_t>(0x80041002);
  EXPECT_EQ(Failure([&] { filter_.CommitFile("C:\\x"); }),
            (Result{"cannot commit file 'C:\\x' (error code = 0x80041002)", WF_ERROR}));
  world_.get_class = 0;
  world_.instances[L"UWF_Volume"].clear();
  EXPECT_EQ(Failure([&] { filter_.CommitFile("C:\\x"); }),
            (Result{"no WMI UWF Volume object to be retrieved", WF_ERROR}));
  world_.query = static_cast<int32_t>(0x80041017);
  EXPECT_EQ(Failure([&] { filter_.CommitFile("C:\\x"); }),
            (Result{"error in WQL query (error code = 0x80041017, query = 'SELECT * FROM UWF_Volume')", WF_ERROR}));
}

}  // namespace
