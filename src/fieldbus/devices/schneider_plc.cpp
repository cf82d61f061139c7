/*
 * Couples a PLC on Modbus TCP to the fieldbus manager through three groups of four input registers
 * and three groups of four output registers. The Bind methods tie program variables to bits and
 * words of these register images, which the accessor created in the constructor exchanges with the
 * controller. Startup merges the configured inhibit times into a PDO table shared by all
 * controllers, downloads it and reads the diagnostic registers. Connect, Reconnect and Disconnect
 * manage the one socket, over which SendCmd makes blocking reads only as long as no receive thread
 * is running.
 */
#include "fieldbus/devices/schneider_plc.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/modbus/acc_dev_modbus.h"
#include "fieldbus/modbus/modbus_frame.h"
#include "fieldbus/modbus/modbus_transport.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "platform/clock.h"

// RxByte and TxByte find bits 0-7 of a register in its first byte and bits 8-15 in its second,
// which holds only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "the PDO registers are bound as host words over little-endian process data");

namespace {

using namespace fieldbus::modbus;

// The same identifiers stand in the shared communication records; change both together.
constexpr int kRxCob[SchneiderPLC::kPdos] = {0x180, 0x280, 0x380};
constexpr int kTxCob[SchneiderPLC::kPdos] = {0x200, 0x300, 0x400};
constexpr int kConnectAttemptS = 1;
constexpr int kErrorFlags = 18;

// Rows "Inputs" and "Outputs": 1-bit digital and 16-bit analog points in register order.
constexpr ACC_POINT kPointTable[] = {
    {101, nullptr}, {100, "Inputs"},
    {1, "D.IN:1"}, {1, "D.IN:2"}, {1, "D.IN:3"}, {1, "D.IN:4"}, {1, "D.IN:5"}, {1, "D.IN:6"},
    {1, "D.IN:7"}, {1, "D.IN:8"}, {1, "D.IN:9"}, {7, nullptr},
    {16, "A.IN:1"}, {16, "A.IN:2"},
    {1, "D.IN:1:1"}, {1, "D.IN:1:2"}, {1, "D.IN:1:3"}, {1, "D.IN:1:4"}, {1, "D.IN:1:5"},
    {1, "D.IN:1:6"}, {1, "D.IN:1:7"}, {1, "D.IN:1:8"}, {1, "D.IN:1:9"}, {1, "D.IN:1:10"},
    {1, "D.IN:1:11"}, {1, "D.IN:1:12"}, {1, "D.IN:1:13"}, {1, "D.IN:1:14"}, {1, "D.IN:1:15"},
    {1, "D.IN:1:16"},
    {102, nullptr}, {16, "A.IN:3:1"}, {16, "A.IN:3:2"}, {16, "A.IN:3:3"}, {16, "A.IN:3:4"},
    {103, nullptr}, {16, "A.IN:4:1"}, {16, "A.IN:4:2"}, {16, "A.IN:4:3"}, {16, "A.IN:4:4"},
    {111, nullptr}, {100, "Outputs"},
    {1, "D.OUT:1"}, {1, "D.OUT:2"}, {1, "D.OUT:3"}, {1, "D.OUT:4"}, {1, "D.OUT:5"},
    {1, "D.OUT:6"}, {1, "D.OUT:7"}, {1, "D.OUT:8"}, {8, nullptr},
    {16, "A.OUT:1"}, {16, "A.OUT:2"},
    {1, "D.OUT:2:1"}, {1, "D.OUT:2:2"}, {1, "D.OUT:2:3"}, {1, "D.OUT:2:4"}, {1, "D.OUT:2:5"},
    {1, "D.OUT:2:6"}, {1, "D.OUT:2:7"}, {1, "D.OUT:2:8"}, {1, "D.OUT:2:9"}, {1, "D.OUT:2:10"},
    {1, "D.OUT:2:11"}, {1, "D.OUT:2:12"}, {1, "D.OUT:2:13"}, {1, "D.OUT:2:14"},
    {1, "D.OUT:2:15"}, {1, "D.OUT:2:16"},
    {112, nullptr}, {16, "A.OUT:5:1"}, {16, "A.OUT:5:2"}, {16, "A.OUT:5:3"}, {16, "A.OUT:5:4"},
    {113, nullptr}, {16, "A.OUT:6:1"}, {16, "A.OUT:6:2"}, {16, "A.OUT:6:3"}, {16, "A.OUT:6:4"},
    {0, nullptr},
};
// The unnamed rows of 7 and 8 bits fill the digital words up to 16 bits (9 + 7 for inputs, 8 + 8
// for outputs). Adding or removing a point without adjusting them shifts all points behind it.
static_assert(std::size(kPointTable) == 80);

// The PDO parameters and mapping that every controller of this kind shares; the inhibit times
// of receive PDOs 1-3 are the only part that changes (and then stays for later controllers).
struct SharedPdoConfig {
  // Guards comm, since several controllers may start or be queried at the same time.
  std::mutex mu;
  // The last field is the inhibit time, the only one Startup overwrites. The all-zero record ends
  // the list.
  PdoCommRecord comm[SchneiderPLC::kPdos + 1] = {
      {2, 1, 0x180, 255, 0, 500},
      {2, 2, 0x280, 255, 0, 700},
      {2, 3, 0x380, 255, 0, 800},
      {0, 0, 0, 0, 0, 0},
  };
};

// Built on first use, which C++ guarantees to happen once even when threads race for it.
SharedPdoConfig& SharedConfig() {
  static SharedPdoConfig config;
  return config;
}

// Request of each PDO: transaction id, unit id 255, function; then start register and count.
constexpr PdoMapRecord kPdoMaps[] = {
    {2, 1, {0xE100FF03, 0x00000004}},
    {2, 2, {0xE200FF03, 0x00040004}},
    {2, 3, {0xE300FF03, 0x00080004}},
    {1, 1, {0xF100FF10, 0x00640004}},
    {1, 2, {0xF200FF10, 0x00680004}},
    {1, 3, {0xF300FF10, 0x006C0004}},
    {0, 0, {}},
};

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    // A text shorter than the prefix fails at its end and is not read further. The casts are
    // needed because tolower is undefined for negative char values.
    if (*text == '\0' || std::tolower(static_cast<unsigned char>(*text)) !=
                             std::tolower(static_cast<unsigned char>(*prefix)))
      return false;
  }
  return true;
}

bool EqualsNoCase(const char* a, const char* b) {
  // A matching prefix of equal length is a full match.
  return StartsWithNoCase(a, b) && std::strlen(a) == std::strlen(b);
}

// The number after "NetAddress:" in the options; 1 when absent or not an address byte.
int ParseNetAddress(const char* options) {
  const char* at = options ? std::strstr(options, "NetAddress:") : nullptr;
  if (at == nullptr) return 1;
  at += std::strlen("NetAddress:");
  // Requiring a digit refuses the blanks and signs that strtol would accept, so "NetAddress: 5"
  // and "NetAddress:-3" both give 1.
  if (*at < '0' || *at > '9') return 1;
  // Parsing stops at the first character that is no digit, so further options may follow. 300 is
  // out of range and gives 1, as does a number too long for strtol, which returns its largest
  // value.
  const long v = std::strtol(at, nullptr, 10);
  return v >= 0 && v <= 255 ? static_cast<int>(v) : 1;
}

}  // namespace

SchneiderPLC* SchneiderPLC::Create(const char* name, int, const char* address,
                                   const char* options) {
  FieldBusManager& manager = FieldBusManager::Instance();
  // Must come before the construction, because the constructor asks the manager for an accessor.
  InstallModbus(manager, ModbusTransport::Instance());
  return new SchneiderPLC(manager, name, address, options);
}

SchneiderPLC::SchneiderPLC(FieldBusManager& manager, const char* name, const char* address,
                           const char* options)
    : QELdrv(name, 0), manager_(manager), net_address_(ParseNetAddress(options)) {
  const int n = ParseModbusNumber(address);
  // A number that cannot be parsed becomes 0, and the object is still built; the log entry below
  // tells of it.
  n_ = n < 0 ? 0 : n;
  char text[32];
  // The network address and the controller number form the last two fields of the address that
  // Connect and Reconnect use.
  std::snprintf(text, sizeof text, "2.1.%d.%d", net_address_, n_);
  address_text_ = text;
  if (ACC_DEV* acc = CreateAccessor(&manager, name, address, this)) {
    acc->supervision = 0;
    for (int i = 0; i < kPdos; ++i) acc->AddRxPDO(rx_[i], kRxCob[i], ACC_DEV::kRxDirect);
    for (int i = 0; i < kPdos; ++i) acc->AddTxPDO(tx_[i], kTxCob[i]);
    SetPointTable(kPointTable, sizeof kPointTable);
  }
  if (n < 0)
    LogPrint(GetLog(), 0, "%s: address \"%s\" holds no controller number", Name(),
             address ? address : "");
  // Needs n_, which is part of the key of the errors 460 to 465.
  RegisterErrors();
}

SchneiderPLC::~SchneiderPLC() = default;

void SchneiderPLC::RegisterErrors() {
  RegisterError(this, 500, 0, 0, 0, "$u|<Driver error>", 0);
  RegisterError(this, 500, 3, 0, 0, "$u|ModBus Unable to create the socket", kErrorFlags);
  RegisterError(this, 500, 4, 0, 0, "$u|ModBus not connect", kErrorFlags);
  RegisterError(this, 500, 5, 0, 0, "$u|ModBus timeout", kErrorFlags);
  RegisterError(this, 500, 6, 0, 0, "$u|digital/analog out sending Error", kErrorFlags);
  // Registered under the controller number, so that each controller has its own entry; Connect
  // raises 461 with the same n_.
  RegisterError(this, 460, n_, 0, 0, "<Modbus connection with PLC lost>", kErrorFlags);
  RegisterError(this, 461, n_, 0, 0, "<Modbus connection with PLC failed>", kErrorFlags);
  RegisterError(this, 462, n_, 0, 0, "<Unknown Modbus error>", kErrorFlags);
  RegisterError(this, 463, n_, 0, 0, "<Not connected with modbus PLC>", kErrorFlags);
  RegisterError(this, 464, n_, 0, 0, "<PDO write failure on PLC modbus>", kErrorFlags);
  RegisterError(this, 465, n_, 0, 0, "<sDO read failure on PLC modbus>", kErrorFlags);
}

void SchneiderPLC::Log(const char* format, ...) const {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Until Connect has registered a category for this connection, messages go to the general one of
  // the driver. Texts over 159 characters are cut.
  const int category = ConnectionLog();
  LogPrint(GetLog(), category != 0 ? category : LogCategory(), "%s", text);
}

int SchneiderPLC::SetConfig(const char* key, ConfigArg first, ConfigArg, ConfigArg) {
  if (key != nullptr && StartsWithNoCase(key, "Inhibit Time ")) {
    // 13 is the length of the prefix. "Inhibit Time 2" leaves "2" and sets inhibit_[1]; "2x", an
    // empty rest or a number out of range changes nothing, and the result is 1 all the same.
    const char* number = key + 13;
    char* end = nullptr;
    const long n = std::strtol(number, &end, 10);
    if (end != number && *end == '\0' && n >= 1 && n <= kInhibitTimes)
      inhibit_[n - 1].store(static_cast<int>(first.Int()), std::memory_order_relaxed);
  }
  return 1;
}

int SchneiderPLC::InhibitTime(int n) const {
  // An index out of range gives 0, the value that Startup takes as "not set".
  return n >= 1 && n <= kInhibitTimes ? inhibit_[n - 1].load(std::memory_order_relaxed) : 0;
}

int SchneiderPLC::GetText(const char* key, std::span<char> out, int) {
  if (key == nullptr || !EqualsNoCase(key, "IO_Alarms")) return 0;
  if (!out.empty()) {
    // Startup may replace the text from another thread; the lock keeps old and new characters from
    // mixing.
    std::lock_guard lock(diagnostic_mutex_);
    std::snprintf(out.data(), out.size(), "%s", diagnostic_);
  }
  return 1;
}

std::string SchneiderPLC::DiagnosticText() const {
  std::lock_guard lock(diagnostic_mutex_);
  return diagnostic_;
}

std::vector<PdoCommRecord> SchneiderPLC::SharedPdoParameters() {
  SharedPdoConfig& config = SharedConfig();
  std::lock_guard lock(config.mu);
  // A copy made under the lock, including the terminating record, so the caller needs no lock to
  // read it.
  return {std::begin(config.comm), std::end(config.comm)};
}

std::uint8_t* SchneiderPLC::RxByte(int pdo, int reg, int bit) {
  return reinterpret_cast<std::uint8_t*>(&rx_[pdo][reg]) + bit / 8;
}

std::uint8_t* SchneiderPLC::TxByte(int pdo, int reg, int bit) {
  return reinterpret_cast<std::uint8_t*>(&tx_[pdo][reg]) + bit / 8;
}

void SchneiderPLC::BindDigitalInput(int module, int point, std::uint8_t* variable) {
  int reg = -1;
  // Register 0 holds the 9 points of module 0 and register 3 the 16 points of module 1; registers
  // 1 and 2 between them are analog.
  if (module == 0 && point >= 1 && point <= 9) reg = 0;
  if (module == 1 && point >= 1 && point <= 16) reg = 3;
  if (reg < 0 || variable == nullptr) {
    LogPrint(GetLog(), LogCategory(), "%s: no digital input %d of module %d", Name(), point,
             module);
    return;
  }
  // Point 10 of module 1 is bit 9: RxByte gives the second byte of register 3, and 9 % 8 selects
  // bit 1 in it.
  MutableBindings().AddDigitalInput(variable, RxByte(0, reg, point - 1), (point - 1) % 8);
}

void SchneiderPLC::BindDigitalOutput(int module, int point, std::uint8_t* variable) {
  int reg = -1;
  // Same layout as the inputs, but with 8 points on module 0 and module 2 in register 3.
  if (module == 0 && point >= 1 && point <= 8) reg = 0;
  if (module == 2 && point >= 1 && point <= 16) reg = 3;
  if (reg < 0 || variable == nullptr) {
    LogPrint(GetLog(), LogCategory(), "%s: no digital output %d of module %d", Name(), point,
             module);
    return;
  }
  // The destination comes first, as for inputs; here it is the register image and the variable is
  // the source.
  MutableBindings().AddDigitalOutput(TxByte(0, reg, point - 1), variable, (point - 1) % 8);
}

void SchneiderPLC::BindAnalogInput(int module, int point, std::uint16_t* variable) {
  std::uint16_t* word = nullptr;
  // The point number is also the index, since word 0 holds the digital points.
  if (module == 0 && (point == 1 || point == 2)) word = &rx_[0][point];
  // Modules 3 and 4 fill the second and third group. Module 4, point 2 is rx_[2][1], which the
  // request starting at register 8 reads from register 9.
  if ((module == 3 || module == 4) && point >= 1 && point <= 4) word = &rx_[module - 2][point - 1];
  if (word == nullptr || variable == nullptr) {
    LogPrint(GetLog(), LogCategory(), "%s: no analog input %d of module %d", Name(), point, module);
    return;
  }
  MutableBindings().AddAnalogInput(variable, word);
}

void SchneiderPLC::BindAnalogOutput(int module, int point, std::uint16_t* variable) {
  std::uint16_t* word = nullptr;
  if (module == 0 && (point == 1 || point == 2)) word = &tx_[0][point];
  // Modules 5 and 6 map to groups 1 and 2. Module 6, point 3 is tx_[2][2], written to register 108
  // + 2 = 110.
  if ((module == 5 || module == 6) && point >= 1 && point <= 4) word = &tx_[module - 4][point - 1];
  if (word == nullptr || variable == nullptr) {
    LogPrint(GetLog(), LogCategory(), "%s: no analog output %d of module %d", Name(), point,
             module);
    return;
  }
  MutableBindings().AddAnalogOutput(word, variable);
}

int SchneiderPLC::Startup() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  // A private copy, so that the shared lock is not held during the download.
  PdoCommRecord comm[kPdos + 1];
  {
    SharedPdoConfig& config = SharedConfig();
    std::lock_guard lock(config.mu);
    for (int i = 0; i < kPdos; ++i) {
      const int inhibit = inhibit_[i].load(std::memory_order_relaxed);
      // Zero or a negative time leaves the shared value, which may come from a controller started
      // earlier.
      if (inhibit > 0) config.comm[i].inhibit_time = inhibit;
    }
    std::copy(std::begin(config.comm), std::end(config.comm), comm);
  }
  // The maps read registers 0-3, 4-7 and 8-11 with function 3 and write 100-103, 104-107 and
  // 108-111 with function 16. In 0x00640004, for example, 0x0064 is start 100 and 0x0004 the
  // count.
  acc->DownloadPDOConfig(comm, kPdoMaps);

  // Registers 12-29 as received, high byte first; a failed read leaves them zero.
  std::uint8_t registers[2 * kDiagnosticChars] = {};
  acc->ReadSDO(kDiagnosticFirstRegister, 0, sizeof registers, registers, true);
  char text[kDiagnosticChars + 1] = {};
  // Takes the low byte of each register as one digit: the bytes 00 03 become '3'. A zeroed buffer
  // gives a row of '0'.
  for (int k = 0; k < kDiagnosticChars; ++k)
    text[k] = static_cast<char>('0' + registers[2 * k + 1]);
  {
    std::lock_guard lock(diagnostic_mutex_);
    // Copies the terminator too; text must be at least as large as diagnostic_.
    std::memcpy(diagnostic_, text, sizeof diagnostic_);
  }
  if (DebugLevel() != 0) Log("Diagnostica analog i/o M221 n.%d = %s", n_, text);
  return 0;
}

bool SchneiderPLC::ApplySocketOptions() {
  platform::Socket& s = socket_.NativeSocket();
  // Both options are tried even if the first fails; the log then shows the first error code that
  // is not 0.
  const int no_delay = s.SetNoDelay(true);
  const int keep_alive = s.SetKeepAlive(true);
  if (no_delay == 0 && keep_alive == 0) {
    Log("Socket options settate");
    return true;
  }
  Log("err2 = %u", static_cast<unsigned>(no_delay != 0 ? no_delay : keep_alive));
  return false;
}

int SchneiderPLC::Connect() {
  // Registered before the first Log call, so that all messages of the connection go to its own
  // category.
  connection_log_.store(RegisterLogCategory(GetLog(), address_text_.c_str()),
                        std::memory_order_release);
  Log("Connect");
  const std::int64_t start_ms = platform::MonotonicMs();
  while (!(socket_.Connect("sckModBus", address_text_.c_str(), kPort, kConnectAttemptS, false) &&
           socket_.IsConnected())) {
    // Checked only after a failed attempt, so at least one is made, and the last may run past the
    // limit.
    if (platform::MonotonicMs() - start_ms >= kConnectLimitS * 1000) {
      const int error = socket_.LastError();
      manager_.RaiseError(0, 461, n_, error, 0, nullptr);
      Log("ACC_ERR_MODBUS_CONNECT_FAILED nella Connect(). WSAGetLastError=%d", error);
      return 0;
    }
  }
  Log("Connected to userproc!");
  // The result is ignored: a connection without these options still counts as made.
  ApplySocketOptions();
  return 1;
}

bool SchneiderPLC::Reconnect(int limit_s) {
  // A single attempt of at least one second. Unlike Connect, it raises no error and leaves the
  // reaction to a failure to the caller.
  if (!socket_.Connect("sckModBus", address_text_.c_str(), kPort, std::max(limit_s, 1), false) ||
      !socket_.IsConnected())
    return false;
  Log("Connected to userproc!");
  ApplySocketOptions();
  return true;
}

void SchneiderPLC::Disconnect() {
  socket_.Disconnect();
  Log("Disconnect %s", address_text_.c_str());
}

int SchneiderPLC::SendCmd(int command, int start, int length, std::span<std::uint8_t> destination) {
  // Every failure gives 0, as does a read that yields no bytes.
  if (command != kReadCommand || !IsConnected()) return 0;
  if (receiver_running_.load(std::memory_order_acquire)) {
    // Its answer would go to the receive thread, which alone reads the socket now.
    Log("SendCmd refused: the receive thread reads the socket");
    return 0;
  }
  // The length is in bytes and an odd one is rounded down: 36 asks for 18 registers, 7 for 3. The
  // limit of 510 bytes keeps the count within 255.
  const int registers = std::clamp(length, 0, 255 * 2) / 2;
  const auto request = EncodeReadHolding(kStartupReadTransactionId, kControllerUnitId,
                                         static_cast<std::uint16_t>(start & 0xFF),
                                         static_cast<std::uint16_t>(registers & 0xFF));
  Log(" SendCmd(M221_READ_SDO, board:%d, trans_id:%d, func:%d, start:%d, length:%d)", n_, 208, 3,
      start, 6);
  const std::size_t expected = static_cast<std::size_t>(registers & 0xFF) * 2;

  // Held from the request to the end of the reply. All these reads use the same transaction id, so
  // two callers at once could not tell their replies apart.
  std::lock_guard lock(command_mutex_);
  if (socket_.Send(request.data(), static_cast<int>(request.size())) !=
      static_cast<int>(request.size()))
    return 0;
  std::uint8_t head[kReadReplyHeadSize];
  if (socket_.Receive(head, sizeof head, true) != static_cast<int>(sizeof head)) return 0;
  const ReadReplyHead h = CheckReadReplyHead(head, kStartupReadTransactionId, kControllerUnitId,
                                             expected);
  // The rest of the frame is read whole even when it is refused, so the stream stays in step.
  std::uint8_t data[kMaxBodySize];
  const int rest = static_cast<int>(std::min(h.remaining, sizeof data));
  if (rest > 0 && socket_.Receive(data, rest, true) != rest) return 0;
  if (h.status != ReadReplyStatus::Ok) {
    Log("SendCmd: reply refused (status %d, byte count %d for %d)", static_cast<int>(h.status),
        h.byte_count, static_cast<int>(expected));
    return 0;
  }
  // The smallest of reply, destination and requested length wins, so neither buffer is overrun.
  // The bytes stay in the order received, and the caller takes the registers apart.
  const std::size_t copied = std::min({static_cast<std::size_t>(h.byte_count), destination.size(),
                                       static_cast<std::size_t>(std::max(length, 0))});
  std::memcpy(destination.data(), data, copied);
  return static_cast<int>(copied);
}
