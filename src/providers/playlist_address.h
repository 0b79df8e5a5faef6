#pragma once
// The stored form of a playlist's own address: the address with its password hidden, so that
// the account row, the account list and every reply can show it.
#include <string>
#include <string_view>

namespace morvanta::providers {

class PlaylistAddress {
 public:
  static constexpr std::string_view kHidden = "***";

  // `address` with the non-empty value of every query item named "password" (any letter case,
  // percent-decoded) and the password of its user information replaced by kHidden; everything
  // else as written. The same address always gives the same text, so a masked address still
  // finds its account again.
  static std::string Masked(std::string_view address);
};

}  // namespace morvanta::providers
