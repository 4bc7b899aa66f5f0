// The owner of the other end of a loopback connection. The kernel records, for each socket,
// the account that made it; only a full socket in a live state carries that record (a
// TIME_WAIT or half-open entry reports 0, which would read as root), so any other state
// counts as no owner at all.
#include "web/detail/peer.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/fd.h"

namespace web::detail {
namespace {

enum class Found { owner, absent, unavailable };
struct Lookup {
  Found found;
  uid_t uid = 0;
};

bool live_state(unsigned state) { return state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2; }

// The address as the kernel's four 32-bit words (an IPv4 address in the first one).
std::array<std::uint32_t, 4> words(const boost::asio::ip::address& a) {
  std::array<std::uint32_t, 4> w{};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(w.data(), b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(w.data(), b.data(), b.size());
  }
  return w;
}

Lookup ask_sock_diag(const Endpoint& peer, const Endpoint& local) {
  util::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return {Found::unavailable};
  // One round trip to the kernel; the bound only guards against a kernel that never answers.
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The socket asked about is the peer's: its own end is the source.
  message.request.id.idiag_sport = htons(peer.port());
  message.request.id.idiag_dport = htons(local.port());
  const auto src = words(peer.address());
  const auto dst = words(local.address());
  std::memcpy(message.request.id.idiag_src, src.data(), sizeof src);
  std::memcpy(message.request.id.idiag_dst, dst.data(), sizeof dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return {Found::unavailable};

  alignas(nlmsghdr) std::array<char, 8192> reply;
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Found::unavailable};
    if (from.nl_pid != 0) continue;  // only the kernel speaks for the kernel
    auto* h = reinterpret_cast<nlmsghdr*>(reply.data());
    for (int left = static_cast<int>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // No such socket, or no TCP handler loaded (the same ENOENT): /proc decides.
        return {Found::unavailable};
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) != peer.port() || ntohs(m->id.idiag_dport) != local.port()) continue;
      if (!live_state(m->idiag_state)) return {Found::absent};
      return {Found::owner, m->idiag_uid};
    }
  }
}

// One end as /proc/net/tcp{,6} writes it: the address words in hexadecimal, then the port.
std::string proc_form(const boost::asio::ip::address& a, unsigned short port, bool six) {
  const auto w = words(a);
  std::string out = six ? fmt::format("{:08X}{:08X}{:08X}{:08X}", w[0], w[1], w[2], w[3]) : fmt::format("{:08X}", w[0]);
  return out + fmt::format(":{:04X}", port);
}

// Calls `take` with each line of `file` until it returns true. Read through a descriptor
// of our own, close-on-exec like every other; false when the file cannot be read.
template <class Take>
bool each_line(const char* file, Take take) {
  util::Fd fd(::open(file, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string pending;
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      if (take(std::string_view(pending).substr(start, end - start))) return true;
    pending.erase(0, start);
  }
  if (!pending.empty()) take(std::string_view(pending));
  return true;
}

Lookup read_proc_table(const char* table, const std::string& own_end, const std::string& other_end) {
  Lookup found{Found::absent};
  const bool readable = each_line(table, [&](std::string_view line) {
    std::istringstream fields{std::string(line)};
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    // The column names fail the uid's number and are passed over like any other line.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) return false;
    if (local != own_end || remote != other_end) return false;
    if (live_state(static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16))))
      found = {Found::owner, static_cast<uid_t>(uid)};
    return true;
  });
  return readable ? found : Lookup{Found::unavailable};
}

Lookup ask_proc(const Endpoint& peer, const Endpoint& local) {
  namespace ip = boost::asio::ip;
  // A v4 connection may come from a v6 socket speaking through a mapped address.
  const bool v4 = peer.address().is_v4();
  const ip::address peer6 =
      v4 ? ip::address(ip::make_address_v6(ip::v4_mapped, peer.address().to_v4())) : peer.address();
  const ip::address local6 =
      v4 ? ip::address(ip::make_address_v6(ip::v4_mapped, local.address().to_v4())) : local.address();
  bool readable = false;
  if (v4) {
    const Lookup l = read_proc_table("/proc/net/tcp", proc_form(peer.address(), peer.port(), false),
                                     proc_form(local.address(), local.port(), false));
    if (l.found == Found::owner) return l;
    readable = l.found != Found::unavailable;
  }
  const Lookup l6 =
      read_proc_table("/proc/net/tcp6", proc_form(peer6, peer.port(), true), proc_form(local6, local.port(), true));
  if (l6.found == Found::unavailable && readable) return {Found::absent};
  return l6;
}

std::optional<uid_t> owner_of(Lookup l) {
  if (l.found == Found::owner) return l.uid;
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> peer_owner(const Endpoint& peer, const Endpoint& local) {
  const Lookup l = ask_sock_diag(peer, local);
  if (l.found != Found::unavailable) return owner_of(l);
  return owner_of(ask_proc(peer, local));
}

std::optional<uid_t> peer_owner_by_sock_diag(const Endpoint& peer, const Endpoint& local) {
  return owner_of(ask_sock_diag(peer, local));
}

std::optional<uid_t> peer_owner_by_proc(const Endpoint& peer, const Endpoint& local) {
  return owner_of(ask_proc(peer, local));
}

}  // namespace web::detail
