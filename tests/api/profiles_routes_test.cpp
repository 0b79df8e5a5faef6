// The "/api/profiles" group over loopback against the running back end.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/database.h"
#include "support/catalogue_backend.h"
#include "support/running_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonText = "application/json";
constexpr const char* kTypedText = "application/json; charset=utf-8";

class ProfilesRoutesTest : public ::testing::Test {
 protected:
  ProfilesRoutesTest() : db_(backend_.DatabasePath()) {}

  HttpResult Send(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt) {
    return backend_.Send(method, target, std::move(body));
  }
  // The reply's status, content type and body in one text, for compact expectations.
  static std::string Seen(const HttpResult& r) {
    return std::to_string(r.status) + " " + r.Header("Content-Type").value_or("-") + " " + r.body;
  }
  std::int64_t Create(const std::string& body) {
    return JsonBody(Send("POST", "/api/profiles", body))["id"].get<std::int64_t>();
  }

  RunningBackend backend_;
  data::Database db_;
};

TEST_F(ProfilesRoutesTest, ProfilesAreListedCreatedChangedAndActivated) {
  EXPECT_EQ(Seen(Send("GET", "/api/profiles")),
            std::string("200 ") + kJsonText + R"( [{"id":1,"name":"Dod","avatar_color":"#FF8C3A","language":"tr"}])");
  EXPECT_EQ(Seen(Send("DELETE", "/api/profiles/1")), std::string("409 ") + kJsonText + R"( {"code":"profile.last_one_stays"})");
  EXPECT_EQ(Seen(Send("GET", "/api/profiles/active/")), std::string("200 ") + kJsonText + " {}");

  EXPECT_EQ(Seen(Send("POST", "/api/profiles/", R"({"name":""})")), std::string("200 ") + kJsonText + R"( {"id":2})");
  EXPECT_EQ(Seen(Send("POST", "/api/profiles")), std::string("422 ") + kJsonText + R"( {"code":"profile.name_required"})");
  EXPECT_EQ(Send("POST", "/api/profiles", "null").status, 422);
  EXPECT_EQ(Send("POST", "/api/profiles", "{").status, 400);
  EXPECT_EQ(backend_.Send("POST", "/api/profiles", R"({"name":"x"})", "text/plain").status, 415);
  const std::pair<const char*, const char*> languages[] = {
      {" EN ", "en"}, {"pt-BR", "pt-br"}, {"Deutsch", "deutsch"}, {"e", nullptr}, {"abcdefghi", nullptr},
      {"en-", nullptr}, {"a-b-c", nullptr}, {"türk", nullptr}};
  for (const auto& [sent, stored] : languages) {
    const auto reply = Send("POST", "/api/profiles", Json{{"name", "L"}, {"language", sent}}.dump());
    if (stored == nullptr) {
      EXPECT_EQ(Seen(reply), std::string("400 ") + kJsonText + R"( {"code":"profile.language_not_understood"})") << sent;
    } else {
      const auto id = JsonBody(reply)["id"].get<std::int64_t>();
      EXPECT_EQ((*db_.QuerySingle("SELECT language FROM profiles WHERE id=@p0", {id}))["language"], stored) << sent;
    }
  }

  EXPECT_EQ(Seen(Send("POST", "/api/profiles/2/activate")),
            std::string("200 ") + kJsonText + R"( {"ok":true,"profile_id":2,"kind":"adult"})");
  EXPECT_EQ(Send("GET", "/api/profiles/active").body,
            R"({"profile_id":2,"name":"","kind":"adult","age_limit":null,"language":"tr"})");
  EXPECT_EQ(Seen(Send("POST", "/api/profiles/99/activate")), std::string("404 ") + kJsonText + R"( {"code":"profile.not_found"})");
  EXPECT_EQ(Send("POST", "/api/profiles/abc/activate").status, 404);

  db_.Execute("INSERT INTO track_language_choices(profile_id, kind, tag, language) VALUES(2, 'audio', 'en', 'en')");
  EXPECT_EQ(Seen(Send("PUT", "/api/profiles/2", R"({"name":"Ann","language":"TR"})")),
            std::string("200 ") + kTypedText + R"( {"ok":true})");
  EXPECT_EQ(db_.Query("SELECT * FROM track_language_choices").size(), 1u);  // same language: choices kept
  EXPECT_EQ(Send("PUT", "/api/profiles/2", R"({"name":"Ann","avatar_color":"#000","language":"de"})").status, 200);
  EXPECT_EQ(db_.Query("SELECT * FROM track_language_choices").size(), 0u);
  EXPECT_EQ(Send("PUT", "/api/profiles/2", R"({"name":"Ann"})").status, 200);
  EXPECT_EQ(db_.QuerySingle("SELECT name, avatar_color, language FROM profiles WHERE id=2")->dump(),
            R"({"name":"Ann","avatar_color":"#FF8C3A","language":"de"})");
  EXPECT_EQ(Send("PUT", "/api/profiles/77", R"({"name":"Nobody"})").body, R"({"ok":true})");
}

TEST_F(ProfilesRoutesTest, PinsAreSetCheckedRenewedAndRemoved) {
  EXPECT_EQ(Seen(Send("PUT", "/api/profiles/1/pin", R"({"new_pin":"1234"})")), std::string("200 ") + kTypedText + R"( {"ok":true})");
  const std::string hash = (*db_.QuerySingle("SELECT pin_hash FROM profiles WHERE id=1"))["pin_hash"];
  EXPECT_TRUE(hash.starts_with("pbkdf2-sha256$100000$"));
  EXPECT_EQ(Seen(Send("POST", "/api/profiles/1/verify-pin", R"({"pin":"0000"})")),
            std::string("200 ") + kTypedText + R"( {"valid":false})");
  EXPECT_EQ(Send("POST", "/api/profiles/1/verify-pin?pin=1234").body, R"({"valid":true})");
  EXPECT_EQ(Send("POST", "/api/profiles/1/verify-pin?pin=1234", R"({"pin":"0000"})").body, R"({"valid":false})");
  EXPECT_EQ(Send("POST", "/api/profiles/1/verify-pin?pin=1234", R"({})").body, R"({"valid":true})");
  EXPECT_EQ(Seen(Send("POST", "/api/profiles/1/verify-pin")), std::string("422 ") + kJsonText + R"( {"code":"profile.pin_required"})");
  EXPECT_EQ(Send("POST", "/api/profiles/9/verify-pin?pin=1").status, 404);
  EXPECT_EQ(Seen(Send("PUT", "/api/profiles/1/pin", R"({"new_pin":"5"})")),
            std::string("400 ") + kJsonText + R"( {"code":"profile.wrong_current_pin"})");

  // An older hash is renewed by the right PIN at verify-pin, and only then.
  db_.Execute("UPDATE profiles SET pin_hash=@p0 WHERE id=1",
              {"03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4"});  // SHA-256 of "1234"
  EXPECT_EQ(Send("POST", "/api/profiles/1/verify-pin?pin=9999").body, R"({"valid":false})");
  EXPECT_FALSE((*db_.QuerySingle("SELECT pin_hash FROM profiles WHERE id=1"))["pin_hash"].get<std::string>().starts_with("pbkdf2"));
  EXPECT_EQ(Send("POST", "/api/profiles/1/verify-pin?pin=1234").body, R"({"valid":true})");
  EXPECT_TRUE((*db_.QuerySingle("SELECT pin_hash FROM profiles WHERE id=1"))["pin_hash"].get<std::string>().starts_with("pbkdf2-sha256$100000$"));

  // The only adult PIN stays while a child exists.
  const std::int64_t child = Create(R"({"name":"Kid"})");
  db_.Execute("UPDATE profiles SET kind='child' WHERE id=@p0", {child});
  EXPECT_EQ(Seen(Send("PUT", "/api/profiles/1/pin", R"({"current_pin":"1234"})")),
            std::string("409 ") + kJsonText + R"( {"code":"profile.last_adult_pin_keeps_children"})");
  db_.Execute("UPDATE profiles SET kind='adult' WHERE id=@p0", {child});
  EXPECT_EQ(Send("PUT", "/api/profiles/1/pin", R"({"current_pin":"1234"})").status, 200);
  EXPECT_TRUE((*db_.QuerySingle("SELECT pin_hash FROM profiles WHERE id=1"))["pin_hash"].is_null());
}

TEST_F(ProfilesRoutesTest, ParentalSettingsAndLocksFollowTheirRules) {
  EXPECT_EQ(Seen(Send("PUT", "/api/profiles/1/parental", R"({"kind":"child"})")),
            std::string("422 ") + kJsonText + R"( {"code":"profile.last_adult_stays"})");
  const std::int64_t second = Create(R"({"name":"Two"})");
  EXPECT_EQ(Send("PUT", "/api/profiles/1/parental", R"({"kind":"child"})").body, R"({"code":"profile.need_adult_pin_first"})");
  // The only adult PIN cannot take itself into a child profile.
  Send("PUT", "/api/profiles/1/pin", R"({"new_pin":"1111"})");
  EXPECT_EQ(Send("PUT", "/api/profiles/1/parental", R"({"kind":"child"})").body, R"({"code":"profile.need_adult_pin_first"})");
  const std::pair<const char*, const char*> kinds[] = {
      {R"({"kind":"child"})", "13"}, {R"({"kind":"child","age_limit":21,"pin":"1111"})", "17"},
      {R"({"kind":"child","age_limit":-1,"pin":"1111"})", "0"}, {R"({"kind":"adult","age_limit":12,"pin":"1111"})", "null"}};
  for (const auto& [body, limit] : kinds) {
    EXPECT_EQ(Seen(Send("PUT", "/api/profiles/" + std::to_string(second) + "/parental", body)),
              std::string("200 ") + kTypedText + R"( {"ok":true})") << body;
    EXPECT_EQ((*db_.QuerySingle("SELECT age_limit FROM profiles WHERE id=@p0", {second}))["age_limit"].dump(), limit);
  }
  EXPECT_EQ(Send("PUT", "/api/profiles/1/parental", R"({"kind":"Child"})").body, R"({"code":"profile.kind_invalid"})");
  EXPECT_EQ(Send("PUT", "/api/profiles/42/parental", R"({})").status, 404);
  Send("PUT", "/api/profiles/" + std::to_string(second) + "/parental", R"({"kind":"child"})");
  EXPECT_EQ(Seen(Send("PUT", "/api/profiles/" + std::to_string(second) + "/parental", R"({"kind":"adult","pin":"0"})")),
            std::string("403 ") + kJsonText + R"( {"code":"profile.adult_pin_required"})");

  const std::string locks = "/api/profiles/" + std::to_string(second) + "/locked-categories";
  EXPECT_EQ(Send("PUT", locks, R"({"server_id":3,"type":"vod","cat_ids":["12","12","40",null]})").status, 200);
  EXPECT_EQ(Send("PUT", locks, R"({"server_id":3,"type":"live","cat_ids":["1|a"]})").status, 200);
  EXPECT_EQ(Seen(Send("GET", locks + "?server_id=0&type=")),
            std::string("200 ") + kJsonText + " [" + R"({"profile_id":2,"server_id":3,"type":"live","cat_id":"1|a"},)" +
                R"({"profile_id":2,"server_id":3,"type":"vod","cat_id":"12"},)" +
                R"({"profile_id":2,"server_id":3,"type":"vod","cat_id":"40"}])");
  EXPECT_EQ(Send("PUT", locks, R"({"server_id":3,"type":"vod","cat_ids":[]})").status, 200);
  EXPECT_EQ(JsonBody(Send("GET", locks + "?type=vod")).size(), 0u);
  EXPECT_EQ(JsonBody(Send("GET", locks)).size(), 1u);
  EXPECT_EQ(Send("GET", locks + "?server_id=abc").status, 400);
  EXPECT_EQ(Send("PUT", locks, R"({"type":"vod","cat_ids":["1"]})").body, R"({"code":"profile.category_target_required"})");
  EXPECT_EQ(Send("PUT", locks, R"({"server_id":3,"type":"movie"})").body, R"({"code":"profile.category_type_invalid"})");
  EXPECT_EQ(Send("PUT", "/api/profiles/55/locked-categories", R"({"server_id":3,"type":"vod"})").status, 404);
  EXPECT_EQ(Send("GET", "/api/profiles/parental").body,
            R"([{"profile_id":1,"name":"Dod","kind":"adult","age_limit":null,"has_pin":1,"locked_category_count":0},)"
            R"({"profile_id":2,"name":"Two","kind":"child","age_limit":13,"has_pin":0,"locked_category_count":1}])");

  // With the child active, profile writes and provider administration are refused; reads answer.
  EXPECT_EQ(Send("POST", "/api/profiles/2/activate").status, 200);
  EXPECT_EQ(Send("POST", "/api/profiles", R"({"name":"x"})").body, R"({"code":"profile.child_cannot_change"})");
  EXPECT_EQ(Send("PUT", locks, R"({"server_id":3,"type":"vod"})").status, 403);
  EXPECT_EQ(Send("PUT", "/api/profiles/2/parental", R"({"kind":"adult","pin":"1111"})").status, 403);
  EXPECT_EQ(Seen(Send("POST", "/api/sources/detect", R"({"url":"http://127.0.0.1:1"})")),
            std::string("403 ") + kJsonText + R"( {"code":"parental.child_cannot_administer"})");
  EXPECT_EQ(Send("DELETE", "/API/Servers/1/").status, 403);
  EXPECT_EQ(Send("GET", "/api/servers").status, 200);
  EXPECT_EQ(Send("GET", "/api/profiles/parental").status, 200);
  EXPECT_EQ(Send("GET", locks).status, 200);
}

TEST_F(ProfilesRoutesTest, RepeatedWrongPinsAreHeldOffWithoutChangingAnyReply) {
  Send("PUT", "/api/profiles/1/pin", R"({"new_pin":"2468"})");
  for (int miss = 1; miss <= 4; ++miss) {
    const auto reply = Send("POST", "/api/profiles/1/verify-pin", R"({"pin":"0000"})");
    EXPECT_EQ(Seen(reply), std::string("200 ") + kTypedText + R"( {"valid":false})");
    EXPECT_FALSE(reply.Header("Retry-After")) << miss;
  }
  const auto fifth = Send("POST", "/api/profiles/1/verify-pin", R"({"pin":"0000"})");
  EXPECT_EQ(fifth.body, R"({"valid":false})");
  ASSERT_TRUE(fifth.Header("Retry-After"));
  const int wait = std::stoi(*fifth.Header("Retry-After"));
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 30);
  // Held off: even the right PIN answers as a wrong one.
  const auto held = Send("POST", "/api/profiles/1/verify-pin", R"({"pin":"2468"})");
  EXPECT_EQ(Seen(held), std::string("200 ") + kTypedText + R"( {"valid":false})");
  EXPECT_TRUE(held.Header("Retry-After"));
  const auto activate = Send("POST", "/api/profiles/1/activate", R"({"pin":"2468"})");
  EXPECT_EQ(Seen(activate), std::string("403 ") + kJsonText + R"( {"code":"profile.pin_protected"})");
  EXPECT_TRUE(activate.Header("Retry-After"));
}

TEST_F(ProfilesRoutesTest, DeletingAProfileTakesItsRowsFramesAndActiveMarkWithIt) {
  const std::int64_t gone = Create(R"({"name":"Gone","pin":"4321"})");
  const std::int64_t kept = Create(R"({"name":"Kept"})");
  db_.Execute("INSERT INTO servers(id, name, server_url) VALUES(5, 's', 'http://127.0.0.1:1')");
  for (const std::int64_t id : {gone, kept}) {
    db_.Execute("INSERT INTO watch_history(profile_id, content_type, content_id, server_id) VALUES(@p0, 'movie', 1, 5)", {id});
    db_.Execute("INSERT INTO profile_watchlist(profile_id, content_type, content_id, server_id) VALUES(@p0, 'movie', 1, 5)", {id});
    db_.Execute("INSERT INTO downloads(profile_id, server_id, content_type, content_id, created_at) VALUES(@p0, 5, 'movie', 1, 0)", {id});
    db_.Execute("INSERT INTO profile_channels(profile_id, server_id, stream_id) VALUES(@p0, 5, 1)", {id});
    db_.Execute("INSERT INTO profile_locked_categories VALUES(@p0, 5, 'vod', '1')", {id});
    db_.Execute("INSERT INTO profile_ratings VALUES(@p0, 'movie', 1, 5, 7, 0)", {id});
    db_.Execute("INSERT INTO track_language_choices(profile_id, kind, tag) VALUES(@p0, 'audio', 'en')", {id});
  }
  std::filesystem::create_directories(backend_.DataDir() / "frames");
  const auto frame = [&](std::int64_t id) {
    return backend_.DataDir() / "frames" / (std::to_string(id) + "-0123456789abcdef0123456789abcdef.jpg");
  };
  std::ofstream(frame(gone)) << "x";
  std::ofstream(frame(kept)) << "x";
  EXPECT_EQ(Send("POST", "/api/profiles/" + std::to_string(gone) + "/activate", R"({"pin":"4321"})").status, 200);

  const std::string target = "/api/profiles/" + std::to_string(gone);
  EXPECT_EQ(Seen(Send("DELETE", target)), std::string("403 ") + kJsonText + R"( {"code":"profile.delete_pin_required"})");
  EXPECT_EQ(Seen(Send("DELETE", target, R"({"pin":"4321"})")), std::string("200 ") + kTypedText + R"( {"ok":true})");
  for (const char* table : {"watch_history", "profile_watchlist", "downloads", "profile_channels",
                            "profile_locked_categories", "profile_ratings", "track_language_choices"}) {
    EXPECT_EQ(db_.Query(std::string("SELECT profile_id FROM ") + table).dump(), "[{\"profile_id\":" + std::to_string(kept) + "}]")
        << table;
  }
  EXPECT_FALSE(std::filesystem::exists(frame(gone)));
  EXPECT_TRUE(std::filesystem::exists(frame(kept)));
  EXPECT_EQ(Send("GET", "/api/profiles/active").body, "{}");
  EXPECT_EQ(Send("DELETE", target).status, 404);
}

}  // namespace
}  // namespace morvanta::testing
