/*
 * Builds the six JSON lists once, at construction, and works from the files on disk after that. A
 * seeded generator picks the words, one writer turns a per-item callback into a JSON array, and
 * the later methods find a file again from its action name. Editing the films overwrites their
 * file in place, so sizes measured and replies served afterwards follow the edit. The order of the
 * lists and of the random draws shapes the output: an added or moved draw can change everything
 * drawn after it.
 */
#include "support/generated_catalogue.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::testing {

namespace {

// These names are both the actions answered and the stems of the file names. An entry whose file
// the constructor does not write would make LargestReply throw.
constexpr std::array<std::string_view, 6> kActions = {"get_live_categories", "get_live_streams",      "get_vod_categories",
                                                      "get_vod_streams",     "get_series_categories", "get_series"};

constexpr std::array<std::string_view, 24> kWords = {
    "summer", "night",  "city",   "river",  "last",   "stand",  "ocean", "storm",  "golden", "silent", "hidden", "road",
    "winter", "fire",   "garden", "empire", "secret", "island", "north", "shadow", "dream",  "heart",  "wild",   "star"};
// Repeated entries act as weights: no suffix and " HD" each take two of the eight places, the
// others one.
constexpr std::array<std::string_view, 8> kQualities = {"", " HD", " FHD", " 4K", " SD", " HD", "", " UHD"};

// Syllables of the made-up words; word i beyond the fixed ones is built from the digits of i in base 40.
constexpr std::array<std::string_view, 40> kSyllables = {
    "ka", "lo", "mi", "ra", "ten", "vo", "shi", "du", "ne", "po", "bel", "ga", "zu", "fi", "ho", "jan", "qui", "wa", "xe", "yo",
    "ar", "el", "in", "os", "un", "bra", "cre", "dri", "fla", "glo", "pre", "sto", "tri", "ve", "mor", "nal", "ris", "tas", "cor", "lin"};

// A xorshift generator with its word list. The state must not be 0, because the shifts would keep
// it there; the + 1 gives seed 0 the state 1.
class Words {
 public:
  explicit Words(std::uint32_t seed, int vocabulary = 24) : state_(seed * 2654435761u + 1) {
    words_.assign(kWords.begin(), kWords.end());
    // The fixed words are already in the list, so a vocabulary of 24 or less adds nothing.
    for (int i = 0; static_cast<int>(words_.size()) < vocabulary; ++i) {
      std::string word;
      // Digits come out lowest first, and the + 40 gives even the first word two syllables: i = 0
      // starts at 40, which yields digit 0 ("ka"), then digit 1 ("lo"), so "kalo". From i = 1560
      // on, words have at least three.
      for (int rest = i + 40; rest > 0; rest /= 40) word += kSyllables[rest % 40];
      words_.push_back(std::move(word));
    }
  }
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // The view points into words_, so it must not outlive this object.
  std::string_view Word() { return words_[Next() % words_.size()]; }
  void Phrase(std::string& out, int count) {
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ' ';
      out += Word();
    }
  }

 private:
  std::uint32_t state_;
  std::vector<std::string> words_;
};

// Writes a JSON array of `count` items, each made by `item`, in buffered pieces.
template <typename Item>
void WriteList(const std::filesystem::path& path, int count, Item item) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  std::string buffer = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) buffer += ',';
    item(i, buffer);
    // Flushing past 1 MiB keeps memory at about that plus one item, however long the list is.
    if (buffer.size() > (1 << 20)) {
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      buffer.clear();
    }
  }
  // The brackets are added outside the loop, so a count of 0 still gives a valid "[]".
  buffer += ']';
  out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

void Categories(const std::filesystem::path& path, int count, std::string_view kind) {
  WriteList(path, count, [kind](int i, std::string& out) {
    // Ids start at 1. Every seventh category, from the first, has parent 0, and the others name an
    // earlier id: i = 8 gives id 9 with parent 2.
    out += R"({"category_id":")" + std::to_string(i + 1) + R"(","category_name":")" + std::string(kind) + " " +
           std::to_string(i + 1) + R"(","parent_id":)" + std::to_string(i % 7 == 0 ? 0 : i / 7 + 1) + "}";
  });
}

}  // namespace

GeneratedCatalogue::GeneratedCatalogue(std::filesystem::path folder, CatalogueSize size, std::uint32_t seed)
    : folder_(std::move(folder)), size_(size) {
  // All three item lists draw from this one generator in turn, so changing the number of channels
  // also changes the words of the films and series.
  Words words(seed, size.vocabulary);
  // At least one category, since the items below take their index modulo this number.
  const int categories = std::max(1, size.categories);
  Categories(ReplyFile("get_live_categories"), categories, "Live");
  Categories(ReplyFile("get_vod_categories"), categories, "Films");
  Categories(ReplyFile("get_series_categories"), categories, "Series");

  WriteList(ReplyFile("get_live_streams"), size.live, [&](int i, std::string& out) {
    const std::string id = std::to_string(i + 1);
    // Categories are dealt out in turn: with 60 of them, i = 59 gets category 60 and i = 60 gets 1
    // again.
    const std::string category = std::to_string(i % categories + 1);
    out += R"({"num":)" + id + R"(,"name":"TR: )";
    words.Phrase(out, 2);
    out += kQualities[words.Next() % kQualities.size()];
    out += R"(","stream_type":"live","stream_id":)" + id + R"(,"stream_icon":"http://images.example/live/)" + id +
           R"(.png","epg_channel_id":"ch)" + id + R"(.example","added":"1735884153","custom_sid":"","tv_archive":)" +
           std::to_string(i % 5 == 0 ? 1 : 0) + R"(,"direct_source":"","tv_archive_duration":)" +
           std::to_string(i % 5 == 0 ? 7 : 0) + R"(,"category_id":")" + category + R"(","category_ids":[)" + category +
           R"(],"thumbnail":""})";
  });

  WriteList(ReplyFile("get_vod_streams"), size.films, [&](int i, std::string& out) {
    // Film ids start at 100000 and series ids at 500000, which keeps them apart from channel ids
    // at the default sizes. 100,000 channels or more than 400,000 films would make the ranges
    // overlap.
    const std::string id = std::to_string(100000 + i);
    const std::string category = std::to_string(i % categories + 1);
    // Gives years from 1960 to 2024.
    const std::string year = std::to_string(1960 + static_cast<int>(words.Next() % 65));
    std::string title;
    // Built apart from the output because the same words go into both the name and the title. They
    // are plain letters and spaces, so no JSON escaping is needed.
    words.Phrase(title, 3);
    // The x delimiter is needed where the text itself contains a parenthesis followed by a quote,
    // which would end an ordinary raw string.
    out += R"({"num":)" + std::to_string(i + 1) + R"(,"name":")" + title + " (" + year + R"x()","title":")x" + title +
           R"(","year":")" + year + R"(","stream_type":"movie","stream_id":)" + id +
           R"(,"stream_icon":"http://images.example/vod/)" + id + R"(.jpg","rating":)" +
           std::to_string(words.Next() % 10) + "." + std::to_string(words.Next() % 10) + R"(,"rating_5based":)" +
           std::to_string(words.Next() % 5) + "." + std::to_string(words.Next() % 10) + R"(,"added":"1740562532","plot":")";
    words.Phrase(out, 18);
    out += R"(.","cast":")";
    words.Phrase(out, 6);
    out += R"(","director":")";
    words.Phrase(out, 2);
    out += R"(","genre":"Drama, Comedy","release_date":")" + year + R"(-06-15","youtube_trailer":"k2qgYK1CrkQ","episode_run_time":)" +
           std::to_string(80 + words.Next() % 70) + R"(,"category_id":")" + category + R"(","category_ids":[)" + category +
           R"(],"container_extension":")" + (i % 3 == 0 ? "mkv" : "mp4") + R"(","custom_sid":"","direct_source":""})";
  });

  WriteList(ReplyFile("get_series"), size.series, [&](int i, std::string& out) {
    const std::string id = std::to_string(500000 + i);
    const std::string category = std::to_string(i % categories + 1);
    std::string title;
    words.Phrase(title, 2);
    out += R"({"num":)" + std::to_string(i + 1) + R"(,"name":")" + title + R"x( (2022)","title":")x" + title +
           R"(","year":"2022","stream_type":"series","series_id":)" + id + R"(,"cover":"http://images.example/series/)" + id +
           R"(.jpg","plot":")";
    words.Phrase(out, 24);
    out += R"(.","cast":")";
    words.Phrase(out, 6);
    out += R"(","director":"","genre":"Drama, Medical","release_date":"2022-03-15","releaseDate":"2022-03-15","last_modified":"1740596715","rating":")" +
           std::to_string(words.Next() % 10) + R"(","rating_5based":3.5,"backdrop_path":["http://images.example/series/)" + id +
           R"(-backdrop.jpg"],"youtube_trailer":"abcdefghijk","episode_run_time":"45","category_id":")" + category +
           R"(","category_ids":[)" + category + "]}";
  });
}

std::filesystem::path GeneratedCatalogue::ReplyFile(std::string_view action) const {
  return folder_ / (std::string(action) + ".json");
}

std::uintmax_t GeneratedCatalogue::LargestReply() const {
  std::uintmax_t largest = 0;
  // Sizes are read from disk at each call, and file_size throws when a reply is missing.
  for (std::string_view action : kActions) largest = std::max(largest, std::filesystem::file_size(ReplyFile(action)));
  return largest;
}

// Edits the text directly instead of parsing it, so it depends on the exact spacing and key order
// the constructor writes. A second call works on the result of the first and can put "revised"
// before a name again.
void GeneratedCatalogue::ChangeFilms(int edit_every, int remove_every) const {
  const std::filesystem::path path = ReplyFile("get_vod_streams");
  std::string text;
  {
    // The inner block closes the input before the same path is opened for writing below.
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Films hold no nested objects, so "},{" separates two of them.
  std::vector<std::string_view> films;
  // Drops the outer brackets. "[]" leaves nothing, so the loop is skipped and "[]" is written
  // back.
  std::string_view rest = std::string_view(text).substr(1, text.size() >= 2 ? text.size() - 2 : 0);
  while (!rest.empty()) {
    const std::size_t end = rest.find("},{");
    // The closing brace stays with its film, and the step after it also passes the comma: in
    // {a},{b} the match is at 2, the film is the first 3 characters, and the rest starts at 4.
    films.push_back(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
  }
  auto replace = [](std::string& film, std::string_view from, std::string_view to) {
    // Only the first match is changed, and a film without the key stays as it is.
    const std::size_t at = film.find(from);
    if (at != std::string::npos) film.replace(at, from.size(), to);
  };
  std::string out = "[";
  for (std::size_t i = 0; i < films.size(); ++i) {
    // Positions count the films as read, so removals do not shift which ones are edited. With 10,
    // the films at 1, 11 and 21 go; a film due for both changes is removed.
    if (remove_every > 0 && i % static_cast<std::size_t>(remove_every) == 1) continue;
    // The list holds views into the text read, so a film is copied before it is edited.
    std::string film(films[i]);
    if (edit_every > 0 && i % static_cast<std::size_t>(edit_every) == 0) {
      replace(film, R"("name":")", R"("name":"revised )");
      replace(film, R"("title":")", R"("title":"revised )");
      // The comma relies on an id following, which the constructor writes for every film. The
      // single category_id is left alone.
      replace(film, R"("category_ids":[)", R"("category_ids":[1,)");
    }
    // Testing the output, not the index, puts commas only between films that were kept.
    if (out.size() > 1) out += ',';
    out += film;
  }
  out += ']';
  std::ofstream write(path, std::ios::binary | std::ios::trunc);
  write.write(out.data(), static_cast<std::streamsize>(out.size()));
  // A failed open is caught here too, because it leaves the stream in a failed state.
  if (!write) throw std::runtime_error("cannot write " + path.string());
}

void GeneratedCatalogue::Serve(FakeProvider& provider, std::string username, std::string password) const {
  const std::filesystem::path folder = folder_;
  // The handler holds copies, so the route does not need this object to stay alive, only the
  // files.
  provider.Route("/player_api.php", [folder, username, password](const FakeRequest& request) {
    // An absent item compares unequal even to an empty string, so leaving out a credential is
    // refused as well.
    if (request.QueryValue("username") != username || request.QueryValue("password") != password) {
      return FakeReply::Json(R"({"user_info":{"auth":0}})");
    }
    const std::string action = request.QueryValue("action").value_or("");
    // Only a listed action becomes a file name. A missing action is the empty string here, matches
    // none and falls through to "[]".
    for (std::string_view known : kActions) {
      if (action == known) {
        FakeReply reply;
        reply.file = folder / (action + ".json");
        return reply;
      }
    }
    return FakeReply::Json("[]");
  });
}

}  // namespace morvanta::testing
