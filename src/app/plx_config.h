#pragma once
// The machine configuration record: the program variables bound to the printer's parameters.
// Every parameter definition names its variable here; the application object owns the one
// instance, and the machine control and the units read it without locks (each field is written
// only through its parameter).

struct PlxMachineConfig {};
