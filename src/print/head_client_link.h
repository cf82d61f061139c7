#pragma once
// The job engine's head seam served by the head-controller link: the job's head set-up, the
// swathe hand-over, the end of printing and the ink read-back go to the controllers.

#include "print/job_engine.h"

namespace print {

HeadClient& HeadControllerClient();

}  // namespace print
