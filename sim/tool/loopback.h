// A listening TCP socket on the loopback address, for the simulator's
// real-time servers (the network serial port and the vicc bridge).
#pragma once

#include <cstdint>

namespace sim {

// Listens on 127.0.0.1:port (0: any free port) with a non-blocking,
// close-on-exec socket. Returns the socket and sets *bound to the port it
// got; -1 on failure, with errno set.
int ListenLoopback(std::uint16_t port, std::uint16_t* bound);

}  // namespace sim
