#pragma once
// The parental rules of the active profile, loaded fresh for each request that needs them: the
// categories the profile locked, the categories and items rated above a child's age limit, and
// the items filed under any of those categories; with the tests that decide whether a catalogue
// row or a playable item is blocked, and the filter that removes blocked rows from a reply.
//
// Keys: a category key is "server|type|category id" (the category id may itself hold "|"), a
// content key "type|id|server"; types are the catalogue types "vod", "series" and "live".
// A loaded object is immutable; the unrestricted rules are one shared object that is never
// filled. Nothing is cached between requests.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <compare>
#include <functional>
#include <unordered_set>
#include <vector>

#include "data/database.h"
#include "parental/content_rating.h"
#include "parental/playback_target.h"

namespace morvanta::parental {

// What the rules read of one catalogue row, each none when the row does not carry it.
struct RowFields {
  std::optional<std::string> type;          // "type", else "content_type" (strings only), unmapped
  std::optional<std::int64_t> server_id;    // "server_id" (integral numbers only)
  std::optional<std::string> category;      // "category_id", else "cat_id" (strings only)
  std::optional<std::int64_t> id;           // "stream_id", else "series_id", else "content_id"
  RatedTexts rated;                         // read only when `with_ratings` was asked
  static RowFields Of(const Json& row, bool with_ratings);
};

class ItemRules;

class ParentalRules {
 public:
  // A content key held compactly: the catalogue type's index in "vod", "series", "live".
  struct ContentKeyValue {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::uint8_t type = 0;
    auto operator<=>(const ContentKeyValue&) const = default;
  };
  // A set of content keys: filled while rules load, then only read. Held per provider and type:
  // ids that lie close together as one bit per id of their range, others as one sorted array, so
  // a set of a hundred thousand items costs a few allocations and a lookup a bit test or a binary
  // search.
  class ContentKeys {
   public:
    void insert(const ContentKeyValue& key) { Ids(key.server_id, key.type).push_back(key.id); }
    // The unsealed ids of one provider and type, for adding many at once.
    std::vector<std::int64_t>& Ids(std::int64_t server_id, std::uint8_t type);
    // Turns the ids into their bits, or sorts them and drops repeats.
    void Seal();
    bool contains(const ContentKeyValue& key) const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Adds every key of `other`; seal afterwards.
    void Add(const ContentKeys& other);

   private:
    struct Group {
      std::int64_t server_id;
      std::uint8_t type;
      std::vector<std::int64_t> ids;  // sorted once sealed, unless the bits hold them
      std::vector<std::uint64_t> bits;  // bit i of the range holds the id first + i
      std::int64_t first = 0;
      std::size_t count = 0;  // distinct ids, once sealed
    };
    std::vector<Group> groups_;
    bool sealed_ = true;
  };
  // Category keys, looked up by any text (a key is built in place for each row).
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using CategoryKeys = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

  // The rules of the active profile: the shared unrestricted rules when no profile is active or
  // the active one is an adult without locked categories. Database failures reach the caller.
  // (PendingRules reads them while the caller goes on.)
  static std::shared_ptr<const ParentalRules> Load(const data::Database& db, std::stop_token stop = {});
  // A connection to read rules on: it reads the file through a memory map.
  static data::Connection OpenMapped(const data::Database& db, std::stop_token stop = {});

  // No restriction at all: not a child, limit 18, nothing locked. Created once.
  static const std::shared_ptr<const ParentalRules>& Unrestricted();

  bool IsChild() const { return is_child_; }
  std::int32_t AgeLimit() const { return age_limit_; }
  const CategoryKeys& LockedCategoryKeys() const { return locked_categories_; }
  const CategoryKeys& RatedOutCategoryKeys() const { return rated_out_categories_; }
  const ContentKeys& RatedOutContentKeys() const { return rated_out_content_; }
  const ContentKeys& LinkedContentKeys() const { return linked_content_; }
  // True for a child, or when anything is locked.
  bool Restricted() const { return is_child_ || !locked_categories_.empty(); }

  // `reply` without its blocked rows: an array keeps, in order, copies of every element but the
  // blocked objects; a blocked object becomes {}; anything else comes back unchanged. Only the
  // top level is looked at.
  Json Filter(const Json& reply, std::optional<std::string_view> fallback_type,
              std::optional<std::int64_t> fallback_server) const;

  // True when this catalogue row may not be shown. The fallbacks stand in for a type or server
  // the row does not name itself.
  bool Blocks(const Json& row, std::optional<std::string_view> fallback_type,
              std::optional<std::int64_t> fallback_server) const;
  bool Blocks(const RowFields& row, std::optional<std::string_view> fallback_type,
              std::optional<std::int64_t> fallback_server) const;

  // True when the item may not be played: looked up in its catalogue table (an episode as its
  // series); unrestricted rules, unknown types and items without a catalogue row never block,
  // except an episode whose row is not stored: its series is unknown, so restricted rules block it.
  bool BlocksPlayback(const data::Database& db, const PlaybackTarget& target, std::stop_token stop = {}) const;

  // Adds to `into` every item that content_categories files under one of `category_keys` (and
  // seals it); keys that are malformed (no server number) are skipped. The keys are asked in statements of a
  // bounded size, so any number of them stays within the database's limits.
  static void AddLinkedContent(const data::Database& db, const std::vector<std::string>& category_keys,
                               ContentKeys& into, std::stop_token stop = {});

  // "movie" becomes "vod"; any other text is returned unchanged.
  static std::string PlaybackTypeOf(std::string_view type);
  // The age limit the rules apply for a profile row: a child's "age_limit" clamped to 0..17 (13
  // when it is not a number); 18 for an adult.
  static std::int32_t AgeLimitOf(const Json& profile);
  // The catalogue row a target stands for (an episode as its series), with its catalogue type:
  // none when the type is not a catalogue type or the row is not stored; `unknown_episode` is set
  // when the target is an episode whose row is not stored.
  struct CatalogueItem {
    std::string_view type;
    std::int64_t id = 0;
    Json row;
  };
  static std::optional<CatalogueItem> ItemOf(data::Connection& connection, const PlaybackTarget& target,
                                             bool& unknown_episode);
  static std::string CategoryKey(std::int64_t server_id, std::string_view type, std::string_view cat_id);
  static std::string ContentKey(std::string_view type, std::int64_t id, std::int64_t server_id);
  // The compact content key; none for a type outside "vod", "series", "live".
  static std::optional<ContentKeyValue> ContentKeyOf(std::string_view type, std::int64_t id, std::int64_t server_id);
  // The catalogue type of a row's type text: "movie" → "vod", "episode" → "series", the three
  // catalogue types as they are; none for anything else.
  static std::optional<std::string_view> RowType(const std::optional<std::string>& type);
  static std::optional<std::string_view> RowType(const Json& row);
  // The 64-bit value of an integral JSON number; none for anything else.
  static std::optional<std::int64_t> Integer(const Json* value);
  // The text of a JSON string; none for anything else.
  static std::optional<std::string> Text(const Json* value);

  ParentalRules(bool is_child, std::int32_t age_limit) : is_child_(is_child), age_limit_(age_limit) {}

 private:
  friend class PendingRules;
  friend class ItemRules;
  // AddLinkedContent on a connection the caller holds (the rules load reads everything on one).
  static void AddLinkedContent(data::Connection& connection, const std::vector<std::string_view>& category_keys,
                               ContentKeys& into);
  bool HoldsCategory(std::int64_t server_id, std::string_view type, std::string_view cat_id) const;

  bool is_child_;
  std::int32_t age_limit_;
  CategoryKeys locked_categories_;
  CategoryKeys rated_out_categories_;
  ContentKeys rated_out_content_;
  ContentKeys linked_content_;
};

}  // namespace morvanta::parental
