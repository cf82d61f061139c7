#pragma once
// The motion unit of the older machine generation (a PLC on CAN node 103 running the carriage,
// belt, head-height and S axes and the wiper). Here: the carriage ramp the unit answers to
// "AccDecRamp", which the job motion plan asks for on these machines, and how an error number
// the unit reports becomes the program's error.

// The carriage counts of a ramp to speed step n (the unit's 512 speed steps) with the ramp
// setting `scale`, the approach steps `knee` and the minimum threshold `start`, computed as the
// unit does in single precision: per step up to n, below `start` nothing (the sum restarts),
// below `knee` knee x scale / 512, below 512 the step x scale / 512; truncated.
int LegacyAccDecRamp(int n, int scale, int knee, int start);

// The error the program raises for an error number e the unit reports ("Last error"): on an
// axis (X 0, Y 1, Z 2, S 3; 1xx is X, 2xx Y, 3xx Z, 4xx S), on the unit itself (axis -1), or
// nothing. A number whose hundreds name no axis record of the unit (700 and above, below -99)
// is a unit error 500 with the number as sub-code.
struct LegacyUnitErrorRaise {
  bool raise = false;
  int axis = -1;  // -1: the unit
  int code = 0;
  int sub1 = 0;
  int sub2 = 0;
};
LegacyUnitErrorRaise LegacyMotionUnitError(int e);
