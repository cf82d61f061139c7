/*
 * Puts direct calls into a board model where the CAN transport would be. The accessor forwards
 * changed transmit PDOs to the model, answers SDOs from an object table filled from the board
 * configuration, and delivers the model's images in Exchange. Tests can plant aborts, change texts
 * and inspect the recorded writes. The accessor factory receives only a manager and an address, so
 * AxisHarness passes it the model and configuration through a static slot that is filled just
 * while the driver is being created.
 */
#pragma once
// An axis board driver stepped cycle by cycle against the board model, all on the test's
// thread and the fake clock: the driver's accessor at "ixxat_can:N" hands SDOs and process data
// to the model directly; each cycle advances the clock by 1 ms, ticks the model and delivers the
// status and input images it changed, and the automation object's own cycle runs the driver.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "canopen_sim/axis_board.h"
#include "fieldbus/acc_dev.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/stepped_loop.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/test_support.h"
#include "platform/canopen/cia301.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace axis_test {

using canopen_sim::AxisBoardConfig;
using canopen_sim::AxisBoardModel;

struct SdoWrite {
  std::uint16_t index;
  std::uint8_t sub;
  std::uint64_t value;
};

class BoardAccessor final : public ACC_DEV {
 public:
  BoardAccessor(int node_number, AxisBoardModel* board, const AxisBoardConfig& config)
      : ACC_DEV(kTransportCanOpen), model(board) {
    node = static_cast<std::uint8_t>(node_number);
    for (const canopen_sim::ObjectDef& o : AxisBoardModel::Objects(config))
      objects_[Key(o.index, o.sub)] = {o.size, o.value, o.text};
  }

  bool SendPDOs() override {
    for (int i = 0; i < TxPdoCount(); ++i) {
      const std::uint64_t v = TxValue(i);
      // An unchanged value is not sent again and does not count as a transmission. Of the values
      // that are sent, just PDO 0 and PDO 1 reach the model.
      if (v == Tx(i).last_sent) continue;
      Tx(i).last_sent = v;
      CountTx();
      if (i == 0) model->OnCommand(v);
      if (i == 1) model->OnOutputs(v);
    }
    return true;
  }
  bool GoOffline() override {
    SetOperational(false);
    return true;
  }
  bool SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) override {
    std::uint64_t value = 0;
    // Starting from zero and copying at most 8 bytes widens shorter data: on a little-endian host
    // the four bytes of 0x77 become the value 0x77.
    std::memcpy(&value, data, static_cast<std::size_t>(std::min(length, 8)));
    // Recorded before the checks, so writes also contains the refused attempts.
    writes.push_back({index, sub, value});
    // A planted abort wins over the table. After it come a missing object and then a wrong length,
    // and the stored value changes only when all three checks pass.
    if (const auto it = aborts.find(Key(index, sub)); it != aborts.end())
      return Fail(414, it->second);
    const auto it = objects_.find(Key(index, sub));
    if (it == objects_.end()) return Fail(414, platform::canopen::kAbortNoObject);
    if (it->second.size != length) return Fail(414, platform::canopen::kAbortLengthMismatch);
    it->second.value = value;
    return true;
  }
  int ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
              bool raise_error) override {
    const auto it = objects_.find(Key(index, sub));
    // Failure is reported as 0 bytes read; raise_error decides whether an error is raised as well.
    if (it == objects_.end() || aborts.count(Key(index, sub)) != 0) {
      if (raise_error) Fail(413, platform::canopen::kAbortNoObject);
      return 0;
    }
    const Object& o = it->second;
    // Size 0 marks a text object. The text is cut to the buffer and gets no terminator: "ABC" read
    // with length 16 returns 3.
    if (o.size == 0) {
      const int n = std::min(length, static_cast<int>(o.text.size()));
      std::memcpy(buffer, o.text.data(), static_cast<std::size_t>(n));
      return n;
    }
    const int n = std::min(length, static_cast<int>(o.size));
    std::memcpy(buffer, &o.value, static_cast<std::size_t>(n));
    return n;
  }
  bool EnableRxPDO(int) override { return true; }
  void DispatchSdo() override { RunPostedSdo(); }
  int UpdateFirmware(const char* file) override {
    updates.push_back(file != nullptr ? file : "");
    return 1;
  }

  // One cycle of the bus: the board ticks and its changed images arrive.
  void Exchange() {
    model->Step();
    const std::uint64_t status = model->StatusImage();
    const std::uint64_t inputs = model->InputImage();
    // The first exchange delivers both images even if they are zero. The remembered values start
    // at zero too, so a comparison alone would hold back an all-zero image.
    if (first_ || status != status_) DeliverRxPDO(0, status, 0);
    if (first_ || inputs != inputs_) DeliverRxPDO(1, inputs, 0);
    status_ = status;
    inputs_ = inputs;
    first_ = false;
  }

  // Returns 0 for an object that does not exist, just as for one whose value is 0.
  std::uint64_t Value(std::uint16_t index, std::uint8_t sub) const {
    const auto it = objects_.find(Key(index, sub));
    return it == objects_.end() ? 0 : it->second.value;
  }
  void SetText(std::uint16_t index, const std::string& text) {
    // Replaces the whole entry at subindex 0, or creates it; size 0 makes ReadSDO take the text
    // branch.
    objects_[Key(index, 0)] = {0, 0, text};
  }
  std::vector<std::uint64_t> WritesTo(std::uint16_t index, std::uint8_t sub) const {
    return stepped_loop::WritesTo(writes, index, sub);
  }

  // Not owned; the harness's model must outlive the accessor's use of it.
  AxisBoardModel* model;
  // Abort codes to answer with, under the number that Key builds.
  std::map<std::uint32_t, std::uint32_t> aborts;
  std::vector<SdoWrite> writes;
  std::vector<std::string> updates;

  static std::uint32_t Key(std::uint16_t index, std::uint8_t sub) {
    // The subindex fills the low 8 bits, so pairs cannot collide: 0x2100 with subindex 3 gives
    // 0x210003.
    return static_cast<std::uint32_t>(index) << 8 | sub;
  }

 private:
  struct Object {
    std::uint8_t size = 0;
    std::uint64_t value = 0;
    std::string text;
  };
  // Raises the error and returns false, so SendSDO can return the result directly.
  bool Fail(int code, std::uint32_t abort) {
    RaiseFieldBusError(Manager(), 1, code, 5, node, static_cast<int>(abort), nullptr);
    return false;
  }
  std::map<std::uint32_t, Object> objects_;
  std::uint64_t status_ = 0;
  std::uint64_t inputs_ = 0;
  bool first_ = true;
};

using BoardTransport = stepped_loop::StartupTransport;

struct NextBoard {
  AxisBoardModel* model = nullptr;
  const AxisBoardConfig* config = nullptr;
};
inline NextBoard& NextBoardForAccessor() {
  static NextBoard next;
  return next;
}
inline std::unique_ptr<ACC_DEV> MakeBoardAccessor(FieldBusManager&, const char* address) {
  // The slot must be filled before this runs, because the configuration pointer is dereferenced
  // here.
  return std::make_unique<BoardAccessor>(stepped_loop::NodeOf(address), NextBoardForAccessor().model,
                                         *NextBoardForAccessor().config);
}

using BoardWait = stepped_loop::ExchangeWait<BoardAccessor>;

template <class Board>
class AxisHarness : public stepped_loop::SteppedLoop<Board, BoardAccessor, AxisBoardModel> {
 public:
  explicit AxisHarness(const AxisBoardConfig& config)
      : stepped_loop::SteppedLoop<Board, BoardAccessor, AxisBoardModel>(MakeBoardAccessor, 60000,
                                                                       config),
        config_(config) {
    // The slot points at the member copy of the configuration, not at the constructor's argument.
    // It is filled before Create, which leads to the factory call, and emptied afterwards so that
    // no pointer to this harness stays behind.
    NextBoardForAccessor() = {&this->model, &config_};
    this->Attach(Board::Create("Carriage", 10, "ixxat_can:10", this->manager));
    NextBoardForAccessor() = {};
  }

  void StartReady() {
    // A failed assertion leaves only this function; the calling test carries on unless it checks
    // for the failure.
    ASSERT_TRUE(this->Start()) << this->manager.FirstError().code;
    this->Axis().power = 1;
    this->Cycle(3);
  }

  AxisBoardConfig config_;
  // Another name for the base's pointer, bound before the constructor body runs, so it shows
  // whatever device_ holds later.
  std::unique_ptr<Board>& board = this->device_;
};

}  // namespace axis_test
