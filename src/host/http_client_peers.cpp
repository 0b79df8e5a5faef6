#include "host/http_client_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace morvanta::host {
namespace {

bool IsThisMachineV4(const uint8_t (&bytes)[4]) {
  return bytes[0] == 127                        // loopback
         || bytes[0] == 0                       // unspecified, "this network"
         || (bytes[0] == 169 && bytes[1] == 254);  // link-local
}

bool IsThisMachineV6(const uint8_t (&bytes)[16]) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    const uint8_t v4[4] = {bytes[12], bytes[13], bytes[14], bytes[15]};
    return IsThisMachineV4(v4);
  }
  bool zero_head = true;
  for (int i = 0; i < 15; ++i) zero_head = zero_head && bytes[i] == 0;
  if (zero_head && (bytes[15] == 0 || bytes[15] == 1)) return true;  // :: and ::1
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;              // fe80::/10
}

}  // namespace

bool IsThisMachinePeer(std::string_view numeric_address) {
  const std::string text(numeric_address.substr(0, numeric_address.find('%')));
  uint8_t v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return IsThisMachineV4(v4);
  uint8_t v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) == 1) return IsThisMachineV6(v6);
  return true;
}

bool IsThisMachinePeer(const sockaddr* address) {
  if (address == nullptr) return true;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    uint8_t bytes[4];
    std::memcpy(bytes, &v4.sin_addr, sizeof bytes);
    return IsThisMachineV4(bytes);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    uint8_t bytes[16];
    std::memcpy(bytes, &v6.sin6_addr, sizeof bytes);
    return IsThisMachineV6(bytes);
  }
  return true;
}

}  // namespace morvanta::host
