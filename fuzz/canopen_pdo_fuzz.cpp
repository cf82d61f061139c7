// libFuzzer target: CANopen process data, emergency, error-control and any other frames from the
// nodes, through the CANopen master (the card on its virtual bus) and its callbacks into the
// accessors, then through the automation cycle into the drivers that decode them: the CiA 402
// drives, the inverters and the I/O and axis boards.
//
// The input's first byte chooses the driver; then comes a run of steps, each one byte:
//   0x00-0x7F  a transmit PDO (1 to 4 by bits 5-6) of the driver's node,
//   0x80-0x9F  an emergency message of the node,
//   0xA0-0xBF  an error-control message (heartbeat, boot-up) of the node,
//   0xC0-0xDF  a frame of any identifier (the next two bytes, 11 bits),
// whose bits 0-3 give the frame's length (at most 8) and bit 4 a remote frame, the data bytes
// following; and 0xE0-0xFF, bits 0-1 plus one loop cycles of 1 ms (at most kMaxCycles in all),
// after the frames so far reached the master and its callbacks ran. A last cycle ends every
// input.
//
// The callbacks run on this thread after the frames were delivered (the card's threads have
// none to run), so a case is the same every time. Each case builds its driver anew and runs
// its start-up; the accessor stands for the node's side (every SDO transfer succeeds, a read
// with zeros) and keeps the process data it sends to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fieldbus/acc_dev.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/canopen/xat_bus.h"
#include "fieldbus/devices/atv312.h"
#include "fieldbus/devices/flexi.h"
#include "fieldbus/devices/gfx4.h"
#include "fieldbus/devices/impact67.h"
#include "fieldbus/devices/lxm32.h"
#include "fieldbus/devices/m200.h"
#include "fieldbus/devices/mkt.h"
#include "fieldbus/devices/msa501.h"
#include "fieldbus/devices/vek112.h"
#include "fieldbus/devices/vek183.h"
#include "fieldbus/devices/vek184.h"
#include "fieldbus/devices/vek196.h"
#include "fieldbus/devices/vek224.h"
#include "fieldbus/devices/vek231.h"
#include "fieldbus/devices/vek238.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qelauto.h"
#include "platform/can_bus.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"
#include "platform/window_messages.h"

namespace {

namespace co = platform::canopen;

constexpr const char* kBus = "fuzz-canopen";
// A loop cycle costs far more than a frame: a case runs at most this many.
constexpr int kMaxCycles = 16;

// A node's accessor: the start-up's transfers succeed (reads give zeros) at once on the caller's
// thread, and the sent process data goes nowhere.
class NodeAccessor final : public ACC_DEV {
 public:
  explicit NodeAccessor(int node_number) : ACC_DEV(kTransportCanOpen) {
    node = static_cast<std::uint8_t>(node_number);
  }
  bool SendPDOs() override {
    for (int i = 0; i < TxPdoCount(); ++i) {
      const std::uint64_t v = TxValue(i);
      if (v == Tx(i).last_sent) continue;
      Tx(i).last_sent = v;
      CountTx();
    }
    return true;
  }
  bool GoOffline() override {
    SetOperational(false);
    return true;
  }
  bool SendSDO(std::uint16_t, std::uint8_t, int, const void*) override { return true; }
  int ReadSDO(std::uint16_t, std::uint8_t, int length, void* buffer, bool) override {
    if (length > 0) std::memset(buffer, 0, static_cast<std::size_t>(length));
    return length;
  }
  bool EnableRxPDO(int pdo) override {
    co::EnableRxPdo(XatBoard(), node, static_cast<std::uint16_t>(pdo));
    return true;
  }

 protected:
  void DispatchSdo() override { RunPostedSdo(); }
};

std::unique_ptr<ACC_DEV> MakeAccessor(FieldBusManager&, const char* address) {
  int node = 0;
  if (const char* at = std::strstr(address, "ixxat_can:")) node = std::atoi(at + 10);
  return std::make_unique<NodeAccessor>(node);
}

// The bus stop an error raises leaves the card as it is: the next case uses it again.
class KeptTransport final : public FieldBusTransport {
 public:
  bool Start(FieldBusManager&) override { return true; }
};

class CycleTick final : public CycleWait {
 public:
  explicit CycleTick(platform::FakeClock& clock) : clock_(clock) {}
  Wake Wait() override {
    clock_.AdvanceMs(1);
    return Wake::Timer;
  }

 private:
  platform::FakeClock& clock_;
};

struct Setup {
  platform::FakeClock clock;
  FieldBusManager* manager = new FieldBusManager;  // both live as long as the process
  QELauto* automation = nullptr;
  KeptTransport transport;
  std::unique_ptr<platform::CanPort> nodes;
  std::uint16_t board = 0;

  Setup() {
    platform::SetClock(&clock);
    co::VirtualBoardConfig config;
    config.bus = kBus;
    co::SetVirtualBoard(config);
    InstallXatBinding(XatBindingV5(), *manager);
    // The bus start with no node yet opens the card, initialises CAN at 500 kbit/s and tells the
    // callbacks this manager; the nodes join for each case.
    if (!StartXatBus(manager)) std::abort();
    board = XatBoard();
    co::RegisterCallbacks(board, nullptr, nullptr, nullptr, nullptr);
    manager->RegisterAccessorFactory("ixxat_can:", MakeAccessor);
    manager->RegisterTransport(ACC_DEV::kTransportCanOpen, &transport);
    nodes = platform::CanBusNamed(kBus).Attach("fuzz nodes", [](const platform::CanFrame&) {}, 500);
    QELauto::RegisterDriveErrors();
    automation = new QELauto(manager);
  }
};

// The drivers, one of which a case makes on its node.
using MakeDevice = QELdrv* (*)(FieldBusManager& m, const char* address);
constexpr MakeDevice kDevices[] = {
    [](FieldBusManager& m, const char* a) -> QELdrv* {
      return new LXM32("lxm32", 1, a, LXM32::kLXM32i, "", m);
    },
    [](FieldBusManager& m, const char* a) -> QELdrv* {
      return new LXM32("lxm32m", 1, a, LXM32::kLXM32M, "EnableAnticipation", m);
    },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return new ATV312("atv312", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return new M200("m200", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return new MKT("mkt", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return new MSA501("msa501", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* {
      return VEK112::Create("vek112", 1, a, "1:106,2:131,3:105", m);
    },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return VEK183::Create("vek183", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return VEK184::Create("vek184", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return VEK196::Create("vek196", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return VEK224::Create("vek224", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return VEK231::Create("vek231", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return VEK238::Create("vek238", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return GFX4::Create("gfx4", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return FLEXI::Create("flexi", 1, a, m); },
    [](FieldBusManager& m, const char* a) -> QELdrv* { return IMPACT67::Create("impact67", 1, a, m); },
};
constexpr int kNode = 5;

// Adds the accessors' nodes to the card without supervision and defines their PDOs, as the bus
// start does.
void JoinNodes(FieldBusManager& m, std::uint16_t board) {
  for (int i = 0; i < m.AccessorCount(); ++i) {
    ACC_DEV& a = *m.Accessor(i);
    co::AddNode(board, a.node, 0, 0, 0);
    for (int p = 0; p < a.RxPdoCount(); ++p)
      co::DefinePdo(board, a.node, static_cast<std::uint16_t>(p + 1), 0, 1, 8,
                    static_cast<std::uint16_t>(a.Rx(p).cob_base + a.node));
    for (int p = 0; p < a.TxPdoCount(); ++p)
      co::DefinePdo(board, a.node, static_cast<std::uint16_t>(p + 1), 1, 1, 8,
                    static_cast<std::uint16_t>(a.Tx(p).cob_base + a.node));
    a.SetOperational(true);
  }
  m.EnableRxPDOs();
}

// Hands the frames to the master, then runs its callbacks as its threads would.
void Deliver(Setup& s, std::vector<platform::CanFrame>& frames) {
  if (!frames.empty()) {
    s.nodes->SendEach(frames);
    frames.clear();
    if (!platform::CanBusNamed(kBus).Flush()) std::abort();
  }
  XatEventCallback(s.board);
  XatEmcyCallback(s.board);
  XatSyncCallback(s.board);
  XatRxPdoCallback(s.board);
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup& s = *new Setup;
  if (size == 0) return 0;
  FieldBusManager& m = *s.manager;
  QELauto& automation = *s.automation;
  const std::string address = "ixxat_can:" + std::to_string(kNode);
  std::unique_ptr<QELdrv> device(kDevices[data[0] % std::size(kDevices)](m, address.c_str()));
  if (device == nullptr) return 0;
  JoinNodes(m, s.board);
  device->Startup();  // its result does not matter: the loop runs the driver either way
  automation.AddDevice(device.get());
  automation.BeginLoop();
  CycleTick tick(s.clock);

  Input in(data + 1, size - 1);
  std::vector<platform::CanFrame> frames;
  int cycles = 0;
  while (!in.Empty()) {
    const std::uint8_t step = in.Byte();
    if (step >= 0xE0) {
      Deliver(s, frames);
      for (int i = 0; i <= (step & 0x03) && cycles < kMaxCycles; ++i, ++cycles)
        automation.RunCycle(tick);
      continue;
    }
    platform::CanFrame f;
    if (step < 0x80) {
      f.id = static_cast<std::uint16_t>(0x180 + 0x100 * (step >> 5) + kNode);
    } else if (step < 0xA0) {
      f.id = static_cast<std::uint16_t>(0x080 + kNode);
    } else if (step < 0xC0) {
      f.id = static_cast<std::uint16_t>(0x700 + kNode);
    } else {
      f.id = static_cast<std::uint16_t>((in.Byte() | in.Byte() << 8) & platform::kCanMaxId);
    }
    f.dlc = static_cast<std::uint8_t>(std::min(step & 0x0F, 8));
    f.rtr = (step & 0x10) != 0;
    for (int i = 0; i < f.dlc; ++i) f.data[static_cast<std::size_t>(i)] = in.Byte();
    frames.push_back(f);
  }
  Deliver(s, frames);
  automation.RunCycle(tick);

  automation.ClearDevices();
  device.reset();
  m.DeleteAccessors();
  co::ReleaseNodes(s.board, kNode);
  // What the accessor no longer takes is drained, and the error a case raised forgotten.
  Deliver(s, frames);
  m.ClearFirstError();
  // The panel's thread would take the errors the driver posted.
  while (platform::MainWindowQueue().Get(0)) {
  }
  return 0;
}
