#pragma once
// The motion unit of the older machine generation (a PLC on CAN node 103 running the carriage,
// belt, head-height and S axes and the wiper). Here: the carriage ramp the unit answers to
// "AccDecRamp", which the job motion plan asks for on these machines.

// The carriage counts of a ramp to speed step n (the unit's 512 speed steps) with the ramp
// setting `scale`, the approach steps `knee` and the minimum threshold `start`, computed as the
// unit does in single precision: per step up to n, below `start` nothing (the sum restarts),
// below `knee` knee x scale / 512, below 512 the step x scale / 512; truncated.
int LegacyAccDecRamp(int n, int scale, int knee, int start);
