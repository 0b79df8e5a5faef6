#pragma once
// The peer check of clients that must never talk to this machine's own services
// (PeerPolicy::kNotThisMachine in http_client.h): which connected addresses are this machine's.
#include <string_view>

struct sockaddr;

namespace morvanta::host {

// True for loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10) and unspecified
// addresses (0.0.0.0/8, ::), the IPv4 ones also in their IPv4-mapped IPv6 form (::ffff:127.0.0.1);
// also for anything that is not a numeric IPv4 or IPv6 address, so what cannot be judged is refused.
// An IPv6 zone ("fe80::1%eth0") is ignored.
bool IsThisMachinePeer(std::string_view numeric_address);
// The same for a socket address; any family but IPv4 and IPv6 counts as this machine's.
bool IsThisMachinePeer(const sockaddr* address);

}  // namespace morvanta::host
