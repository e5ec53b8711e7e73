// Options of the service's listening socket that differ per system.
#pragma once

namespace norta {

// Whether a listening socket should set SO_REUSEADDR. On POSIX it only lets a restarted server
// bind over connections still in TIME_WAIT; on Windows it would let the socket take over a port
// that another program listens on, so there it stays off and a held port fails to bind.
bool listener_reuses_address();

}  // namespace norta
