#pragma once
// A large provider catalogue made up for benchmarks and load tests: the six list replies of an
// Xtream Codes account (categories, live channels, films, series), shaped like real providers'
// items, written to files and served by the fake provider from there, so that serving them does
// not hold them in memory.
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/fake_provider.h"

namespace morvanta::testing {

struct CatalogueSize {
  int live = 50'000;
  int films = 150'000;
  int series = 20'000;
  int categories = 60;  // per content type
  // Distinct words of names, plots and casts: 24 fixed words, and above 24 made-up ones besides,
  // so that full-text searches match as few items as in a real catalogue.
  int vocabulary = 24;
};

class GeneratedCatalogue {
 public:
  // Writes the replies into `folder` (which must exist). The same size and `seed` give the same bytes.
  GeneratedCatalogue(std::filesystem::path folder, CatalogueSize size, std::uint32_t seed = 1);

  // The path of the reply to `action` ("get_live_categories", …, "get_series").
  std::filesystem::path ReplyFile(std::string_view action) const;
  // The size in bytes of the largest reply.
  std::uintmax_t LargestReply() const;
  const CatalogueSize& size() const { return size_; }

  // Rewrites the films reply as a provider would after a small change: every `edit_every`-th film
  // gets "revised" before its name and title words and one more category, and every
  // `remove_every`-th film (counted from the second) is gone. 0 leaves that kind of change out.
  void ChangeFilms(int edit_every, int remove_every) const;

  // Routes "/player_api.php" of `provider` to these replies for the one account; other actions
  // get "[]", other credentials {"user_info":{"auth":0}}.
  void Serve(FakeProvider& provider, std::string username, std::string password) const;

 private:
  std::filesystem::path folder_;
  CatalogueSize size_;
};

}  // namespace morvanta::testing
