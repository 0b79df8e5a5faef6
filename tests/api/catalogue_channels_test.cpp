// The channel routes over loopback against the running back end, on an account synced from the
// fake provider, plus adult categories, category links and profiles the tests add.
#include <gtest/gtest.h>

#include "catalogue_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// One back end and one database serve the whole suite, so rows written by a test stay for the
// tests after it. Preferences are written only for `profile_`, and the other tests list channels
// without a profile.
class CatalogueChannels : public SharedCatalogueBackend<CatalogueChannels> {
 protected:
  static void SetUpTestSuite() {
    // The binding refusal test waits for "[trace]" lines in the output of this process, so the
    // setting has to be there from the start.
    Start(std::map<std::string, std::string>{{"RADO_TRACE", "1"}});
    const auto& db = backend_->db();
    const auto id = backend_->server_id();
    // An adult live category with one channel of its own and one linked to it; a plain
    // channel linked to the "News" category besides its own.
    db.Execute("INSERT INTO categories(cat_id, server_id, type, name) VALUES('9', @p0, 'live', 'XXX Adults')", {id});
    // "Night FHD" and "Night HD" below differ only in their quality mark, which lets the grouping
    // test fold them into one entry.
    db.Execute("INSERT INTO channels(stream_id, server_id, category_id, name, num) VALUES(50, @p0, '9', 'Night FHD', 50)",
               {id});
    // Its own category is the plain '3'. Only the link to '9' added next makes it adult, so a list
    // that looked at the column alone would let it through.
    db.Execute("INSERT INTO channels(stream_id, server_id, category_id, name, num) VALUES(51, @p0, '3', 'Night HD', 51)",
               {id});
    db.Execute("INSERT INTO content_categories(content_type, content_id, server_id, cat_id) VALUES('live', 51, @p0, '9')",
               {id});
    // Gives category 2 a channel by link, so a query for that category has to return 3 as well as
    // 4.
    db.Execute("INSERT INTO content_categories(content_type, content_id, server_id, cat_id) VALUES('live', 3, @p0, '2')",
               {id});
    // RETURNING hands back the new row's id in the same statement, so the tests need not assume a
    // profile number.
    profile_ = (*db.QuerySingle("INSERT INTO profiles(name) VALUES('Viewer') RETURNING id"))["id"].get<std::int64_t>();
  }

  static std::string Profile() { return "profile_id=" + std::to_string(profile_); }
  static HttpResult Put(std::string target, std::string body, std::string type = "application/json") {
    return backend_->Send("PUT", std::move(target), std::move(body), std::move(type));
  }

  static inline std::int64_t profile_ = 0;
};

// Both adult channels must be missing by default: 50 through its own category and 51 through its
// link.
TEST_F(CatalogueChannels, ListsStoredRowsWithBaseNameAndQualityLeavingAdultOutUnlessAsked) {
  const auto reply = backend_->Get("/api/channels?" + Server());
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  const Json rows = JsonBody(reply);
  EXPECT_EQ(Column(rows, "name"), (Strings{"News 24/7", "Sports HD", "Entertainment", "Documentaries"}));
  // Json is ordered_json, which keeps the order of the reply, so the expected list fixes the order
  // of the fields as well as their names.
  EXPECT_EQ(Keys(rows[1]), (Strings{"stream_id", "server_id", "category_id", "name", "stream_icon", "num",
                                    "epg_channel_id", "added", "tv_archive", "tv_archive_duration", "thumbnail",
                                    "quality", "base_name"}));
  EXPECT_EQ(rows[1]["base_name"], "Sports");
  EXPECT_EQ(rows[1]["quality"], "HD");
  // A name without a quality mark, here "News 24/7", gives a JSON null rather than an empty text.
  EXPECT_EQ(rows[0]["quality"], nullptr);

  // Safe mode is the default and its value is read without regard to case, so "TRUE" must give the
  // very same rows.
  EXPECT_EQ(JsonBody(backend_->Get("/api/channels?safe_mode=TRUE&" + Server())), rows);
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/channels?safe_mode=false&" + Server())), "stream_id"),
            (Strings{"1", "2", "3", "4", "50", "51"}));
  EXPECT_EQ(backend_->Get("/api/channels?server_id=999").body, "[]");
}

TEST_F(CatalogueChannels, CategoriesCountOwnColumnAndLinksAndSqlShapedIdsChangeNothing) {
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/channels?category_id=2&" + Server())), "stream_id"),
            (Strings{"3", "4"}));
  // An empty category_id means no filter, not a category with an empty id.
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/channels?category_id=&" + Server())), "stream_id").size(), 4u);
  // Decoded, the last one reads "2; DROP TABLE channels". Category 2 has channels, so code that
  // read only the leading number would answer with 3 and 4. The id has to be compared as one whole
  // text, which no category has.
  for (const std::string injected : {"1'%20OR%20'1'='1", "1)%20OR%201=1--", "2%3B%20DROP%20TABLE%20channels"}) {
    const auto reply = backend_->Get("/api/channels?category_id=" + injected + "&" + Server());
    EXPECT_EQ(reply.status, 200) << injected;
    EXPECT_EQ(reply.body, "[]") << injected;
  }
  // The channel table must still be there with its four visible rows after the requests above.
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/channels?" + Server())), "stream_id").size(), 4u);
}

TEST_F(CatalogueChannels, PagesAndGroups) {
  struct Case {
    std::string query;
    Strings ids;
  };
  // Skipping three of four channels leaves only 4. A limit of 0, an empty limit and an offset of
  // -1 leave the list uncut. Grouping is switched on by "yes", "1" and "ON" but not by "2", where
  // 50 and 51 stay separate entries.
  const Case cases[] = {
      {"limit=2", {"1", "2"}},
      {"limit=2&offset=3", {"4"}},
      {"limit=0&offset=-1", {"1", "2", "3", "4"}},
      {"limit=", {"1", "2", "3", "4"}},
      {"safe_mode=false&group=yes", {"1", "2", "3", "4", "50"}},
      {"safe_mode=false&group=1&limit=1&offset=4", {"50"}},
      {"safe_mode=false&group=2", {"1", "2", "3", "4", "50", "51"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Column(JsonBody(backend_->Get("/api/channels?" + c.query + "&" + Server())), "stream_id"), c.ids)
        << c.query;
  // "Night FHD" and "Night HD" are one entry, the better quality first.
  const Json grouped = JsonBody(backend_->Get("/api/channels?safe_mode=false&group=ON&" + Server()));
  // The merged entry is the fifth, after channels 1 to 4, and carries its variants as an extra
  // last field.
  EXPECT_EQ(Keys(grouped[4]).back(), "variants");
  EXPECT_EQ(grouped[4]["variants"],
            Json::parse(R"([{"stream_id":50,"quality":"FHD","name":"Night FHD"},)"
                        R"({"stream_id":51,"quality":"HD","name":"Night HD"}])"));
}

TEST_F(CatalogueChannels, BindingRefusalsAnswerWithEmptyBodiesAndTraceTheirEvents) {
  struct Case {
    std::string method, target, content_type, body;
    int status;
  };
  const std::string put_order = "/api/channels/favourites/order";
  // Covers parameters that are missing, unparsable, repeated or too large: 3000000000 is beyond
  // the 32-bit maximum of 2147483647. The value "1" is refused for favourites_only although the
  // paging test has it accepted for group. A channel id that is no number gives 404 instead of
  // 400, because no route matches it.
  const Case cases[] = {
      {"GET", "/api/channels", "", "", 400},
      {"GET", "/api/channels?server_id=x", "", "", 400},
      {"GET", "/api/channels?limit=abc&" + Server(), "", "", 400},
      {"GET", "/api/channels?limit=5&limit=6&" + Server(), "", "", 400},
      {"GET", "/api/channels?limit=3000000000&" + Server(), "", "", 400},
      {"GET", "/api/channels?favourites_only=1&" + Server(), "", "", 400},
      {"GET", "/api/channels/preferences", "", "", 400},
      {"GET", "/api/channels/favourites?" + Server(), "", "", 400},
      {"PUT", put_order, "text/plain", "{}", 415},
      {"PUT", put_order, "application/json", "{\"profile_id\":", 400},
      {"GET", "/api/channels/abc?" + Server(), "", "", 404},
  };
  for (const auto& c : cases) {
    const auto reply = c.content_type.empty() ? backend_->Send(c.method, c.target)
                                              : backend_->Send(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    // These refusals have no body at all, unlike those of the preference routes, which carry a
    // JSON code.
    EXPECT_EQ(reply.body, "") << c.target;
  }
  // The trace comes through the process output and not with the reply, so the test waits for each
  // line. Event 4 stands for a missing parameter, 3 for one that does not parse and 2 for the
  // cut-off JSON body.
  EXPECT_TRUE(backend_->process().WaitForLine(
      "[trace] binding event 4 RequiredParameterNotProvided: Required parameter \"long server_id\""));
  EXPECT_TRUE(backend_->process().WaitForLine(
      "[trace] binding event 3 ParameterBindingFailed: Failed to bind parameter \"long server_id\" from \"x\"."));
  EXPECT_TRUE(backend_->process().WaitForLine("[trace] binding event 2 InvalidJsonRequestBody"));
  // An empty required value binds as 0: no account has it.
  EXPECT_EQ(backend_->Get("/api/channels?server_id=").body, "[]");
}

TEST_F(CatalogueChannels, OneChannelOrAnEmptyObject) {
  const Json channel = JsonBody(backend_->Get("/api/channels/2?" + Server()));
  EXPECT_EQ(channel["name"], "Sports HD");
  EXPECT_EQ(channel["base_name"], "Sports");
  // An unknown channel is an empty object here, not a 404.
  EXPECT_EQ(backend_->Get("/api/channels/77?" + Server()).body, "{}");
}

// The steps build on each other: the flags set first decide what the order call can place, and
// that order decides the lists checked after it.
TEST_F(CatalogueChannels, PreferencesCheckTheirTargetThenOrderTheProfilesView) {
  const std::string server = std::to_string(backend_->server_id());
  const std::string profile = std::to_string(profile_);
  // Left without its closing brace on purpose, so that each request can append its own fields and
  // close the object.
  const std::string target = R"({"profile_id":)" + profile + R"(,"server_id":)" + server;
  struct Case {
    std::string path, body;
    int status;
    std::string code;
  };
  // The second case lacks server_id, and the third names its target but no change. The order route
  // answers an empty stream_ids list like a missing one.
  const Case refusals[] = {
      {"/api/channels/2/preference", "", 422, "channel.preference_target_required"},
      {"/api/channels/2/preference", R"({"profile_id":1})", 422, "channel.preference_target_required"},
      {"/api/channels/2/preference", target + "}", 422, "channel.preference_empty"},
      {"/api/channels/2/preference", R"({"profile_id":9999,"server_id":)" + server + R"(,"favourite":true})", 404,
       "channel.profile_missing"},
      {"/api/channels/77/preference", target + R"(,"favourite":true})", 404, "channel.not_listed"},
      // The profile is checked before the channel.
      {"/api/channels/77/preference", R"({"profile_id":9999,"server_id":)" + server + R"(,"hidden":true})", 404,
       "channel.profile_missing"},
      {"/api/channels/favourites/order", "", 422, "profile_id, server_id and stream_ids are required"},
      {"/api/channels/favourites/order", target + R"(,"stream_ids":[]})", 422,
       "profile_id, server_id and stream_ids are required"},
      {"/api/channels/favourites/order", R"({"profile_id":9999,"server_id":1,"stream_ids":[1]})", 404,
       "channel.profile_missing"},
  };
  for (const auto& c : refusals) {
    // An empty body is sent without body and type arguments. The 422 with a code is still
    // expected, not the empty reply of a binding refusal.
    const auto reply = c.body.empty() ? backend_->Send("PUT", c.path) : Put(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, R"({"code":")" + c.code + R"("})") << c.body;
  }

  // A favourite sent as true is never hidden.
  auto reply = Put("/api/channels/4/preference", target + R"(,"favourite":true,"hidden":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"profile_id":)" + profile + R"(,"server_id":)" + server +
                            R"(,"stream_id":4,"is_favourite":1,"is_hidden":0,"sort_order":0})");
  EXPECT_EQ(Put("/api/channels/3/preference", target + R"(,"favourite":true})").status, 200);
  EXPECT_EQ(Put("/api/channels/2/preference", target + R"(,"hidden":true})").status, 200);
  // Only 3 and 4 are favourites by now. Channel 2 is merely hidden and 77 does not exist, so two
  // of the four ids are placed.
  reply = Put("/api/channels/favourites/order", target + R"(,"stream_ids":[3,4,2,77]})");
  EXPECT_EQ(reply.body, R"({"ok":true,"placed":2})");

  // Favourites first by their order, the hidden channel left out unless asked for.
  const Json list = JsonBody(backend_->Get("/api/channels?" + Profile() + "&" + Server()));
  // Channel 1 has no preference and follows the favourites with is_favourite 0; channel 2 is
  // hidden and left out.
  EXPECT_EQ(Column(list, "stream_id"), (Strings{"3", "4", "1"}));
  EXPECT_EQ(Keys(list[0]).back(), "sort_order");
  EXPECT_EQ(Column(list, "is_favourite"), (Strings{"1", "1", "0"}));
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/channels?include_hidden=true&" + Profile() + "&" + Server())),
                   "stream_id"),
            (Strings{"3", "4", "1", "2"}));
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/channels/favourites?" + Profile() + "&" + Server())), "stream_id"),
            (Strings{"3", "4"}));
  // "sort_order" alone keeps both flags; hiding a favourite takes it out of the favourites.
  EXPECT_EQ(JsonBody(Put("/api/channels/4/preference", target + R"(,"hidden":true})"))["is_favourite"], 1);
  // The request above sent only "hidden", so channel 4 keeps is_favourite 1 and yet leaves this
  // list. Sending "favourite" as true along with it, as before, would have cleared the hidden flag
  // instead.
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/channels/favourites?" + Profile() + "&" + Server())), "stream_id"),
            (Strings{"3"}));

  const Json preferences = JsonBody(backend_->Get("/api/channels/preferences?" + Profile() + "&" + Server()));
  // The last four fields come from the channel and not from the preference.
  EXPECT_EQ(Keys(preferences[0]), (Strings{"profile_id", "server_id", "stream_id", "is_favourite", "is_hidden",
                                           "sort_order", "updated_at", "name", "stream_icon", "num", "category_id"}));
  // Hidden channels are listed here too, and 4 stays ahead of 2 because it still counts as a
  // favourite.
  EXPECT_EQ(Column(preferences, "stream_id"), (Strings{"3", "4", "2"}));
}

}  // namespace
}  // namespace morvanta::testing
