// Connections taken straight from a listening socket's queue, below Asio: the accept loop uses
// these for the connections queued behind the first one of a batch, so that a connection it will
// close at once never costs more than its accept and its close (under wine each Asio socket is
// also registered with a completion port, a round trip to the wine server of its own).
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

namespace norta {

// A socket as the system names it: a SOCKET on Windows, a descriptor on POSIX.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// One connection from the queue of the non-blocking listening socket `listener`. nullopt with
// `error` clear when nothing is queued, nullopt with `error` set when the accept failed (out of
// descriptors, most often). A connection the client reset while it waited is skipped.
std::optional<NativeSocket> accept_queued_connection(NativeSocket listener, std::error_code& error);

// Whether bytes the client sent wait to be read on `socket` (counted, not read).
bool has_waiting_bytes(NativeSocket socket);

// Closes `socket` at once.
void close_native_socket(NativeSocket socket);

}  // namespace norta
