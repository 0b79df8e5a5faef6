#pragma once
// The "/api/settings" group: the user settings (with the chosen media folders), what the system
// learned on its own (provider capabilities, language choices, the live-HLS and edge memories),
// a viewer's language choice, and the two media folders in use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "contract/catalogue_records.h"
#include "contract/json_object.h"
#include "data/database.h"
#include "host/http_message.h"
#include "library/download_paths.h"
#include "library/recording_paths.h"
#include "live/edge_memory.h"
#include "live/live_hls_memory.h"
#include "live/track_language_memory.h"

namespace morvanta::api::profiles {

class SettingsEndpoints {
 public:
  static host::Reply GetSettings(const data::Database& db, std::stop_token stop);
  // Checks the folder settings (usable folders only), then validates and stores every member
  // (nothing stored on a refusal), then switches the folders in use; answers the stored settings.
  static host::Reply PutSettings(const data::Database& db, morvanta::library::DownloadPaths& downloads,
                                 morvanta::library::RecordingPaths& recordings, std::optional<contract::JsonObject> body,
                                 std::stop_token stop);
  static host::Reply GetLearned(const data::Database& db, std::stop_token stop);
  // One of: a profile's language choices; a server's capabilities and both memories; everything.
  static host::Reply ForgetLearned(const data::Database& db, live::LiveHlsMemory& live, live::IEdgeMemory& edges,
                                   std::optional<std::int64_t> server_id, std::optional<std::int64_t> profile_id,
                                   std::stop_token stop);
  static host::Reply NoteLanguageChoice(live::ITrackLanguageMemory& languages, contract::LanguageChoiceBody body,
                                        std::stop_token stop);
  static host::Reply WhereThingsAreKept(morvanta::library::DownloadPaths& downloads, morvanta::library::RecordingPaths& recordings);

  // Creates `path` with its missing parents; input/output and access failures are ignored.
  static void Make(const std::filesystem::path& path);
};

}  // namespace morvanta::api::profiles
