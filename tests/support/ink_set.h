#pragma once
// Inks installed on the colours of the driver's printer, as the ink-set page installs them: a
// waveform file "Inks/Ink<k>.wf" named on each colour, with its colour index; loading enabled
// unless listed. "HeadsLayout.NumberOfColors" becomes the number of colours given.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameworklib/parm.h"
#include "support/panel_driver.h"
#include "support/set_parm.h"

namespace testing_support {

inline void InstallInks(PanelDriver& d, const std::vector<int>& colour_indices,
                        const std::vector<int>& not_loading = {}) {
  const int n = static_cast<int>(colour_indices.size());
  for (int k = 0; k < n; ++k) d.dir().Write("Inks/Ink" + std::to_string(k) + ".wf", "wf");
  d.app().RefreshInkSet(false);
  SetParm("HeadsLayout.NumberOfColors", n);
  for (int k = 0; k < n; ++k) {
    const std::string c = std::to_string(k + 1);
    QELparm* waveform = QELparm::Find(("InkSet.Color" + c + ".InkWaveform").c_str());
    ASSERT_TRUE(waveform != nullptr && waveform->SetText("Ink" + std::to_string(k), false)) << c;
    SetParm(("InkSet.Color" + c + ".ColorIndex").c_str(), colour_indices[k]);
    bool off = false;
    for (int o : not_loading) off = off || o == k;
    SetParm(("InkSupply.Color" + c + ".DisableInkLoading").c_str(), off ? 1 : 0);
  }
  d.app().RefreshInkSet(false);
}

}  // namespace testing_support
