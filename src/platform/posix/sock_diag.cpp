#include "platform/posix/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace norta {
namespace {

// The request as the kernel reads it: a netlink header and the lookup.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 lookup;
};

void put_address(const TcpEndpoint& end, __be32 (&words)[4]) {
  std::memcpy(words, end.address.data(), end.v6 ? 16 : 4);
}

// True when `words` (in a reply of `family`) hold `end`'s address: the same bytes, or for an
// IPv4 end an IPv6 socket's v4-mapped form of it (::ffff:a.b.c.d).
bool same_address(std::uint8_t family, const __be32 (&words)[4], const TcpEndpoint& end) {
  std::uint8_t bytes[16];
  std::memcpy(bytes, words, sizeof bytes);
  if (family == AF_INET) return !end.v6 && std::memcmp(bytes, end.address.data(), 4) == 0;
  if (family != AF_INET6) return false;
  if (end.v6) return std::memcmp(bytes, end.address.data(), 16) == 0;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes, kMappedPrefix, 12) == 0 &&
         std::memcmp(bytes + 12, end.address.data(), 4) == 0;
}

}  // namespace

std::vector<std::uint8_t> sock_diag_request(const TcpEndpoint& local, const TcpEndpoint& remote,
                                            std::uint32_t sequence) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.lookup.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
  request.lookup.sdiag_protocol = IPPROTO_TCP;
  request.lookup.idiag_states = ~0U;
  request.lookup.id.idiag_sport = htons(local.port);
  request.lookup.id.idiag_dport = htons(remote.port);
  put_address(local, request.lookup.id.idiag_src);
  put_address(remote, request.lookup.id.idiag_dst);
  request.lookup.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.lookup.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<std::uint8_t> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  return bytes;
}

SockDiagAnswer parse_sock_diag_reply(std::span<const std::uint8_t> reply, std::uint32_t sequence,
                                     const TcpEndpoint& local, const TcpEndpoint& remote) {
  using Kind = SockDiagAnswer::Kind;
  const SockDiagAnswer unavailable{Kind::kUnavailable, 0};
  // Copied out field by field: the bytes need not be aligned for the kernel's structures.
  while (!reply.empty()) {
    nlmsghdr header;
    if (reply.size() < sizeof header) return unavailable;
    std::memcpy(&header, reply.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size()) return unavailable;
    const auto payload = reply.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    reply = reply.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), reply.size()));
    if (header.nlmsg_seq != sequence) continue;
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error;
      if (payload.size() < sizeof error.error) return unavailable;
      std::memcpy(&error.error, payload.data(), sizeof error.error);
      return error.error == -ENOENT ? SockDiagAnswer{Kind::kNoSocket, 0} : unavailable;
    }
    if (header.nlmsg_type == NLMSG_DONE) return {Kind::kNoSocket, 0};
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return unavailable;
    inet_diag_msg message;
    if (payload.size() < sizeof message) return unavailable;
    std::memcpy(&message, payload.data(), sizeof message);
    const bool asked_for = ntohs(message.id.idiag_sport) == local.port &&
                           ntohs(message.id.idiag_dport) == remote.port &&
                           same_address(message.idiag_family, message.id.idiag_src, local) &&
                           same_address(message.idiag_family, message.id.idiag_dst, remote);
    if (!asked_for) return {Kind::kNoSocket, 0};
    return {Kind::kOwner, message.idiag_uid};
  }
  return {Kind::kNoReply, 0};
}

namespace {

// The kept netlink socket and the sequence of its requests.
class DiagSocket {
 public:
  void open() {
    const std::lock_guard lock(mutex_);
    open_locked();
  }

  SockDiagAnswer lookup(const TcpEndpoint& local, const TcpEndpoint& remote) {
    using Kind = SockDiagAnswer::Kind;
    const std::lock_guard lock(mutex_);
    if (!open_locked()) return {};
    const std::uint32_t sequence = ++sequence_;
    const auto request = sock_diag_request(local, remote, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent = ::sendto(socket_, request.data(), request.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent != static_cast<ssize_t>(request.size())) return reset_locked();
    // The kernel answers while sending; a reply to an earlier request that timed out may still
    // be queued ahead of this one, so a few reads are allowed.
    for (int read = 0; read < 8; ++read) {
      alignas(nlmsghdr) std::uint8_t buffer[8192];
      const ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
      if (count <= 0) return reset_locked();
      const SockDiagAnswer answer = parse_sock_diag_reply(
          std::span(buffer, static_cast<std::size_t>(count)), sequence, local, remote);
      if (answer.kind != Kind::kNoReply) return answer;
    }
    return reset_locked();
  }

 private:
  bool open_locked() {
    if (socket_ >= 0) return true;
    socket_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (socket_ < 0) return false;
    // A reply the kernel never sends must not hold the accept thread.
    const timeval wait{1, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return true;
  }

  // A socket that failed is closed; the next lookup opens another.
  SockDiagAnswer reset_locked() {
    ::close(socket_);
    socket_ = -1;
    return {};
  }

  std::mutex mutex_;
  int socket_ = -1;
  std::uint32_t sequence_ = 0;
};

DiagSocket& diag_socket() {
  static DiagSocket* socket = new DiagSocket;  // never destroyed: connection threads may outlive
                                               // static destruction
  return *socket;
}

}  // namespace

SockDiagAnswer sock_diag_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
  return diag_socket().lookup(local, remote);
}

void prepare_sock_diag() { diag_socket().open(); }

}  // namespace norta
