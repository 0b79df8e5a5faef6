// The peer policy that keeps a client away from this machine: which addresses count as this
// machine's, and that a refused connection never carries a request, whether it is new, reached
// through a name, or a kept-alive connection another client opened.
#include "host/http_client_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/http_client.h"
#include "host/http_client_factory.h"
#include "support/fake_provider.h"

namespace morvanta::host {
namespace {

using testing::FakeProvider;
using testing::FakeReply;

TEST(HttpClientPeers, TellsThisMachinesAddressesFromOthers) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      // Loopback, link-local and unspecified IPv4, and the edges of those ranges.
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"169.254.169.254", true},
      {"169.254.0.0", true},
      {"169.253.255.255", false},
      {"169.255.0.1", false},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"1.0.0.0", false},
      {"93.184.216.34", false},
      {"10.0.0.1", false},
      {"192.168.1.20", false},
      // IPv6: loopback, unspecified, link-local (fe80::/10), zones ignored.
      {"::1", true},
      {"::", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::2", true},  // IPv4-compatible 0.0.0.2
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"fe7f::1", false},
      {"2001:db8::1", false},
      {"2606:4700::6810:85e5", false},
      // IPv4-mapped IPv6 takes the IPv4 rule.
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"::ffff:169.254.1.1", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:93.184.216.34", false},
      // IPv4-compatible and NAT64 forms take it too.
      {"::127.0.0.1", true},
      {"::169.254.1.1", true},
      {"::93.184.216.34", false},
      {"64:ff9b::127.0.0.1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::a9fe:101", true},
      {"64:ff9b::93.184.216.34", false},
      {"64:ff9b:1::127.0.0.1", true},
      {"64:ff9b:1:7f00:0:1::", true},
      {"64:ff9b:1::93.184.216.34", false},
      {"64:ff9c::127.0.0.1", false},
      // Private LAN ranges are other machines.
      {"172.16.0.1", false},
      {"fd00::1", false},
      // Whatever is not a numeric address cannot be judged, and is refused.
      {"", true},
      {"localhost", true},
      {"127.1", true},
      {"2130706433", true},
      {"not an address", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsThisMachinePeer(c.address), c.refused) << c.address;

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  EXPECT_TRUE(IsThisMachinePeer(reinterpret_cast<const sockaddr*>(&v4)));
  inet_pton(AF_INET, "93.184.216.34", &v4.sin_addr);
  EXPECT_FALSE(IsThisMachinePeer(reinterpret_cast<const sockaddr*>(&v4)));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
  EXPECT_TRUE(IsThisMachinePeer(reinterpret_cast<const sockaddr*>(&v6)));
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  EXPECT_FALSE(IsThisMachinePeer(reinterpret_cast<const sockaddr*>(&v6)));
  sockaddr unix_socket{};
  unix_socket.sa_family = AF_UNIX;
  EXPECT_TRUE(IsThisMachinePeer(&unix_socket));
  EXPECT_TRUE(IsThisMachinePeer(static_cast<const sockaddr*>(nullptr)));
}

// Whatever this machine's own interfaces carry (its LAN address among them) is this machine's.
TEST(HttpClientPeers, ThisMachinesInterfaceAddressesAreItsOwn) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int judged = 0;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    ASSERT_NE(inet_ntop(family, bytes, text, sizeof text), nullptr);
    EXPECT_TRUE(IsThisMachinePeer(text)) << text;
    EXPECT_TRUE(IsThisMachinePeer(entry->ifa_addr)) << text;
    if (family == AF_INET) {
      EXPECT_TRUE(IsThisMachinePeer("::ffff:" + std::string(text))) << text;
    }
    ++judged;
  }
  freeifaddrs(list);
  EXPECT_GT(judged, 0);
}

// A place on this machine stays reachable only where an account is configured: that address's
// port at the addresses its host resolves to.
TEST(HttpClientPeers, TheAccountsOwnPlacesOnThisMachineStayAllowed) {
  std::vector<std::string> configured = {"http://127.0.0.1:8080/list.m3u", "https://localhost/", "file://upload.m3u",
                                         "not an address", "http://192.0.2.7:80/"};
  int reads = 0;
  ProviderPeers peers([&] {
    ++reads;
    return configured;
  });
  struct Case {
    const char* address;
    int port;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", 8080, true},
      {"::ffff:127.0.0.1", 8080, true},
      {"127.0.0.1", 8081, false},  // another service on this machine
      {"127.0.0.2", 8080, false},
      {"127.0.0.1", 443, true},  // "localhost" at the https default port
      {"127.0.0.1", 80, false},
      {"169.254.169.254", 80, false},
      {"192.0.2.7", 80, true},  // not this machine at all
      {"10.1.2.3", 9999, true},
  };
  for (const auto& c : cases) EXPECT_EQ(peers.Allows(c.address, c.port), c.allowed) << c.address << ":" << c.port;

  // An account added a moment ago counts at once; the addresses are not read for every check.
  const int before = reads;
  EXPECT_FALSE(peers.Allows("127.0.0.1", 9000));
  EXPECT_FALSE(peers.Allows("127.0.0.1", 9000));
  EXPECT_LE(reads - before, 1);
  configured.push_back("http://127.0.0.1:9000/");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the once-a-second limit of re-reading
  EXPECT_TRUE(peers.Allows("127.0.0.1", 9000));

  // An address another library will connect to: judged on every address its host resolves to.
  EXPECT_TRUE(peers.AllowsAddress("http://127.0.0.1:8080/x.mp4"));
  EXPECT_FALSE(peers.AllowsAddress("http://127.0.0.1:8081/x.mp4"));
  EXPECT_FALSE(peers.AllowsAddress("http://localhost:8081/x.mp4"));
  EXPECT_TRUE(peers.AllowsAddress("http://192.0.2.7/x.mp4"));
  EXPECT_FALSE(peers.AllowsAddress("file:///etc/passwd"));
  EXPECT_FALSE(peers.AllowsAddress("/etc/passwd"));
}

TEST(HttpClientPeers, ARefusedPeerNeverReceivesARequest) {
  FakeProvider provider;
  provider.Route("/secret", FakeReply::Text("local only"));
  HttpClientFactory factory;
  HttpClientOptions guarded;
  guarded.peers = PeerPolicy::kNotThisMachine;
  factory.Configure("guarded", guarded);
  HttpClientOptions redirected = guarded;
  redirected.connect_to = {"::127.0.0.1:" + std::to_string(provider.port())};
  factory.Configure("guarded-by-name", redirected);

  const std::string port = std::to_string(provider.port());
  struct Case {
    const char* client;
    std::string url;
  };
  const Case cases[] = {
      {"guarded", provider.Url("/secret")},
      {"guarded", "http://localhost:" + port + "/secret"},
      {"guarded", "http://[::ffff:127.0.0.1]:" + port + "/secret"},
      // A harmless-looking name that leads to loopback.
      {"guarded-by-name", "http://posters.test/secret"},
  };
  for (const auto& c : cases) {
    try {
      factory.CreateClient(c.client).Send(HttpRequest(c.url));
      ADD_FAILURE() << c.url << " was fetched";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.kind(), HttpFailure::RefusedPeer) << c.url;
    }
  }
  EXPECT_EQ(provider.RequestCount(), 0u);

  // A kept-alive connection opened by a client without the policy is refused too.
  EXPECT_EQ(factory.CreateClient("open").Send(HttpRequest(provider.Url("/secret"))).ReadAll(), "local only");
  try {
    factory.CreateClient("guarded").Send(HttpRequest(provider.Url("/secret")));
    ADD_FAILURE() << "the kept-alive connection was used";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.kind(), HttpFailure::RefusedPeer);
  }
  EXPECT_EQ(provider.RequestCount(), 1u);
  // And the open client still reaches it afterwards.
  EXPECT_EQ(factory.CreateClient("open").Send(HttpRequest(provider.Url("/secret"))).ReadAll(), "local only");
  EXPECT_EQ(provider.RequestCount(), 2u);
}

}  // namespace
}  // namespace morvanta::host
