/*
 * Judges connected peers by reducing socket addresses, numeric text and resolved host names to one
 * 16-byte form, so that a single classification and plain equality serve them all. Allows first
 * asks whether the peer is on this machine; only then does it compare address and port with the
 * given account address and the configured places. Two lists are kept for about a second, each
 * behind its own mutex: the interface addresses, shared by the whole process, and the places, one
 * list per ProviderPeers. Checks that resolve a host name block the calling thread while they do
 * so.
 */
#include "host/http_client_peers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/url.h"

namespace morvanta::host {
namespace {

using SteadyClock = std::chrono::steady_clock;
// An IPv4 address in its IPv4-mapped form, an IPv6 address as it is.
using Address16 = std::array<uint8_t, 16>;

constexpr uint8_t kMappedHead[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Address16 FromV4(const uint8_t* bytes) {
  Address16 out{};
  std::memcpy(out.data(), kMappedHead, sizeof kMappedHead);
  std::memcpy(out.data() + 12, bytes, 4);
  return out;
}

// The address and port of a socket address; none for other families.
std::optional<std::pair<Address16, int>> Unpack(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    // Copied rather than cast, which avoids alignment and aliasing trouble. No length is passed
    // in, so the caller's storage must hold the full structure of its family.
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    uint8_t bytes[4];
    std::memcpy(bytes, &v4.sin_addr, sizeof bytes);
    return std::make_pair(FromV4(bytes), static_cast<int>(ntohs(v4.sin_port)));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    Address16 out{};
    std::memcpy(out.data(), &v6.sin6_addr, out.size());
    return std::make_pair(out, static_cast<int>(ntohs(v6.sin6_port)));
  }
  return std::nullopt;
}

std::optional<Address16> ParseNumeric(std::string_view numeric_address) {
  // inet_pton takes no zone and needs a terminated string. Without a '%', find gives npos and
  // substr keeps the whole text.
  const std::string text(numeric_address.substr(0, numeric_address.find('%')));
  uint8_t v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return FromV4(v4);
  Address16 v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

// This machine's interface addresses, read again at most once a second.
class InterfaceAddresses {
 public:
  bool Contains(const Address16& address) {
    std::lock_guard lock(mutex_);
    const auto now = SteadyClock::now();
    // The lock is held during the read, so callers that arrive meanwhile wait and then use the new
    // list. The flag read_ forces the first read whatever the clock says.
    if (!read_ || now - read_at_ >= std::chrono::seconds(1)) {
      Read();
      read_at_ = now;
      read_ = true;
    }
    return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
  }

 private:
  void Read() {
    addresses_.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    // An interface without an address has a null ifa_addr; Unpack answers none for it, as it does
    // for link-layer entries.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
      if (auto unpacked = Unpack(entry->ifa_addr)) addresses_.push_back(unpacked->first);
    ::freeifaddrs(list);
  }

  // Guards the three fields below.
  std::mutex mutex_;
  std::vector<Address16> addresses_;
  SteadyClock::time_point read_at_{};
  bool read_ = false;
};

// One instance for the process, built on first use; the language makes that initialisation
// thread-safe.
InterfaceAddresses& Interfaces() {
  static InterfaceAddresses interfaces;
  return interfaces;
}

bool IsThisMachineV4(const uint8_t* bytes) {
  return bytes[0] == 127                           // loopback
         || bytes[0] == 0                          // unspecified, "this network"
         || (bytes[0] == 169 && bytes[1] == 254)   // link-local
         || Interfaces().Contains(FromV4(bytes));  // one of this machine's own
}

bool IsThisMachine(const Address16& a) {
  const uint8_t* b = a.data();
  const bool zero_head = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; });
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d, which also covers :: and ::1).
  if (zero_head && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) {
    if (b[10] == 0 && std::all_of(b + 12, b + 15, [](uint8_t x) { return x == 0; }) && b[15] <= 1) return true;
    return IsThisMachineV4(b + 12);
  }
  // NAT64: the well-known prefix 64:ff9b::/96 and the local-use 64:ff9b:1::/48, whose address
  // is embedded either in the last 32 bits or right after the /48 prefix (skipping bits 64–71).
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (std::all_of(b + 4, b + 12, [](uint8_t x) { return x == 0; })) return IsThisMachineV4(b + 12);
    if (b[4] == 0x00 && b[5] == 0x01) {
      // Byte 8 holds bits 64–71 and is left out. For 64:ff9b:1:7f00:0:100:: the bytes taken are
      // 7f, 00, 00, 01, which is 127.0.0.1. When the last 32 bits are not all zero, they are used
      // instead, as in 64:ff9b:1::7f00:1.
      const uint8_t after_prefix[4] = {b[6], b[7], b[9], b[10]};
      const bool in_last_bits = std::any_of(b + 12, b + 16, [](uint8_t x) { return x != 0; });
      return IsThisMachineV4(in_last_bits ? b + 12 : after_prefix);
    }
  }
  // The mask keeps the top two bits of the second byte, so fe80 to febf all match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return Interfaces().Contains(a);
}

// Calls `each` with the addresses the host of `url` resolves to (an IPv6 literal without its
// brackets), for the port `service` when one is given, until `each` answers false. False when
// the host resolves to nothing.
bool ForEachAddressOf(const AbsoluteUrl& url, const char* service,
                      const std::function<bool(const sockaddr*)>& each) {
  std::string host = url.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo can list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), service, &hints, &found) != 0) return false;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next)
    if (!each(entry->ai_addr)) break;
  // Tells only that the host resolved, also when `each` stopped the walk; callers carry the
  // verdict out through their own captured variable.
  return found != nullptr;
}

}  // namespace

bool IsThisMachinePeer(std::string_view numeric_address) {
  const auto address = ParseNumeric(numeric_address);
  return !address || IsThisMachine(*address);
}

bool IsThisMachinePeer(const sockaddr* address) {
  const auto unpacked = Unpack(address);
  return !unpacked || IsThisMachine(unpacked->first);
}

ProviderPeers::ProviderPeers(AddressSource source) : source_(std::move(source)) {}

bool IsPlaceOf(const sockaddr* peer, std::string_view address) {
  const auto unpacked = Unpack(peer);
  const auto url = ParseAbsoluteUrl(address);
  if (!unpacked || !url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return false;
  // The port is compared before the host is resolved, so a mismatch costs no lookup.
  if (url->EffectivePort() != unpacked->second) return false;
  bool matched = false;
  ForEachAddressOf(*url, nullptr, [&](const sockaddr* address) {
    // The walk stops at the first match; otherwise the next address would overwrite `matched`.
    if (auto resolved = Unpack(address)) matched = resolved->first == unpacked->first;
    return !matched;
  });
  return matched;
}

bool ProviderPeers::Allows(const sockaddr* peer, std::string_view account_address) {
  // Peers on other machines are accepted here, before any account address is read or resolved. For
  // the rest, the account's own address is resolved afresh on each call, and the kept places are
  // asked last.
  if (!IsThisMachinePeer(peer)) return true;
  return (!account_address.empty() && IsPlaceOf(peer, account_address)) || IsPlace(peer);
}

bool ProviderPeers::Allows(std::string_view numeric_address, int port, std::string_view account_address) {
  const auto address = ParseNumeric(numeric_address);
  if (!address) return false;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&v6.sin6_addr, address->data(), address->size());
  return Allows(reinterpret_cast<const sockaddr*>(&v6), account_address);
}

bool ProviderPeers::AllowsAddress(std::string_view address) {
  const auto url = ParseAbsoluteUrl(address);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return false;
  // Given as the service so that each resolved address carries the port; IsPlace compares it along
  // with the address.
  const std::string port = std::to_string(url->EffectivePort());
  bool allowed = true;
  // One refused address settles the answer, since the connecting library may pick any of them.
  // `allowed` starts true, so a failed lookup has to be caught through `resolved`.
  const bool resolved = ForEachAddressOf(*url, port.c_str(), [&](const sockaddr* address) {
    allowed = Allows(address);
    return allowed;
  });
  return resolved && allowed;
}

bool ProviderPeers::IsPlace(const sockaddr* peer) {
  const auto unpacked = Unpack(peer);
  if (!unpacked) return false;
  const Place wanted{unpacked->first, unpacked->second};
  std::unique_lock lock(mutex_);
  const bool fresh = read_ && SteadyClock::now() - read_at_ < std::chrono::seconds(1);
  // A hit counts whatever the age of the list; only a miss can lead to a new read.
  if (read_ && std::find(places_.begin(), places_.end(), wanted) != places_.end()) return true;
  // Peers that keep being refused therefore don't cause a lookup each time.
  if (fresh) return false;
  // Read and resolve outside the lock; another caller may do the same meanwhile, which is harmless.
  lock.unlock();
  // Two threads can be in here at once, so the address source must bear concurrent calls.
  auto places = Resolve();
  // Searched before the move below, which leaves the local list unusable for this.
  const bool found = std::find(places.begin(), places.end(), wanted) != places.end();
  lock.lock();
  places_ = std::move(places);
  // Taken after resolving, so a slow lookup doesn't use up the second.
  read_at_ = SteadyClock::now();
  read_ = true;
  return found;
}

std::vector<ProviderPeers::Place> ProviderPeers::Resolve() {
  std::vector<Place> places;
  if (!source_) return places;
  for (const auto& configured : source_()) {
    const auto url = ParseAbsoluteUrl(configured);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) continue;
    std::string host = url->host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const int port = url->EffectivePort();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A host that doesn't resolve is skipped; the other accounts still count.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) continue;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next)
      if (auto unpacked = Unpack(entry->ai_addr)) {
        Place place{unpacked->first, port};
        // Only places on this machine matter: every other peer is allowed anyway.
        if (IsThisMachine(place.address) && std::find(places.begin(), places.end(), place) == places.end())
          places.push_back(place);
      }
    ::freeaddrinfo(found);
  }
  return places;
}

}  // namespace morvanta::host
