#pragma once
// Feeds one input to the parameters: as the content of a ".par" file that Load reads, as a
// text that SetText of every type parses (outside and inside an edit), or as a peer's
// description for Redefine. Shared by the fuzzer and the regression test of its findings, so
// it checks what must hold whatever the input, without a sanitizer's help: a shown text fits
// its field, a number taken from a text lies within its limits, and the file text of a value
// set again gives the same file text.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"

class ParmFuzzHarness {
 public:
  // Works in the current directory: it writes "F.par" and the log folder there.
  ParmFuzzHarness() {
    static const char* const kOptions[] = {"Off", "<On>", "Auto", nullptr};
    Add("F.I8", std::int8_t{-10}, std::int8_t{0}, std::int8_t{10}, &i8_, 0, "%.0lf");
    Add("F.U8", std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{2}, &u8_, 1, kOptions, "%.0lf");
    Add("F.I16", std::int16_t{0}, std::int16_t{0}, std::int16_t{0}, &i16_, 2, "%5.1lf %%");
    Add("F.U16", std::uint16_t{1}, std::uint16_t{5}, std::uint16_t{900}, &u16_, 0, "%.0lf");
    Add("F.I32", std::int32_t{-100000}, std::int32_t{0}, std::int32_t{100000}, &i32_, 0, "%d");
    Add("F.U32", std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{0}, &u32_, 0, nullptr);
    Add("F.Flt", -1.0f, 0.0f, 1.0f, &flt_, 0, "%.3lf");
    Add("F.Dbl", 0.0, 0.0, 0.0, &dbl_, 0, "%g");
    Add("F.Str", "text", str_, 0, "<%s>", "<>");
    Add("F.Opt", "Off", opt_, 0, kOptions);
    Add("F.Ip", "192.168.1.1", ip_, 0, "%N", nullptr);
    Add("F.Time", "120000", nullptr, 0, "%T", nullptr);
    Add("F.Date", "010124", nullptr, 0, "%D", nullptr);
    // Whole: with a fractional offset an integer type's file text, being truncated, moves the
    // value by one at every save and load.
    parms_[2]->SetOffset(3);
    Add("", 0, 0, 0, nullptr, 0, "%.0lf");  // the mirror that Redefine works on
  }

  // The first broken promise the input showed, or "" when every check held.
  std::string Feed(const std::uint8_t* data, std::size_t size) {
    problem_.clear();
    if (size == 0) return problem_;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
      case 0: LoadFile(input); break;
      case 1: ParseTexts(input); break;
      default: Redefine(input); break;
    }
    return problem_;
  }

 private:
  template <class... Args>
  void Add(Args&&... args) {
    parms_.push_back(std::make_unique<QELparm>(std::forward<Args>(args)...));
  }

  void Fail(const QELparm& p, const std::string& what) {
    if (problem_.empty()) problem_ = std::string("\"").append(p.Name()).append("\": ").append(what);
  }

  void CheckShown(QELparm& p) {
    const std::string shown = p.GetText(true);
    if (shown.size() >= QELparm::kTextSize) Fail(p, "shown text of " + std::to_string(shown.size()) + " characters");
    (void)p.ToJson();
  }

  static bool IsNumber(ParmType t) { return t <= ParmType::Double; }

  // A number a text was accepted for lies within the limits (none when they are equal; a
  // limit that is not a number limits nothing). An option's text selects its index, whatever
  // the limits.
  void CheckLimits(QELparm& p) {
    if (!IsNumber(p.Type()) || p.Min() == p.Max() || p.HasOptions()) return;
    const double v = p.Value();
    if (v < p.Min() || v > p.Max())
      Fail(p, "value " + std::to_string(v) + " outside " + std::to_string(p.Min()) + ".." +
                  std::to_string(p.Max()));
  }

  // Load reads what the saver writes: the file text of the value, set again, is taken and
  // gives the same file text. Times and dates are never written to a file.
  void CheckRoundTrip(QELparm& p) {
    if (p.Type() == ParmType::Time || p.Type() == ParmType::Date) return;
    const std::string first = p.GetText(false);
    if (!p.SetText(first, false)) {
      // The file keeps integers truncated and other numbers to six decimals: near a limit
      // that is not whole, or finer than that, the text may lie outside and be refused.
      if (IsNumber(p.Type()) && p.Min() != p.Max()) {
        const double v = std::strtod(first.c_str(), nullptr) - p.Offset();
        if (v < p.Min() || v > p.Max()) return;
      }
      return Fail(p, "its own file text \"" + first + "\" refused");
    }
    const std::string again = p.GetText(false);
    if (again != first) Fail(p, "file text \"" + first + "\" read back as \"" + again + "\"");
  }

  void ShowAll() {
    for (auto& p : parms_) {
      CheckShown(*p);
      (void)p->GetText(false);
    }
  }

  void LoadFile(std::string_view content) {
    std::ofstream("F.par", std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    QELparm::Load();
    ShowAll();
    for (std::size_t i = 0; i + 1 < parms_.size(); ++i) CheckRoundTrip(*parms_[i]);
    (void)QELparm::ReadFileValue("F.Str");
  }

  void ParseTexts(std::string_view text) {
    double number = 0;
    if (text.size() >= sizeof number) std::memcpy(&number, text.data(), sizeof number);
    for (auto& p : parms_) {
      if (p->SetText(text, false)) {
        CheckLimits(*p);
        CheckRoundTrip(*p);
      }
      for (char c : text.substr(0, 16)) (void)p->IsRejectedChar(c);
      p->BeginEdit();
      p->SetText(text, false);
      (void)p->GetText(true);
      if (!text.empty() && (text[0] & 1))
        p->EndEdit();
      else
        p->CancelEdit();
      // Set takes any number, not-a-number included; shown, then back to the default so that
      // later inputs start from values a text gave.
      p->Set(number, false);
      CheckShown(*p);
      p->ResetToDefault();
    }
    ShowAll();
  }

  // type byte, four doubles, then value, default, format, rejected characters and the option
  // list separated by '\n'.
  void Redefine(std::string_view in) {
    if (in.size() < 33) return;
    const auto type = static_cast<ParmType>(static_cast<std::uint8_t>(in[0]) % 13);
    double d[4];
    std::memcpy(d, in.data() + 1, sizeof d);
    std::string_view rest = in.substr(33);
    std::string_view field[5];
    for (int i = 0; i < 4; ++i) {
      const std::size_t nl = rest.find('\n');
      field[i] = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    field[4] = rest;
    QELparm& mirror = *parms_.back();
    mirror.Redefine(type, d[0], d[1], d[2], d[3], field[0], field[1], field[2], field[3], field[4]);
    CheckShown(mirror);
    if (mirror.SetText(field[0], false)) CheckLimits(mirror);
    CheckShown(mirror);
    (void)mirror.GetText(false);
  }

  QELlog log_{QELlog::Writer::Manual};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false, .log = &log_}};
  ScopedParmRegistry scoped_{registry_};
  std::int8_t i8_ = 0;
  std::uint8_t u8_ = 0;
  std::int16_t i16_ = 0;
  std::uint16_t u16_ = 0;
  std::int32_t i32_ = 0;
  std::uint32_t u32_ = 0;
  float flt_ = 0;
  double dbl_ = 0;
  char str_[12] = {};
  char opt_[64] = {};
  char ip_[16] = {};
  std::vector<std::unique_ptr<QELparm>> parms_;
  std::string problem_;
};
