#pragma once
// Whole transfers on a board socket, repeating partial ones: 0 or the error code (ECONNRESET
// for a peer that closed, EPIPE for a send to one).

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace vek {

int SendAll(platform::Socket& s, const std::uint8_t* p, std::size_t n);
int ReceiveAll(platform::Socket& s, std::uint8_t* p, std::size_t n);

}  // namespace vek
