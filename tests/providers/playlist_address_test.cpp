/*
 * Masks passwords in playlist addresses, both in the query and before the host, and leaves the
 * remaining text byte for byte as it was. Text that is not a proper address still has its query
 * masked.
 */
#include "providers/playlist_address.h"

#include <gtest/gtest.h>

namespace morvanta::providers {
namespace {

TEST(PlaylistAddress, HidesEveryPasswordAndKeepsTheRestAsWritten) {
  struct Case {
    std::string_view address, masked;
  };
  // A key counts when its decoded, case-folded name is exactly "password", so "pass%77ord" matches
  // and "mypassword" does not. Empty values stay empty, and a "?" behind "#" starts no query.
  constexpr Case kCases[] = {
      {"http://h:8080/get.php?username=u&password=s3cret&type=m3u_plus&output=mpegts",
       "http://h:8080/get.php?username=u&password=***&type=m3u_plus&output=mpegts"},
      {"http://h/x?PassWord=a&password=b#frag", "http://h/x?PassWord=***&password=***#frag"},
      {"http://h/x?pass%77ord=a", "http://h/x?pass%77ord=***"},
      {"http://h/x?password=&passwords=1&mypassword=2", "http://h/x?password=&passwords=1&mypassword=2"},
      {"https://user:pw@h/list.m3u", "https://user:***@h/list.m3u"},
      {"https://user@h/list.m3u?x=1", "https://user@h/list.m3u?x=1"},
      {"http://h/a@b/list.m3u", "http://h/a@b/list.m3u"},
      {"http://h/list.m3u#?password=x", "http://h/list.m3u#?password=x"},
      {"file://M3U file", "file://M3U file"},
      {"not an address?password=x", "not an address?password=***"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PlaylistAddress::Masked(c.address), c.masked) << c.address;
    EXPECT_EQ(PlaylistAddress::Masked(c.masked), c.masked) << c.masked;  // masking twice changes nothing
  }
}

}  // namespace
}  // namespace morvanta::providers
