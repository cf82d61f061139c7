/*
 * Runs a four-zone temperature controller on CANopen, with one 8-byte process message each way per
 * zone and SDO transfers for settings. Process data passes through rx_ and tx_: bindings use the
 * first word of a zone's buffer, and WriteOutputs adds the alarm 1 level to the last word of the
 * output. Alarm 2 levels and the configuration file go by SDO instead; SetConfig stores them under
 * mu_, and Startup compares them with what the controller holds and sends what differs. The tables
 * in front supply the names: a dictionary of objects by zone, and a point table that describes the
 * process bytes.
 */
#include "fieldbus/devices/gfx4.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "fieldbus/device_config.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"

namespace {

// The sub-index is the zone number, 1 to 4. The same object is in the dictionary as "AL 2 level".
constexpr std::uint16_t kAlarm2Level = 0x751A;
// Together these hold the configuration signature: two objects of 2 bytes in each of four zones
// make the 16 characters of kSignatureSize. They are kept out of kObjects, so the dictionary does
// not offer them by name.
constexpr std::uint16_t kSignatureObjects[2] = {0x2371, 0x2372};

struct GfxObject {
  std::uint16_t index;
  const char* name;  // sub-indices 2 to 4 carry it with the zone digit behind
};
// Each row becomes four dictionary entries, one per zone, with the zone digit put straight behind
// the name: "AL 2 level" becomes "AL 2 level1" to "AL 2 level4". Trailing blanks and hyphens are
// therefore part of the final names, and changing a spelling here changes the name under which the
// setting is found.
constexpr GfxObject kObjects[] = {
    {0x6110, "AI Sensor type"},
    {0x6132, "AI Decimal unit PV"},
    {0x6407, "CO Decimal digits current value"},
    {0x6412, "CO Manual controller output"},
    {0x6413, "CO Lower controller output limit 1-"},
    {0x6414, "CO Upper controller output limit 1-"},
    {0x6420, "CO Set point switch SP1/SP2-"},
    {0x6422, "CO Controller ON/OFF"},
    {0x6424, "CO Self optimization on/off"},
    {0x7124, "AI Input offset"},
    {0x7148, "AI Span start"},
    {0x7149, "AI Span end"},
    {0x7402, "CO Setpoint 1-"},
    {0x7404, "CO Lower set point limit"},
    {0x7405, "CO Upper set point limit"},
    {0x7450, "CO Proportional band 1 for heating"},
    {0x7451, "CO Proportional band 2 for cooling"},
    {0x7452, "CO Integral action time 1 for heating"},
    {0x7453, "CO Integral action time 2 for cooling"},
    {0x7454, "CO Derivative action time 1 for heating"},
    {0x7455, "CO Derivative action time 2 for cooling"},
    {0x7456, "CO Cycle time for OUT 1 (heat or cool)"},
    {0x7457, "CO Cycle time for OUT 2 (heat or cool)"},
    {0x750A, "AL 1 level"},
    {0x751A, "AL 2 level"},
    {0x752A, "AL 3 level"},
    {0x753A, "AL 4 level"},
    {0x2005, "Start Autotuning"},
    {0x2006, "Enabling remote Setpoint"},
    {0x200F, "reset LBA alarm"},
    {0x2019, "Reset alarm memory"},
    {0x201A, "Hold input active"},
    {0x201E, "Control work register STATUSW"},
    {0x2020, "Local Setpoint"},
    {0x2040, "Heater break fase 1 alarm point"},
    {0x2041, "Heater break fase 2 alarm point"},
    {0x2042, "Heater break fase 3 alarm point"},
    {0x2050, "Enabling selftuning,autotuning,softstart"},
    {0x2052, "Voltage reference for power correction"},
    {0x2054, "Manual power correction"},
    {0x2060, "Maximum power limit for cooling"},
    {0x2062, "Minimum power limit for cooling"},
    {0x2064, "Manual reset"},
    {0x2066, "Reset power"},
    {0x2068, "Antireset"},
    {0x206A, "Feedforward"},
    {0x206B, "Max phase softstart"},
    {0x206C, "Softstart time"},
    {0x206D, "Phase softstart time"},
    {0x206E, "Alarm 1 hysteresis"},
    {0x2070, "Alarm2 hysteresis"},
    {0x2072, "Alarm 3 hysteresis"},
    {0x2074, "Alarm 4 hysteresis"},
    {0x2076, "Waiting time for HB alarm intervention"},
    {0x2078, "Waiting time for LBA alarm intervention"},
    {0x207A, "Power limit for LBA alarm condition"},
    {0x207C, "Power limit in fault condition"},
    {0x207E, "Set gradient"},
    {0x207F, "Set gradient SP2-"},
    {0x2080, "Alarm 1 direct/inverse"},
    {0x2081, "Alarm 2 direct/inverse"},
    {0x2082, "Alarm 3 direct/inverse"},
    {0x2083, "Alarm 4 direct/inverse"},
    {0x2084, "Alarm 1 absolute/relative"},
    {0x2085, "Alarm 2 absolute/relative"},
    {0x2086, "Alarm 3 absolute/relative"},
    {0x2087, "Alarm 4 absolute/relative"},
    {0x2088, "Alarm 1 normal/symmetric"},
    {0x2089, "Alarm 2 normal/symmetric"},
    {0x208A, "Alarm 3 normal/symmetric"},
    {0x208B, "Alarm 4 normal/symmetric"},
    {0x208C, "Alarm 1 disable at PWON"},
    {0x208D, "Alarm 2 disable at PWON"},
    {0x208E, "Alarm 3 disable at PWON"},
    {0x208F, "Alarm 4 disable at PWON"},
    {0x2090, "Alarm 1 with memory"},
    {0x2091, "Alarm 2 with memory"},
    {0x2092, "Alarm 3 with memory"},
    {0x2093, "Alarm 4 with memory"},
    {0x2094, "Reset diagnostic alarm"},
    {0x2100, "Power alarm delay time hot channels"},
    {0x2102, "Stability band hot channels"},
    {0x2104, "Power alarm band hot channels"},
    {0x2106, "Soft Start set point hot channels"},
    {0x2108, "Soft Start power hot channels"},
    {0x2174, "Input management from serial"},
    {0x2200, "Remote Setpoint type"},
    {0x2202, "Digital filter on input"},
    {0x2204, "Input digital filter (P.V.)"},
    {0x2206, "Ammeter input digital filter"},
    {0x2208, "Voltmetric input digital filter"},
    {0x2210, "Max. limit input scale Ammeter fase 1 input"},
    {0x2212, "Offset correction Ammeter fase 1 input"},
    {0x2214, "Max. limit input scale Voltmetric fase 1 input"},
    {0x2216, "Offset correction Voltmetric fase 1 input"},
    {0x2218, "Output management from serial"},
    {0x2219, "Led and digital input management from serial"},
    {0x221A, "Auxiliary input type"},
    {0x221C, "Minimum limit auxiliary input"},
    {0x2220, "Cooling medium"},
    {0x2226, "Remote Setpoint not memorized in EEPROM"},
    {0x2228, "Input/Output value from serial"},
    {0x222A, "Maximum limit auxiliary input"},
    {0x222B, "Digital filter auxiliary input"},
    {0x222C, "Decimal point auxiliary input"},
    {0x222D, "Offset correction auxiliary input"},
    {0x2230, "Leds value from serial"},
    {0x2232, "Switching off software "},
    {0x2234, "Setpoint for cooling relative to heating"},
    {0x2236, "Analog input IN.1 value from serial"},
    {0x2237, "Analog input IN.2 value from serial"},
    {0x2238, "Analog input IN.TA value from serial"},
    {0x2240, "Max. limit input scale Ammeter fase 2 input"},
    {0x2242, "Offset correction Ammeter fase 2 input"},
    {0x2244, "Max. limit input scale Ammeter fase 3 input"},
    {0x2246, "Offset correction Ammeter fase 3 input"},
    {0x2248, "Max. limit input scale Voltmeter fase 2 input"},
    {0x224A, "Offset correction Voltmeter fase 2 input"},
    {0x224C, "Max. limit input scale Voltmeter fase 3 input"},
    {0x224E, "Offset correction Voltmeter fase 3 input"},
    {0x2300, "Select reference signal for alarm 1-"},
    {0x2302, "Select reference signal for alarm 2-"},
    {0x2304, "Select reference signal for alarm 3-"},
    {0x2306, "Select reference signal for alarm 4-"},
    {0x2308, "Alarm type 1-"},
    {0x2310, "Alarm type 2-"},
    {0x2312, "Alarm type 3-"},
    {0x2314, "Alarm type 4-"},
    {0x2316, "HB alarm function"},
    {0x2318, "OUT 1 allocation of reference signal"},
    {0x2320, "OUT 2 allocation of reference signal"},
    {0x2322, "OUT 3 allocation of reference signal"},
    {0x2324, "OUT 4 allocation of reference signal"},
    {0x2326, "OUT 5 allocation of reference signal"},
    {0x2328, "OUT 6 allocation of reference signal"},
    {0x232E, "Percentage of Heat or Cool on OUT7-"},
    {0x2330, "Fault action"},
    {0x2332, "Enabling multiset instrument management"},
    {0x2334, "Control type"},
    {0x2336, "Select number of enabled alarms"},
    {0x2338, "Function of digital input"},
    {0x2339, "Function of 2nd digital input"},
    {0x2340, "Function of STATUS led"},
    {0x2341, "Function of ERR led"},
    {0x2346, "Auxiliary input selection"},
    {0x2348, "Hot channels functions selection"},
    {0x234A, "Function of DI1 led"},
    {0x234B, "Function of DI2 led"},
    {0x234C, "Function of O1 led"},
    {0x234D, "Function of O2 led"},
    {0x234E, "Function of O3 led"},
    {0x234F, "Function of O4 led"},
    {0x2350, "OUT 1 physical allocation"},
    {0x2351, "OUT 2 physical allocation"},
    {0x2352, "OUT 3 physical allocation"},
    {0x2353, "OUT 4 physical allocation"},
    {0x2354, "OUT 5 physical allocation"},
    {0x2355, "OUT 6 physical allocation"},
    {0x2356, "OUT 7 physical allocation"},
    {0x2357, "OUT 8 physical allocation"},
    {0x2358, "OUT 9 physical allocation"},
    {0x2359, "OUT 10 physical allocation"},
    {0x2360, "Zone process value allocation"},
    {0x2361, "Diagnostic alarm hardware configuration"},
    {0x2362, "Frequency TA alarm update"},
    {0x2363, "Alarm time filter"},
    {0x2364, "Minimum power for TA alarm"},
    {0x2365, "Heuristic power managing enable"},
    {0x2366, "Heuristic power managing max current"},
    {0x2367, "Heterogeneous power managing enable"},
    {0x2368, "Heterogeneous power managing max current"},
    {0x2369, "Power-on mode"},
    {0x2370, "Software off mode"},
    {0x5000, "Step 0 start scale value"},
    {0x5001, "Step 1 scale value"},
    {0x5002, "Step 2 scale value"},
    {0x5003, "Step 3 scale value"},
    {0x5004, "Step 4 scale value"},
    {0x5005, "Step 5 scale value"},
    {0x5006, "Step 6 scale value"},
    {0x5007, "Step 7 scale value"},
    {0x5008, "Step 8 scale value"},
    {0x5009, "Step 9 scale value"},
    {0x500A, "Step 10 scale value"},
    {0x500B, "Step 11 scale value"},
    {0x500C, "Step 12 scale value"},
    {0x500D, "Step 13 scale value"},
    {0x500E, "Step 14 scale value"},
    {0x500F, "Step 15 scale value"},
    {0x5010, "Step 16 scale value"},
    {0x5011, "Step 17 scale value"},
    {0x5012, "Step 18 scale value"},
    {0x5013, "Step 19 scale value"},
    {0x5014, "Step 20 scale value"},
    {0x5015, "Step 21 scale value"},
    {0x5016, "Step 22 scale value"},
    {0x5017, "Step 23 scale value"},
    {0x5018, "Step 24 scale value"},
    {0x5019, "Step 25 scale value"},
    {0x501A, "Step 26 scale value"},
    {0x501B, "Step 27 scale value"},
    {0x501C, "Step 28 scale value"},
    {0x501D, "Step 29 scale value"},
    {0x501E, "Step 30 scale value"},
    {0x501F, "Step 31 scale value"},
    {0x5020, "Step 32 full scale value"},
    {0x5021, "Step 33 mV start scale for TYP=TC custom"},
    {0x5022, "Step 34 mV full scale for TYP=TC custom"},
    {0x5023,
     "Step 35 mV at TAMB 50\xB0"
     "C for TYP=TC custom"},
};
// 209 rows times 4 zones make 836. A row added or removed here needs kDictionaryEntries in the
// header moved by 4.
static_assert(sizeof kObjects / sizeof kObjects[0] * GFX4::kZones == GFX4::kDictionaryEntries);

// Replaces the generated name for zone 1 where it does not follow the pattern. The text is
// complete, digit included: 0x2070 is "Alarm 2 hysteresis1" for zone 1 but "Alarm2 hysteresis2"
// for zone 2.
struct FirstSubName {
  std::uint16_t index;
  const char* name;
};
constexpr FirstSubName kFirstSubNames[] = {
    {0x2070, "Alarm 2 hysteresis1"},
    {0x2236, "Analog Input IN.1 value from serial1"},
    {0x2237, "Analog Input IN.2 value from serial1"},
    {0x2238, "Analog Input IN.TA value from serial1"},
    {0x2361, "Diagnostic alarm hardware configurazion1"},
    {0x2368, "Heterogeneus power managing max current1"},
    {0x5020, "Step 32 full scale value 1"},
};

// Labels of the 16-bit status word that follows the temperature; Points gives them out one bit
// each in this order, so the position in the array is the bit's place in the word.
const char* const kStatusBits[16] = {"Alarm (1-4,HB)", "Low", "High",   "ERR",   "SBR", "Heating",
                                     "Cooling",        "LBA", "AL1",    "AL2",   "AL3", "AL4",
                                     "ALHB",           "Off", "Manual", "Remote"};

// The dictionary "ccr", built once: the names live as long as the program.
const DictionaryEntry* GfxDictionary() {
  // All names are finished before the table below takes pointers to their characters. The vector
  // is never changed afterwards, so the pointers stay valid; initialization of a function-local
  // static is also safe if two threads arrive together.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const GfxObject& o : kObjects) {
      for (int zone = 1; zone <= GFX4::kZones; ++zone) {
        std::string name = std::string(o.name) + std::to_string(zone);
        // The override is tried for zone 1 only; zones 2 to 4 keep the generated name.
        if (zone == 1)
          for (const FirstSubName& f : kFirstSubNames)
            if (f.index == o.index) name = f.name;
        n.push_back(std::move(name));
      }
    }
    return n;
  }();
  static const std::vector<DictionaryEntry> table = [] {
    std::vector<DictionaryEntry> t;
    // Names are taken by a running index, so the two loops here must nest as those above do,
    // objects outside and zones inside. Swapping either pair would attach names to the wrong
    // objects.
    std::size_t i = 0;
    for (const GfxObject& o : kObjects)
      for (int zone = 1; zone <= GFX4::kZones; ++zone)
        t.push_back({o.index, static_cast<std::uint8_t>(zone), names[i++].c_str()});
    // AddDictionary is given no length, so this null entry is what marks the end of the table.
    t.push_back({0, 0, nullptr});
    return t;
  }();
  return table.data();
}

// Describes the process bytes of the four zones for the monitor. Every zone has an output row and
// an input row, and the widths in each add up to 64 bits, the size of one message; a changed width
// shifts all points behind it. Table and row titles are static because the entries hold plain
// pointers to the titles.
const std::vector<ACC_POINT>& Points() {
  static const std::vector<std::string> rows = {"Zone 1", "Zone 2", "Zone 3", "Zone 4"};
  static const std::vector<ACC_POINT> table = [] {
    std::vector<ACC_POINT> t;
    for (int z = 0; z < GFX4::kZones; ++z) {
      t.push_back({points::kRow, rows[z].c_str()});
      t.push_back({111 + z, nullptr});
      t.push_back({16, "SetPoint"});
      t.push_back({16, nullptr});
      // These entries down to the 9-bit gap fill one 16-bit word: 3 unnamed bits, "Off", "Manual",
      // one unnamed, "Remote", 9 unnamed. With the two words before it, that puts "AL.threshold"
      // at byte 6, where WriteOutputs stores the alarm 1 level.
      t.push_back({3, nullptr});
      t.push_back({1, "Off"});
      t.push_back({1, "Manual"});
      t.push_back({1, nullptr});
      t.push_back({1, "Remote"});
      t.push_back({9, nullptr});
      t.push_back({16, "AL.threshold"});
      t.push_back({101 + z, nullptr});
      t.push_back({16, "Temp."});
      for (const char* bit : kStatusBits) t.push_back({1, bit});
      t.push_back({16, nullptr});
      t.push_back({16, "Active set"});
    }
    t.push_back({0, nullptr});
    return t;
  }();
  return table;
}

bool Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

GFX4* GFX4::Create(const char* name, int unit_id, const char* address, FieldBusManager& manager) {
  return NewOrNull([&] { return new GFX4(name, unit_id, address, manager); });
}

GFX4::GFX4(const char* name, int unit_id, const char* address, FieldBusManager& manager)
    : MakerBoard(name, unit_id, address, {nullptr, nullptr, 0, false}, manager) {
  if (ACC_DEV* acc = accessor()) {
    for (int z = 0; z < kZones; ++z) {
      // Zone 1 uses 0x180 and 0x200, zone 4 uses 0x480 and 0x500: the CANopen default identifiers
      // of process messages 1 to 4. Message number and zone thus run in step, and rx_[z] and
      // tx_[z] belong to zone z + 1.
      acc->AddRxPDO(rx_[z], 0x180 + 0x100 * z, ACC_DEV::kRxDirect);
      acc->AddTxPDO(tx_[z], 0x200 + 0x100 * z);
    }
    SetPointTable(Points().data(), Points().size() * sizeof(ACC_POINT));
  }
  // Registered even without an accessor, unlike the messages and the point table, which need one.
  AddDictionary(GfxDictionary(), "ccr");
}

// Makes the short name by which Startup recognizes a configuration. "cfg/oven.dat" gives "oven",
// and "cfg/heater_zone_setup.dat" gives "heater_zone_setu". The first '/' counts, not the last, so
// deeper directories become part of the signature: "a/b/c.dat" gives "b/c".
bool GFX4::SignatureOf(const std::string& path, char (&signature)[kSignatureSize + 1]) {
  const std::size_t slash = path.find('/');
  if (slash == std::string::npos) return false;
  // The cut to 16 comes before the search for the dot, so a dot further back has no effect. A path
  // ending in '/' is valid and gives an empty signature.
  std::string name = path.substr(slash + 1, kSignatureSize);
  if (const std::size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  // The zero fill does more than end the string: Startup sends all 16 bytes to the controller, so
  // a short name must be padded with zeros and not with remains of an earlier, longer one.
  std::memset(signature, 0, sizeof signature);
  std::memcpy(signature, name.data(), name.size());
  return true;
}

void GFX4::BindAnalogInput(int zone, int point, std::uint16_t* variable) {
  // There is one value per zone, so the point has to be 0. The zone is tested before it is used as
  // an index, and the temperature is the first word of that zone's message.
  if (zone < 1 || zone > kZones || point != 0 || !BindInputWord(rx_[zone - 1], 8, 0, variable))
    Refuse("temperature", zone, point);
}

void GFX4::BindAnalogOutput(int zone, int point, std::uint16_t* variable) {
  if (zone < 1 || zone > kZones || point != 0 || !BindOutputWord(tx_[zone - 1], 8, 0, variable))
    Refuse("set point", zone, point);
}

// No digital points or status names on this device: refused rather than recorded without a
// process byte.
void GFX4::BindDigitalInput(int module, int point, std::uint8_t*) {
  Refuse("digital input", module, point);
}
void GFX4::BindDigitalOutput(int module, int point, std::uint8_t*) {
  Refuse("digital output", module, point);
}
void GFX4::BindInput(int, const char*, std::uint8_t*) {}

// Takes the settings by key and returns 1 in every case, also for an unknown key or a zone out of
// range, so the result tells the caller nothing about success.
int GFX4::SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg) {
  if (key == nullptr) return 1;
  const auto zone = first.Int();
  if (Is(key, "ConfigFile")) {
    std::lock_guard lock(mu_);
    // Stored as a copy, at most 259 characters. Nothing is sent here; the file is looked at when
    // Startup next runs.
    config_file_ = std::string(first.Text()).substr(0, 259);
  } else if (Is(key, "Alarm_1")) {
    // The mask keeps the stored number between 0 and 65535, so a negative level cannot be taken
    // for the -1 that means not given: -5 is stored as 65531, the same 16 bits that go out on the
    // bus.
    if (zone >= 1 && zone <= kZones)
      alarm1_[zone - 1].store(static_cast<int>(second.Int()) & 0xFFFF, std::memory_order_release);
  } else if (Is(key, "Alarm_2")) {
    if (zone < 1 || zone > kZones) return 1;
    const auto value = static_cast<std::uint16_t>(second.Int());
    std::lock_guard lock(mu_);
    // A repeated value causes no SDO transfer, so callers may set the level over and over. The
    // array starts at 0, so a first call with 0 ends here too.
    if (alarm2_[zone - 1] == value) return 1;
    // Kept before the bus state is tested, so a level given too early is still there for Startup.
    // The lock covers storing and sending, and Startup holds the same lock, so the two cannot mix
    // their transfers.
    alarm2_[zone - 1] = value;
    // Before the bus runs the start-up writes it; a write now would only raise a bus error.
    if (accessor() != nullptr && accessor()->Operational())
      WriteSetting(kAlarm2Level, static_cast<std::uint8_t>(zone), 2, value);
  }
  return 1;
}

// Puts the alarm 1 level into bytes 6 and 7 of the zone's output, low byte first: 300 goes out as
// 2C 01. A zone whose level was never given is left alone. The set point binding uses bytes 0 and
// 1, so the two do not overlap.
void GFX4::WriteOutputs() {
  for (int z = 0; z < kZones; ++z)
    if (const int v = alarm1_[z].load(std::memory_order_acquire); v >= 0)
      platform::StoreLe16(tx_[z] + 6, static_cast<std::uint16_t>(v));
}

// Brings the controller in line with the stored settings: alarm 2 levels first, then the
// configuration file if its signature differs. Returns 0 when there is nothing to do or all steps
// have run, otherwise the result of the failed download.
int GFX4::Startup() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  ReadVersion("GFX4");
  // Held to the end, including the download, so "ConfigFile" and "Alarm_2" calls wait for it while
  // "Alarm_1" does not. std::mutex is not recursive: nothing called from here may come back to
  // those two keys on this thread.
  std::lock_guard lock(mu_);
  for (int zone = 1; zone <= kZones; ++zone) {
    std::uint8_t bytes[2] = {};
    const auto sub = static_cast<std::uint8_t>(zone);
    // Anything but a full 2 bytes counts as not read, and the level is then written without a
    // comparison.
    const bool read = acc->ReadSDO(kAlarm2Level, sub, 2, bytes, true) == 2;
    const std::uint16_t level = alarm2_[zone - 1];
    // Writes only on a difference: for a level of 250, the bytes FA 00 read back as 250 and
    // nothing is sent. A stored 0 stands for no level given and leaves the controller's own value
    // in place.
    if (level != 0 && (!read || platform::LoadLe16(bytes) != level))
      WriteSetting(kAlarm2Level, sub, 2, level);
  }
  if (config_file_.empty()) return 0;
  SignatureOf(config_file_, signature_);

  // One byte longer than the signature and all zero, so the text is terminated even when all 16
  // characters are used.
  char stored[kSignatureSize + 1] = {};
  // Each object carries two characters at offset 4 * (zone - 1) + 2 * o. Zone 3 with the second
  // object gives 8 + 2, so characters 10 and 11. The write loop at the end must use the same
  // offsets, or the signature would never match again.
  for (int zone = 1; zone <= kZones; ++zone)
    for (int o = 0; o < 2; ++o)
      acc->ReadObject(kSignatureObjects[o], static_cast<std::uint8_t>(zone), 2,
                      stored + 4 * (zone - 1) + 2 * o, "2");
  // Names are compared, not contents: a file edited under the same name is not sent again, nor is
  // one whose name differs only after the 16th character.
  if (std::strcmp(signature_, stored) == 0) return 0;

  LogPrint(GetLog(), LogCategory(), "GFX4 send dict (%s!=%s)", signature_, stored);
  // Leaving on an error before the signature is written keeps the old one in the controller, so
  // the next start finds the difference and tries the download again.
  if (const int r = LoadConfigFile(*this, config_file_.c_str(), false, nullptr); r != 0) return r;
  // The signature goes last because it states that the whole file has been loaded. Written
  // earlier, it would make the next start skip a download that had broken off halfway.
  for (int zone = 1; zone <= kZones; ++zone)
    for (int o = 0; o < 2; ++o)
      acc->WriteObject(kSignatureObjects[o], static_cast<std::uint8_t>(zone), 2,
                       signature_ + 4 * (zone - 1) + 2 * o, "2");
  return 0;
}
