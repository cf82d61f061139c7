#pragma once
// The one check of a parameter's display format before it is handed to printf. Formats come
// from program code and from peers' descriptions; one that fails is never applied.

#include <string_view>

#include "frameworklib/parm.h"

// True when format may be applied to one value of the type: numbers take exactly one floating
// conversion ("%.2lf", "%6.1f mm"), plain strings exactly one "%s" ("[%-10s]"), both with
// widths and precisions of at most two digits and no other '%' than "%%"; addresses, times and
// dates take exactly "%N", "%T" and "%D". An empty format fits (the value shows unformatted).
bool DisplayFormatFits(ParmType type, std::string_view format);
