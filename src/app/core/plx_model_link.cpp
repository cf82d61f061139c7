/*
 * Passes the selected model and its display names to the parameter set before the definitions run,
 * and later reapplies the model's defaults and fits the print window to the carriage.
 */
#include "app/core/plx_model_link.h"

#include <string>
#include <vector>

#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "frameworklib/parm.h"

void HandOverModelToParameters() {
  SetParameterModel(ModelId);
  std::vector<std::string> names;
  for (int i = 0; i < kModelCount && ModelNames[i] != nullptr; ++i)
    names.emplace_back(ModelNames[i]);
  SetModelNameOptions(std::move(names));
}

void ApplyPanelModelDefaults() {
  ApplyModelDefaults(ModelId, true);
  // Read after the defaults are written, because they may change this width.
  const double width = QELparm::Find("Motion.Carriage.PrintingWidth")->Value();
  if (QELparm* start = QELparm::FindExisting("Status.PrintStart")) start->SetRange(0, width);
  if (QELparm* print_width = QELparm::FindExisting("Status.PrintWidth"))
    print_width->SetRange(10, width);
}
