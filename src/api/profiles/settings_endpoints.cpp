/*
 * Serves the stored settings and the learned data, keeping no state of its own. Settings go
 * through data::Preferences, and PutSettings hands folder changes on to the path services only
 * after they are stored. GetLearned reads two tables, while ForgetLearned clears those tables and
 * also the live-HLS and edge memories, which the listing does not show. WhereThingsAreKept reports
 * the folders that the path services currently use.
 */
#include "api/profiles/settings_endpoints.h"

#include <system_error>

#include "api/profiles/profiles_endpoints.h"
#include "contract/json_results.h"
#include "data/preferences.h"
#include "library/chosen_folders.h"

namespace morvanta::api::profiles {
namespace {

using contract::Json;
using contract::JsonResults;

// PutSettings tests only these members as folders; a folder setting missing from this list would
// reach the store without the writability check.
constexpr const char* kFolderKeys[] = {"downloads_dir", "recordings_dir"};

}  // namespace

host::Reply SettingsEndpoints::GetSettings(const data::Database& db, std::stop_token stop) {
  return JsonResults::Node(data::Preferences::Read(db, stop));
}

host::Reply SettingsEndpoints::PutSettings(const data::Database& db, morvanta::library::DownloadPaths& downloads,
                                           morvanta::library::RecordingPaths& recordings,
                                           std::optional<contract::JsonObject> body, std::stop_token stop) {
  if (!body || !body->node.is_object() || body->node.empty()) {
    return JsonResults::Coded(400, "settings.nothing_to_change");
  }
  const Json& changes = body->node;
  for (const char* key : kFolderKeys) {
    const auto member = changes.find(key);
    // An absent member means the folder is not being changed, so it is not tested; a null member
    // still goes through the check below.
    if (member == changes.end()) continue;
    // A folder is text or null; any other value is refused before anything is written.
    if (!member->is_string() && !member->is_null()) return JsonResults::Coded(400, "settings.value_invalid");
    if (!morvanta::library::ChosenFolders::CanBeUsed(data::Preferences::Text(&*member))) {
      return JsonResults::Coded(400, "folder.not_writable");
    }
  }
  // Write gives back an error code when it refuses. Apply must come after it, or a refused change
  // would still switch the running folders.
  if (const auto refusal = data::Preferences::Write(db, changes, stop)) return JsonResults::Coded(400, *refusal);
  morvanta::library::ChosenFolders::Apply(changes, downloads, recordings);
  return JsonResults::Node(data::Preferences::Read(db, stop));
}

// Left joins keep rows whose server or profile no longer exists; their name is then null.
host::Reply SettingsEndpoints::GetLearned(const data::Database& db, std::stop_token stop) {
  Json out = Json::object();
  out["capabilities"] = db.Query(
      "SELECT c.server_id, s.name AS server_name, c.capability, c.allowed, c.measured_at, c.detail "
      "FROM server_capabilities c LEFT JOIN servers s ON s.id = c.server_id ORDER BY c.server_id, c.capability",
      {}, stop);
  out["languages"] = db.Query(
      "SELECT p.id AS profile_id, p.name AS profile_name, c.kind, c.tag, c.language, c.chosen, c.chosen_at "
      "FROM track_language_choices c LEFT JOIN profiles p ON p.id = c.profile_id "
      "ORDER BY c.profile_id, c.kind, c.chosen DESC",
      {}, stop);
  return JsonResults::Node(out);
}

host::Reply SettingsEndpoints::ForgetLearned(const data::Database& db, live::LiveHlsMemory& live,
                                             live::IEdgeMemory& edges, std::optional<std::int64_t> server_id,
                                             std::optional<std::int64_t> profile_id, std::stop_token stop) {
  // The profile takes precedence: with profile 7 and server 3 both given, only the language
  // choices of profile 7 go, and the server data and both memories stay.
  if (profile_id) {
    const int cleared = db.Execute("DELETE FROM track_language_choices WHERE profile_id=@p0", {*profile_id}, stop);
    return ProfilesEndpoints::OkCounting("cleared", cleared);
  }
  int cleared = 0;
  if (server_id) {
    cleared = db.Execute("DELETE FROM server_capabilities WHERE server_id=@p0", {*server_id}, stop);
  } else {
    // The reply counts rows from both tables, so 4 capabilities and 5 choices give 9.
    cleared = db.Execute("DELETE FROM server_capabilities", {}, stop);
    cleared += db.Execute("DELETE FROM track_language_choices", {}, stop);
  }
  // Both memories are emptied whole even when one server was named, and they add nothing to the
  // count.
  live.Forget();
  edges.ForgetAll();
  return ProfilesEndpoints::OkCounting("cleared", cleared);
}

host::Reply SettingsEndpoints::NoteLanguageChoice(live::ITrackLanguageMemory& languages,
                                                  contract::LanguageChoiceBody body, std::stop_token stop) {
  languages.Remember(body.profile_id, body.kind.value_or(""), body.tag.value_or(""), stop);
  Json out = Json::object();
  out["ok"] = true;
  return JsonResults::Node(out);
}

host::Reply SettingsEndpoints::WhereThingsAreKept(morvanta::library::DownloadPaths& downloads,
                                                  morvanta::library::RecordingPaths& recordings) {
  // Local copies make sure that the folders created are the same ones named in the reply, even if
  // the settings change in between.
  const std::filesystem::path recordings_folder = recordings.Current();
  const std::filesystem::path downloads_folder = downloads.Current();
  Make(recordings_folder);
  Make(downloads_folder);
  Json out = Json::object();
  out["recordings"] = recordings_folder.string();
  out["downloads"] = downloads_folder.string();
  return JsonResults::Node(out);
}

void SettingsEndpoints::Make(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload reports a failure in `error` instead of throwing. It is dropped here,
  // so a returned folder may not exist.
  std::filesystem::create_directories(path, error);
}

}  // namespace morvanta::api::profiles
