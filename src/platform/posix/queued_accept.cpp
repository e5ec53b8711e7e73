// Connections taken from a listening socket's queue on POSIX (queued_accept.h).
#include "platform/queued_accept.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace norta {

std::optional<NativeSocket> accept_queued_connection(NativeSocket listener,
                                                     std::error_code& error) {
  error.clear();
  for (;;) {
    const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0) return socket;
    const int code = errno;
    if (code == EINTR || code == ECONNABORTED) continue;
    if (code != EAGAIN && code != EWOULDBLOCK) error.assign(code, std::generic_category());
    return std::nullopt;
  }
}

bool has_waiting_bytes(NativeSocket socket) {
  int count = 0;
  return ::ioctl(socket, FIONREAD, &count) == 0 && count > 0;
}

void close_native_socket(NativeSocket socket) { ::close(socket); }

}  // namespace norta
