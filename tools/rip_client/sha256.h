#pragma once
// The RIP's SHA-256 is the platform's.

#include "platform/sha256.h"

namespace rip {
using platform::Sha256;
}  // namespace rip
