/*
 * Checks the rules loaded for the active profile: what restricts it, which rows and items they
 * block, and how they are applied to JSON. The tests store a profile with its locks, categories
 * and ages, and only then load the rules, which reflect the database at that moment. Three pairs
 * of answers must agree: the document filter with the text filter, playback with the item's stored
 * row, and the check of one item with the full rules. The fixture's helpers write the rows that
 * those rules are built from.
 */
#include "parental/parental_rules.h"

#include <gtest/gtest.h>

#include "data/config_store.h"
#include "parental/parental_check.h"
#include "parental/parental_store.h"
#include "parental/reply_filter.h"
#include "support/guide_database.h"

namespace morvanta::parental {
namespace {

class ParentalRulesTest : public ::testing::Test {
 protected:
  ParentalRulesTest() {
    db().Execute("INSERT INTO servers(id, name, server_url) VALUES(3, 'three', 'http://127.0.0.1:1')");
  }
  const data::Database& db() { return store_.db(); }

  // A profile of `kind` with `age_limit` (NULL when none), made the active one.
  std::int64_t ActivateNew(const char* kind, std::optional<std::int64_t> age_limit = std::nullopt) {
    const auto row = db().QuerySingle("INSERT INTO profiles(name, kind, age_limit) VALUES('p', @p0, @p1) RETURNING id",
                                      {kind, age_limit});
    const std::int64_t id = (*row)["id"].get<std::int64_t>();
    // Calling the helper again switches the viewer. Locks belong to a profile id, so those of the
    // earlier profile no longer count.
    ParentalStore::SetActiveProfile(db(), id);
    return id;
  }
  void Lock(std::int64_t profile, std::int64_t server, const char* type, const std::string& cat) {
    db().Execute("INSERT INTO profile_locked_categories(profile_id, server_id, type, cat_id) VALUES(@p0,@p1,@p2,@p3)",
                 {profile, server, type, cat});
  }
  // The name matters for a child, since a category is rated out by the words in it. A lock needs
  // only the id.
  void Category(std::int64_t server, const char* type, const std::string& cat, const std::string& name) {
    db().Execute("INSERT INTO categories(cat_id, server_id, type, name) VALUES(@p0,@p1,@p2,@p3)", {cat, server, type, name});
  }
  // Links an item to a category besides the one in its own row, so an item can be blocked through
  // either.
  void File(const char* type, std::int64_t id, std::int64_t server, const std::string& cat) {
    db().Execute("INSERT INTO content_categories(content_type, content_id, server_id, cat_id) VALUES(@p0,@p1,@p2,@p3)",
                 {type, id, server, cat});
  }
  // The empty default genre carries no rating, so the category, the name or a stored age decides
  // unless a test passes a genre.
  void Film(std::int64_t id, std::int64_t server, const std::string& cat, const std::string& name,
            const std::string& genre = "") {
    db().Execute("INSERT INTO movies(stream_id, server_id, category_id, name, genre) VALUES(@p0,@p1,@p2,@p3,@p4)",
                 {id, server, cat, name, genre});
  }

  testing::GuideDatabase store_;
};

TEST_F(ParentalRulesTest, NoActiveProfileOrAnAdultWithoutLocksIsUnrestricted) {
  EXPECT_EQ(ParentalRules::Load(db()), ParentalRules::Unrestricted());
  ParentalStore::SetActiveProfile(db(), 999);  // names no profile
  EXPECT_EQ(ParentalRules::Load(db()), ParentalRules::Unrestricted());
  // An id that is no number counts as nobody watching and is not an error.
  data::ConfigStore::Set(db(), "active_profile_id", "not a number");
  EXPECT_EQ(ParentalRules::Load(db()), ParentalRules::Unrestricted());
  ActivateNew("adult");
  const auto rules = ParentalRules::Load(db());
  EXPECT_EQ(rules, ParentalRules::Unrestricted());
  EXPECT_FALSE(rules->Restricted());
  // Ages do not bind an adult: without locks even a horror row passes.
  EXPECT_FALSE(rules->Blocks(Json{{"type", "vod"}, {"genre", "horror"}}, std::nullopt, std::nullopt));
  EXPECT_FALSE(rules->BlocksPlayback(db(), {"movie", 1, 1}));
  EXPECT_TRUE(ParentalRules::Unrestricted()->LockedCategoryKeys().empty());
}

TEST_F(ParentalRulesTest, AChildsAgeLimitIsClamped) {
  // No stored limit means 13. Stored limits are held between 0 and 17, so 25 becomes 17 and -4
  // becomes 0, while 9 stays 9.
  const std::pair<std::optional<std::int64_t>, std::int32_t> cases[] = {{std::nullopt, 13}, {25, 17}, {-4, 0}, {9, 9}};
  for (const auto& [stored, limit] : cases) {
    ActivateNew("child", stored);
    const auto rules = ParentalRules::Load(db());
    EXPECT_TRUE(rules->IsChild());
    EXPECT_TRUE(rules->Restricted());
    EXPECT_EQ(rules->AgeLimit(), limit);
  }
}

TEST_F(ParentalRulesTest, AChildLosesRatedOutCategoriesLinkedItemsAndRatedRows) {
  // "HORROR Classics" rates 16, above the child's default limit of 13, while "Family" has no
  // rating and stays visible.
  Category(3, "vod", "7", "HORROR Classics");
  Category(3, "vod", "8", "Family");
  File("vod", 100, 3, "7");   // filed under the rated-out category elsewhere too
  db().Execute("INSERT INTO content_age_ratings VALUES('vod', 200, 3, 16, 0)");
  ActivateNew("child");
  const auto rules = ParentalRules::Load(db());
  // Keys are written as server, type and category joined by pipes.
  EXPECT_TRUE(rules->RatedOutCategoryKeys().contains("3|vod|7"));
  EXPECT_FALSE(rules->RatedOutCategoryKeys().contains("3|vod|8"));

  // The first four rows each fall for a different reason: their category, a link to category 7,
  // the remembered age of 16, and the genre. The last stays because PG-13 gives 13, which equals
  // the limit. Entries that are no objects are kept in their places.
  const Json rows = Json::parse(R"([
    {"stream_id": 1, "server_id": 3, "category_id": "7", "name": "In horror"},
    {"stream_id": 100, "server_id": 3, "category_id": "8", "name": "Linked"},
    {"stream_id": 200, "server_id": 3, "category_id": "8", "name": "Remembered age"},
    {"stream_id": 300, "server_id": 3, "category_id": "8", "name": "Tense", "genre": "Thriller"},
    {"stream_id": 400, "server_id": 3, "category_id": "8", "name": "Cartoon"},
    5, null,
    {"stream_id": 500, "server_id": 3, "category_id": "8", "name": "Rated", "age_rating": "PG-13"}
  ])");
  const Json kept = rules->Filter(rows, "vod", std::nullopt);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0]["name"], "Cartoon");
  EXPECT_EQ(kept[1], 5);
  EXPECT_TRUE(kept[2].is_null());
  EXPECT_EQ(kept[3]["name"], "Rated");

  // The text filter agrees and keeps the kept rows' bytes.
  const std::string text = R"([{"stream_id":1,"server_id":3,"category_id":"7"} , {"name":"Cartoon \"x\"","n":[1,{"a":"]"}]}])";
  // The comma and blanks around the dropped row go with it. The "]" inside a string must not be
  // taken for the end of the list.
  EXPECT_EQ(ReplyFilter::Apply(*rules, text, "vod", std::nullopt), R"([{"name":"Cartoon \"x\"","n":[1,{"a":"]"}]}])");
  EXPECT_EQ(ReplyFilter::Apply(*rules, R"({"genre":"horror"})", "vod", std::nullopt), "{}");
  // Only the rows of a top-level list, or a single top-level object, are judged. A list inside an
  // object passes unread.
  EXPECT_EQ(ReplyFilter::Apply(*rules, R"({"rows":[{"genre":"horror"}]})", "vod", std::nullopt),
            R"({"rows":[{"genre":"horror"}]})");
  // With nothing to remove the text comes back as it was, including the blank after the comma.
  EXPECT_EQ(ReplyFilter::Apply(*rules, R"([1, 2])", "vod", std::nullopt), "[1, 2]");
  EXPECT_EQ(ReplyFilter::Apply(*rules, R"([{"genre":"horror"}, )", "vod", std::nullopt), std::nullopt);
  // A document that does not parse is never rewritten, even where the fault lies in a member the
  // rules do not read.
  for (const char* broken : {R"([{"genre":"horror","plot":tru}])", R"([{"genre":"horror","cast":[1,2,]}])",
                             R"([{"genre":"horror","plot":"\q"}])", R"([{"genre":"horror","n":01}])",
                             R"([{"genre":"horror"}] x)", R"([{"genre":"horror","n":{"a" 1}}])",
                             "[{\"genre\":\"horror\",\"plot\":\"\xff\"}]", R"([{"genre":"horror"},[nul]])",
                             R"({"genre":"horror","extra":[})", R"([{"genre":"horror","n":1e})"}) {
    EXPECT_EQ(ReplyFilter::Apply(*rules, broken, "vod", std::nullopt), std::nullopt) << broken;
  }
  // Rated members of any kind, and escaped names, read as the document filter reads them.
  for (const char* row : {R"({"age":[18]})", R"({"age_rating":17.5})", R"({"n\u0061me":"Horror"})",
                          R"({"genre":{"k":"thriller"}})",
                          R"({"title":true,"age":"12"})"}) {
    const std::string expected = rules->Filter(Json::parse(row), "vod", std::nullopt).dump();
    EXPECT_EQ(ReplyFilter::Apply(*rules, row, "vod", std::nullopt), expected == "{}" ? "{}" : std::string(row)) << row;
  }
  // A provider's first category list: typed by the path, rated by "category_name".
  EXPECT_EQ(ReplyFilter::Apply(*rules, R"([{"category_id":"1","category_name":"Adult"},{"category_id":"2"}])",
                               "vod", 3, true),
            R"([{"category_id":"2"}])");
}

TEST_F(ParentalRulesTest, FilterExaminesOnlyTheTopLevelAndNeedsATypeAndServer) {
  const std::int64_t adult = ActivateNew("adult");
  Lock(adult, 3, "vod", "7");
  const auto rules = ParentalRules::Load(db());
  EXPECT_TRUE(rules->Restricted());
  EXPECT_FALSE(rules->IsChild());
  // The lock is stored under "vod" and the row says "movie", so the two spellings must lead to the
  // same key.
  const Json locked = {{"type", "movie"}, {"server_id", 3}, {"category_id", "7"}};
  EXPECT_TRUE(rules->Blocks(locked, std::nullopt, std::nullopt));
  EXPECT_EQ(rules->Filter(locked, std::nullopt, std::nullopt), Json::object());
  const Json wrapper = {{"items", Json::array({locked})}};
  EXPECT_EQ(rules->Filter(wrapper, "vod", 3), wrapper);
  // No type anywhere: never blocked; a server given as text builds no key unless a fallback does.
  EXPECT_FALSE(rules->Blocks(Json{{"server_id", 3}, {"category_id", "7"}}, std::nullopt, std::nullopt));
  // The server id given as text is not used. With the fallback 3 the key becomes 3|vod|7, which is
  // locked.
  const Json text_server = {{"server_id", "3"}, {"category_id", "7"}};
  EXPECT_FALSE(rules->Blocks(text_server, "vod", std::nullopt));
  EXPECT_TRUE(rules->Blocks(text_server, "vod", 3));
  // An adult sees what a child would not.
  EXPECT_FALSE(rules->Blocks(Json{{"type", "vod"}, {"genre", "horror"}}, std::nullopt, 3));
}

TEST_F(ParentalRulesTest, ThousandsOfLockedCategoriesLinkTheirItemsAndPipesSurvive) {
  const std::int64_t adult = ActivateNew("adult");
  {
    auto connection = db().Open();
    // One transaction covers all 8000 inserts, so they are committed once and not row by row.
    data::Transaction transaction(connection);
    for (int i = 0; i < 4000; ++i) {
      // The category id contains the separator of the keys. The key 3|vod|c|16 must therefore be
      // split at its first two pipes only, leaving "c|16" whole.
      const std::string cat = "c|" + std::to_string(i);
      connection.Execute("INSERT INTO profile_locked_categories VALUES(@p0, 3, 'vod', @p1)", {adult, cat});
      connection.Execute("INSERT INTO content_categories(content_type, content_id, server_id, cat_id) VALUES('vod', @p0, 3, @p1)",
                         {i + 1, cat});
    }
    transaction.Commit();
  }
  const auto rules = ParentalRules::Load(db());
  EXPECT_EQ(rules->LockedCategoryKeys().size(), 4000u);
  EXPECT_EQ(rules->LinkedContentKeys().size(), 4000u);
  EXPECT_TRUE(rules->LinkedContentKeys().contains(*ParentalRules::ContentKeyOf("vod", 4000, 3)));
  // The row names no category, so only its link can block it: item 17 was filed under c|16, which
  // is locked.
  EXPECT_TRUE(rules->Blocks(Json{{"stream_id", 17}, {"server_id", 3}}, "vod", std::nullopt));

  ParentalRules::ContentKeys into;
  // The first key has no numeric server and the last has no category. Only 3|vod|c|2 is usable,
  // and it links one item.
  ParentalRules::AddLinkedContent(db(), {"x|vod|c|1", "3|vod|c|2", "3|vod"}, into);  // malformed keys skipped
  EXPECT_EQ(into.size(), 1u);
}

TEST_F(ParentalRulesTest, PlaybackLooksTheItemUpInItsTable) {
  const std::int64_t adult = ActivateNew("adult");
  Lock(adult, 3, "vod", "7");
  Lock(adult, 3, "series", "9");
  Film(77, 3, "7", "Locked film");
  Film(78, 3, "8", "Free film");
  db().Execute("INSERT INTO series(series_id, server_id, category_id, name) VALUES(5, 3, '9', 'Locked show')");
  // The episode names no category itself. It leads to series 5, whose category 9 is locked.
  db().Execute("INSERT INTO episodes(ep_id, series_id, server_id, season_num, episode_num, title) VALUES(51, 5, 3, 1, 1, 'Pilot')");
  const auto rules = ParentalRules::Load(db());
  EXPECT_TRUE(rules->BlocksPlayback(db(), {"movie", 77, 3}));
  EXPECT_TRUE(rules->BlocksPlayback(db(), {"vod", 77, 3}));
  EXPECT_FALSE(rules->BlocksPlayback(db(), {"movie", 78, 3}));
  EXPECT_FALSE(rules->BlocksPlayback(db(), {"movie", 77, 4}));   // no such row on that provider
  EXPECT_TRUE(rules->BlocksPlayback(db(), {"episode", 51, 3}));  // judged as its series
  // Under a restricted profile an episode that cannot be traced to its series is refused, since a
  // lock on that series could not be ruled out.
  EXPECT_TRUE(rules->BlocksPlayback(db(), {"episode", 52, 3}));  // not stored: its series is unknown
  EXPECT_FALSE(rules->BlocksPlayback(db(), {"recording", 77, 3}));
  EXPECT_TRUE(ParentalCheck::Refuses(db(), {"movie", 77, 3}));
  // An id of 0 is not refused, even though this profile has locks.
  EXPECT_FALSE(ParentalCheck::Refuses(db(), {"movie", 0, 3}));
  EXPECT_TRUE(ParentalCheck::Refuses(db(), {"episode", 52, 3}));

  // A profile without rules is not affected by an unknown episode.
  ActivateNew("adult");
  EXPECT_FALSE(ParentalRules::Load(db())->BlocksPlayback(db(), {"episode", 52, 3}));
  EXPECT_FALSE(ParentalCheck::Refuses(db(), {"episode", 52, 3}));
}

// The check of one item reads only that item's rows, and must answer as the rules loaded in full.
TEST_F(ParentalRulesTest, TheCheckOfOneItemAnswersAsTheFullRules) {
  // The data gives each way of being blocked an item of its own, beside free items of each type.
  // Category 4 for films, 3 for channels and 2 for series have no category row, because they are
  // only ever locked by id.
  Category(3, "vod", "7", "Family");
  Category(3, "vod", "8", "Korku");        // rated 16
  Category(3, "vod", "9", "EROTİK");       // rated 18
  Category(3, "live", "5", "News");
  Category(3, "series", "6", "Kids");
  Film(70, 3, "7", "Free film");
  Film(71, 3, "7", "Locked by its second category");
  // Film 71 is filed twice. Its own category 7 is free, so the check has to read the second link
  // to find the lock on category 4.
  File("vod", 71, 3, "7");
  File("vod", 71, 3, "4");
  Film(72, 3, "8", "Horror by category");
  Film(73, 3, "7", "Filed under a rated category");
  File("vod", 73, 3, "9");
  Film(74, 3, "7", "Rated by genre", "Thriller");
  Film(75, 3, "7", "Remembered age");
  db().Execute("INSERT INTO content_age_ratings VALUES('vod', 75, 3, 16, 0)");
  Film(76, 3, "4", "Locked by its own category");
  db().Execute("INSERT INTO channels(stream_id, server_id, category_id, name) VALUES(20, 3, '5', 'News 24'), "
               "(21, 3, '5', 'XXX Night'), (22, 3, '3', 'Locked channel')");
  db().Execute("INSERT INTO series(series_id, server_id, category_id, name) VALUES(30, 3, '6', 'Cartoons'), "
               "(31, 3, '2', 'Locked show')");
  db().Execute("INSERT INTO episodes(ep_id, series_id, server_id, season_num, episode_num, title) "
               "VALUES(300, 30, 3, 1, 1, 'a'), (310, 31, 3, 1, 1, 'b')");
  // Film 99 and episode 399 are not stored, and "zz" is no known type. Both ways of checking must
  // agree on these as well, not just on items that exist.
  const std::vector<PlaybackTarget> targets = {
      {"movie", 70, 3}, {"vod", 71, 3},   {"movie", 72, 3},   {"movie", 73, 3},  {"movie", 74, 3},
      {"movie", 75, 3}, {"movie", 76, 3}, {"movie", 99, 3},   {"live", 20, 3},   {"live", 21, 3},
      {"live", 22, 3},  {"series", 30, 3}, {"series", 31, 3}, {"episode", 300, 3}, {"episode", 310, 3},
      {"episode", 399, 3}, {"zz", 70, 3},
  };
  // Loads the full rules once and compares them with the single check for every target. The number
  // of blocked targets is returned because two checks that both refused nothing would agree too.
  const auto compare = [&](const char* who) {
    const auto rules = ParentalRules::Load(db());
    int blocked = 0;
    for (const auto& target : targets) {
      const bool full = rules->BlocksPlayback(db(), target);
      EXPECT_EQ(ParentalCheck::Refuses(db(), target), full) << who << " " << target.type << " " << target.content_id;
      // A bool adds 1 when true, so this counts the blocked targets.
      blocked += full;
    }
    return blocked;
  };
  const std::int64_t adult = ActivateNew("adult");
  Lock(adult, 3, "vod", "4");
  Lock(adult, 3, "live", "3");
  Lock(adult, 3, "series", "2");
  EXPECT_EQ(compare("adult with locks"), 6);  // 71, 76, 22, 31, 310 and the unknown episode 399
  const std::int64_t child = ActivateNew("child", 13);
  // The child has only this lock, so channel 22, series 31 and its episode 310 are free again.
  // Ratings above 13 now block films 72 to 75 and channel 21.
  Lock(child, 3, "vod", "4");
  EXPECT_EQ(compare("child"), 8);  // 71, 76, 72, 73, 74, 75, 21 and 399
}

TEST_F(ParentalRulesTest, StoreAnswersWhoIsWatching) {
  EXPECT_FALSE(ParentalStore::ActiveProfile(db()));
  EXPECT_TRUE(ParentalStore::HasAdult(db()));  // the default profile
  // Must run before the inserts below, or the two new adults would become children as well.
  db().Execute("UPDATE profiles SET kind='child'");
  EXPECT_FALSE(ParentalStore::HasAdult(db()));
  db().Execute("INSERT INTO profiles(name, kind, pin_hash) VALUES('a', 'adult', 'h1'), ('b', 'adult', ''), ('c', 'child', 'h2')");
  // Only h1 is listed: profile b has an empty pin, and h2 belongs to a child.
  EXPECT_EQ(ParentalStore::AdultPins(db()), std::vector<std::string>{"h1"});
  const std::int64_t child = ActivateNew("child");
  // The stored id is still read with blanks around it and a plus sign in front.
  data::ConfigStore::Set(db(), "active_profile_id", " +" + std::to_string(child) + " ");
  EXPECT_TRUE(ParentalStore::IsChild(ParentalStore::ActiveProfile(db())));
  EXPECT_FALSE(ParentalStore::IsChild(std::nullopt));
}

}  // namespace
}  // namespace morvanta::parental
