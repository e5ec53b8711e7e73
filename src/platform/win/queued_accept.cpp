// Connections taken from a listening socket's queue on Windows (queued_accept.h).
#include "platform/queued_accept.h"

#include <winsock2.h>

namespace norta {

std::optional<NativeSocket> accept_queued_connection(NativeSocket listener,
                                                     std::error_code& error) {
  error.clear();
  for (;;) {
    const SOCKET socket = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (socket != INVALID_SOCKET) return static_cast<NativeSocket>(socket);
    const int code = ::WSAGetLastError();
    if (code == WSAECONNRESET || code == WSAEINTR) continue;
    if (code != WSAEWOULDBLOCK) error.assign(code, std::system_category());
    return std::nullopt;
  }
}

bool has_waiting_bytes(NativeSocket socket) {
  u_long count = 0;
  return ::ioctlsocket(static_cast<SOCKET>(socket), FIONREAD, &count) == 0 && count > 0;
}

void close_native_socket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace norta
