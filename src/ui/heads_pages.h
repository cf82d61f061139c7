#pragma once
// The service pages of the print heads: the installed heads ("Info_Installed_Heads"), the heads
// layout ("HeadsLayout2"), their voltages ("HeadsVoltages"), their alignment ("HeadsAlignment2")
// and the heads diagnostics ("HeadsDiagnostics").
//
// Threads: the user-interface thread; a command's second pass on the panel's worker.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/core/plx_heads_history.h"
#include "frameworklib/ui/page.h"

// One line of the installed-heads list: kind 0 plain text, 4 an installed head's columns, 5 a
// replaced head's columns; shade 0 light, 1 lighter, 2 heading.
struct InstalledHeadsLine {
  static constexpr std::size_t kTextMax = 126;
  std::uint8_t kind = 0;
  std::uint8_t shade = 0;
  std::string text;
};

// What the list is made from: the head records (their "in use" flags are set for the heads found
// at a position), the layout, the index of the record at each position (-1: none) and each
// colour's ink and colour index.
struct InstalledHeadsSource {
  std::vector<HeadRecord>* records = nullptr;
  int colours = 0;
  int rows = 0;
  std::function<int(int colour, int row)> record_at;
  std::vector<std::string> inks;
  std::vector<int> colour_indices;
};

inline constexpr int kInstalledHeadsVisible = 34;

// The list: installed heads by position, then the records not in use, padded to 34 lines.
std::vector<InstalledHeadsLine> InstalledHeadsLines(InstalledHeadsSource& source);

class UI_PAGE_Info_Installed_Heads final : public QELpage {
 public:
  static constexpr int ID_LIST1 = 1576;
  static constexpr int ID_SCROLL = 156;
  static constexpr int ID_MENU_ENTRY = 170;

  void Build(QELpage* target) override;
  void Paint(QELwnd* window) override;
  void OnEnter() override;
  void OnLeave() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

  const std::vector<InstalledHeadsLine>& lines() const { return lines_; }

 private:
  std::vector<InstalledHeadsLine> lines_;
};
