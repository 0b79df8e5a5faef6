/*
 * Checks the three kinds of reply the back end builds: free document nodes, coded errors and typed
 * records. Each reply carries a status, a content type and a finished body, and the tests compare
 * the body as exact text, because member order and escaping are part of the contract. Nodes and
 * coded errors use plain "application/json", while typed replies add the charset.
 */
#include "contract/json_results.h"

#include <gtest/gtest.h>

#include "contract/profile_records.h"
#include "contract/source_records.h"

namespace morvanta::contract {
namespace {

TEST(JsonResultsTest, NodeWritesTheDocumentCompactly) {
  Json rows = Json::array({Json{{"name", "Kanal & Co"}, {"rating", 7.0}, {"id", 3}}, nullptr});
  const auto reply = JsonResults::Node(rows);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  // The rating 7.0 loses its fraction, and the ampersand is escaped as in typed replies.
  EXPECT_EQ(reply.body, R"([{"name":"Kanal \u0026 Co","rating":7,"id":3},null])");
  const auto none = JsonResults::Node(std::nullopt);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null");
  EXPECT_EQ(none.content_type, "application/json");
}

// True only if both ways of writing a node compile for the type. Putting the calls in a requires
// expression turns a missing overload into false instead of a build error, so the test can assert
// that a type is rejected.
template <class Node>
concept Writable = requires(const Node& node, JsonWriter& writer) {
  JsonResults::Node(node);
  writer.Node(node);
};

TEST(JsonResultsTest, NodesKeepInsertionOrderAndSortingNodesCannotBeWritten) {
  Json node = Json::object();
  node["b"] = 1;
  node["a"] = 2;
  node["nested"] = Json{{"z", true}, {"y", false}};
  EXPECT_EQ(JsonResults::Node(node).body, R"({"b":1,"a":2,"nested":{"z":true,"y":false}})");
  // A node type that sorts its members is refused at compile time rather than written reordered.
  static_assert(Writable<Json>);
  // Plain nlohmann::json sorts members by name and would write "a" before "b" here.
  static_assert(!Writable<nlohmann::json>);
}

TEST(JsonResultsTest, CodedWritesTheErrorShape) {
  auto reply = JsonResults::Coded(404, "profile.not_found");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, R"({"code":"profile.not_found"})");
  reply = JsonResults::Coded(422, "recording.schedule.too_far_ahead", Json{{"max_days", 30}});
  EXPECT_EQ(reply.body, R"({"code":"recording.schedule.too_far_ahead","args":{"max_days":30}})");
  // An empty args object is still written; only when no args are passed is the member left out. A
  // missing code is different again: it stays in the body as null.
  EXPECT_EQ(JsonResults::Coded(409, "x", Json::object()).body, R"({"code":"x","args":{}})");
  EXPECT_EQ(JsonResults::Coded(599, std::nullopt).body, R"({"code":null})");
  EXPECT_EQ(JsonResults::Coded(599, std::nullopt).status, 599);
}

TEST(JsonResultsTest, TypedRepliesUseTheDefaultEscaping) {
  const auto reply = AppJsonContext::Reply(PinVerification{true});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"valid":true})");
  EXPECT_EQ(AppJsonContext::Write(SyncTriggerResponse{true, "caf\xC3\xA9"}), R"({"ok":true,"message":"caf\u00E9"})");
  // The same record through both writers: the typed one escapes the accented letter, while
  // HttpJson leaves its UTF-8 bytes as they are.
  EXPECT_EQ(HttpJson::Write(SyncTriggerResponse{true, "caf\xC3\xA9"}), "{\"ok\":true,\"message\":\"caf\xC3\xA9\"}");
}

}  // namespace
}  // namespace morvanta::contract
