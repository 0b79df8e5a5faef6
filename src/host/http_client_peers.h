#pragma once
// The peer rule of provider connections: which connected addresses are this machine's, and which
// of those are still allowed because one of the user's provider accounts is configured there
// (people run a provider or a local relay on the same computer). Private LAN ranges are other
// machines and stay allowed.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace morvanta::host {

// True for loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10), unspecified
// addresses (0.0.0.0/8, ::) and this machine's own interface addresses (read with getifaddrs, at
// most once a second); the IPv4 ones also in their IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible
// (::a.b.c.d) and NAT64 (64:ff9b::/96, 64:ff9b:1::/48) IPv6 forms. Also true for anything that is
// not a numeric IPv4 or IPv6 address, so what cannot be judged is refused. An IPv6 zone
// ("fe80::1%eth0") is ignored.
bool IsThisMachinePeer(std::string_view numeric_address);
// The same for a socket address; any family but IPv4 and IPv6 counts as this machine's.
bool IsThisMachinePeer(const sockaddr* address);

// True when `peer` is the place of the http(s) address `address`: its port (the scheme's default
// when none is written) at one of the addresses its host resolves to now.
bool IsPlaceOf(const sockaddr* peer, std::string_view address);

// The places on this machine that provider connections may still reach: the addresses (host and
// port) the user's accounts are configured with. Safe to use from many threads.
class ProviderPeers {
 public:
  // Gives the configured addresses (absolute http or https addresses; others are ignored).
  using AddressSource = std::function<std::vector<std::string>()>;

  explicit ProviderPeers(AddressSource source);

  // True unless `peer` is this machine's (IsThisMachinePeer) and is not one of the configured
  // places: a configured address's port at one of the addresses its host resolves to. The
  // configured addresses are read and resolved again at most once a second when a peer on this
  // machine is not among the places known, so an account added a moment ago counts at once.
  // With `account_address`, that address's own place is allowed too (IsPlaceOf).
  bool Allows(const sockaddr* peer, std::string_view account_address = {});
  // The same for a numeric address and a port.
  bool Allows(std::string_view numeric_address, int port, std::string_view account_address = {});
  // For an http or https address that another library will connect to itself: true when every
  // address its host resolves to now is allowed at its port. False for any other address, and
  // when the host does not resolve.
  bool AllowsAddress(std::string_view address);

 private:
  // An address (IPv4 in its IPv4-mapped form) and a port.
  struct Place {
    std::array<uint8_t, 16> address;
    int port;
    bool operator==(const Place&) const = default;
  };
  bool IsPlace(const sockaddr* peer);
  std::vector<Place> Resolve();

  AddressSource source_;
  std::mutex mutex_;
  std::vector<Place> places_;
  std::chrono::steady_clock::time_point read_at_{};
  bool read_ = false;
};

}  // namespace morvanta::host
