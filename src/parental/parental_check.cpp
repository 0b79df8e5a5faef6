/*
 * Answers questions about one item at a time by filling a small ParentalRules with just the rows
 * that concern it and letting that object decide. Each question opens its own connection, and
 * RestrictedProfile must run first on it, because it begins the transaction that the later lookups
 * share. When it gives no profile, no rules apply and nothing is blocked. Otherwise
 * ItemRules::Blocks gathers the locks, category names and remembered age, and
 * ParentalRules::Blocks has the last word.
 */
#include "parental/parental_check.h"

#include <optional>
#include <string>
#include <vector>

#include "parental/content_rating.h"
#include "parental/parental_rules.h"
#include "parental/parental_store.h"

namespace morvanta::parental {

// The rules of the active profile cut down to what concerns one item: the locks and rated-out
// names of its own category and of the categories content_categories files it under, whether it
// is linked to one of those, and its remembered age.
class ItemRules {
 public:
  struct Profile {
    std::int64_t id = 0;
    bool child = false;
    std::int32_t limit = 18;
  };

  // The active profile when it has rules at all, read at the start of one read transaction, so
  // everything read on the connection afterwards sees the same moment.
  static std::optional<Profile> RestrictedProfile(data::Connection& connection);

  // Whether those rules block `row`, the item `id` of `type` on `server_id`.
  static bool Blocks(data::Connection& connection, const Profile& profile, const Json& row, std::string_view type,
                     std::int64_t id, std::int64_t server_id);
};

std::optional<ItemRules::Profile> ItemRules::RestrictedProfile(data::Connection& connection) {
  // BEGIN alone reads nothing in SQLite; the first query after it, for the active profile, fixes
  // the view. Without the transaction a profile switch between two statements could mix one
  // profile's age limit with locks from a later moment.
  connection.Execute("BEGIN");
  const auto row = ParentalStore::ActiveProfile(connection);
  if (!row) return std::nullopt;
  Profile profile;
  const auto id = row->find("id");
  profile.id = ParentalRules::Integer(id == row->end() ? nullptr : &*id).value_or(0);
  profile.child = ParentalStore::IsChild(row);
  profile.limit = ParentalRules::AgeLimitOf(*row);
  // A child is restricted even without locks, because the age limit applies. An adult without a
  // single locked category has no rules, which the callers take as "allow".
  if (!profile.child) {
    auto locks = connection.Prepare("SELECT 1 FROM profile_locked_categories WHERE profile_id=? LIMIT 1");
    locks.Bind(1, profile.id);
    if (!locks.Step()) return std::nullopt;
  }
  return profile;
}

bool ItemRules::Blocks(data::Connection& connection, const Profile& profile, const Json& row, std::string_view type,
                       std::int64_t id, std::int64_t server_id) {
  ParentalRules rules(profile.child, profile.limit);
  std::vector<std::pair<std::string, bool>> categories;  // category id, whether filed in content_categories
  // The item's own category is marked as not filed. If content_categories names the same id again,
  // it is listed twice and the second entry can still link the item.
  if (auto own = RowFields::Of(row, false).category; own && !own->empty()) categories.emplace_back(std::move(*own), false);
  {
    auto filed = connection.Prepare(
        "SELECT cat_id FROM content_categories WHERE content_type=? AND content_id=? AND server_id=?");
    filed.BindText(1, type);
    filed.Bind(2, id);
    filed.Bind(3, server_id);
    while (filed.Step()) categories.emplace_back(std::string(filed.ColumnText(0)), true);
  }
  auto locked = connection.Prepare(
      "SELECT 1 FROM profile_locked_categories WHERE profile_id=? AND server_id=? AND type=? AND cat_id=?");
  auto named = connection.Prepare("SELECT name FROM categories WHERE cat_id=? AND server_id=? AND type=?");
  bool linked = false;
  for (const auto& [category, filed] : categories) {
    const std::string key = ParentalRules::CategoryKey(server_id, type, category);
    bool holds = false;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so both
    // prepared statements are reset before each reuse.
    locked.Reset();
    locked.Bind(1, profile.id);
    locked.Bind(2, server_id);
    locked.BindText(3, type);
    locked.BindText(4, category);
    // A lock settles the category, so its name is read only when there is no lock, and then only
    // for a child.
    if (locked.Step()) {
      rules.locked_categories_.insert(key);
      holds = true;
    } else if (profile.child) {
      named.Reset();
      named.BindText(1, category);
      named.Bind(2, server_id);
      named.BindText(3, type);
      if (named.Step() && !named.IsNull(0)) {
        const Age age = ContentRating::FromText(named.ColumnText(0));
        // A category name that rates 16 is out for a limit of 13 but not for a limit of 16, as the
        // comparison is strict.
        if (age && profile.limit < *age) {
          rules.rated_out_categories_.insert(key);
          holds = true;
        }
      }
    }
    // Only a filed category that is locked or rated out links the item. Its own category counts
    // through the two category sets filled above.
    linked = linked || (filed && holds);
  }
  const auto content = ParentalRules::ContentKeyOf(type, id, server_id);
  if (linked && content) {
    rules.linked_content_.insert(*content);
    rules.linked_content_.Seal();
  }
  if (profile.child && content) {
    auto rated = connection.Prepare(
        "SELECT 1 FROM content_age_ratings WHERE content_type=? AND content_id=? AND server_id=? AND min_age > ?");
    rated.BindText(1, type);
    rated.Bind(2, id);
    rated.Bind(3, server_id);
    // The query asks for min_age above the limit, so a film remembered at 13 stays visible at
    // limit 13 and one at 16 does not.
    rated.Bind(4, std::int64_t{profile.limit});
    if (rated.Step()) {
      rules.rated_out_content_.insert(*content);
      rules.rated_out_content_.Seal();
    }
  }
  return rules.Blocks(row, type, server_id);
}

bool ParentalCheck::Restricted(const data::Database& db, std::stop_token stop) {
  auto connection = db.Open(std::move(stop));
  return ItemRules::RestrictedProfile(connection).has_value();
}

ParentalCheck::Verdict ParentalCheck::Judge(const data::Database& db, const PlaybackTarget& target,
                                            std::stop_token stop) {
  auto connection = db.Open(std::move(stop));
  const auto profile = ItemRules::RestrictedProfile(connection);
  if (!profile) return Verdict::kAllowed;
  bool unknown_episode = false;
  const auto item = ParentalRules::ItemOf(connection, target, unknown_episode);
  // Tested before the missing item, since kNoRow lets the item through while an unknown episode
  // must be blocked.
  if (unknown_episode) return Verdict::kBlocked;
  if (!item) return Verdict::kNoRow;
  // Locks and links are looked up under the type and id that ItemOf settled on, not those in the
  // target.
  return ItemRules::Blocks(connection, *profile, item->row, item->type, item->id, target.server_id)
             ? Verdict::kBlocked
             : Verdict::kAllowed;
}

bool ParentalCheck::Refuses(const data::Database& db, const PlaybackTarget& target, std::stop_token stop) {
  // kNoRow counts as not refused, so an item without a catalogue row may be played.
  return Judge(db, target, std::move(stop)) == Verdict::kBlocked;
}

bool ParentalCheck::BlocksRow(const data::Database& db, const data::Json& row, std::string_view type,
                              std::int64_t server_id, std::stop_token stop) {
  auto connection = db.Open(std::move(stop));
  const auto profile = ItemRules::RestrictedProfile(connection);
  if (!profile) return false;
  const auto fields = RowFields::Of(row, false);
  // A row without a readable id is judged as id 0; the locks and name of its own category still
  // apply.
  return ItemRules::Blocks(connection, *profile, row, type, fields.id.value_or(0), server_id);
}

}  // namespace morvanta::parental
