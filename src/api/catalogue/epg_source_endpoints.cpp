// Guide import, guide addresses and the short-guide refresh of EpgEndpoints.
#include <utility>

#include "api/catalogue/epg_endpoints.h"
#include "contract/json_results.h"
#include "contract/unicode_text.h"
#include "data/config_store.h"
#include "host/url.h"
#include "providers/servers.h"

namespace morvanta::api::catalogue {
namespace {

using contract::Json;
using contract::JsonResults;

std::optional<std::string> AddressOf(const std::optional<contract::EpgImportBody>& body) {
  if (!body || !body->epg_url) return std::nullopt;
  std::string address(contract::UnicodeText::TrimWhiteSpace(*body->epg_url));
  if (address.empty()) return std::nullopt;
  return address;
}

// Looks for the parameter anywhere in the text and in any letter case, so "&Password=" matches as
// well. StoreAddress decides by this result whether the address is sealed.
bool HoldsPassword(std::string_view address) {
  constexpr std::string_view kNeedle = "password=";
  if (address.size() < kNeedle.size()) return false;
  // The bound keeps each slice at the full 9 characters: an address of 12 characters is tried at
  // positions 0 to 3.
  for (std::size_t i = 0; i + kNeedle.size() <= address.size(); ++i) {
    if (host::EqualsIgnoreCase(address.substr(i, kNeedle.size()), kNeedle)) return true;
  }
  return false;
}

// An address with a password is sealed before it is written; any other is written as it stands.
// The key therefore holds either form, and ResolveSource passes whatever it finds through
// secrets.Open.
void StoreAddress(security::ISubscriptionSecrets& secrets, const data::Database& db, std::int64_t server_id,
                  const std::string& address, std::stop_token stop) {
  data::ConfigStore::Set(db, EpgEndpoints::EpgUrlKey(server_id), HoldsPassword(address) ? secrets.Seal(address) : address,
                         stop);
}

// An absent, null or non-text column reads as an empty string, so callers need only one test for
// "no value".
std::string TextOf(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void StartImport(providers::EpgImporter& importer, host::IBackgroundTasks& tasks, std::string name,
                 std::string address) {
  // The task owns its copy of the address and does not depend on the request's strings. The
  // importer is held by reference and must outlive the task.
  tasks.Run(std::move(name), [&importer, address = std::move(address)](std::stop_token stop) {
    importer.Import(address, stop);
  });
}

}  // namespace

// Server 7 gives "epg_url_7". Storing, resolving and the coverage route all build the key here; a
// changed format would leave addresses already stored under the old key unread.
std::string EpgEndpoints::EpgUrlKey(std::int64_t server_id) { return "epg_url_" + std::to_string(server_id); }

// The source member is left out, not set to null, when no source is given.
host::Reply EpgEndpoints::Status(std::string_view status, std::optional<std::string_view> source) {
  Json reply = Json::object();
  reply["status"] = status;
  if (source) reply["source"] = *source;
  return JsonResults::Node(reply);
}

// Starts a one-off import of the given address without tying it to a server or storing it.
// "started" says only that the task was handed over; the outcome of the import is not part of the
// reply.
host::Reply EpgEndpoints::ImportEpg(providers::EpgImporter& importer, host::IBackgroundTasks& tasks,
                                    std::optional<contract::EpgImportBody> body) {
  const auto address = AddressOf(body);
  if (!address) return JsonResults::Coded(422, "guide.address_required");
  StartImport(importer, tasks, "epg", *address);
  return contract::AppJsonContext::Reply(contract::EpgImportResponse{"started", *address});
}

host::Reply EpgEndpoints::SetSource(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                    std::int64_t server_id, std::optional<contract::EpgImportBody> body,
                                    std::stop_token stop) {
  const auto address = AddressOf(body);
  if (!address) return JsonResults::Coded(422, "guide.address_required");
  // The server is checked before the write, so an unknown id leaves no address behind in the
  // configuration.
  if (!db.QuerySingle("SELECT id FROM servers WHERE id = @p0", {server_id}, stop))
    return JsonResults::Coded(404, "playback.server_missing");
  StoreAddress(secrets, db, server_id, *address, stop);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["server_id"] = server_id;
  return JsonResults::Node(reply);
}

// Tries three sources in order and names the one used: an address already stored, the one the
// provider announces, then one built by the usual path. The address is nullopt only when nothing
// is stored and the server row has no base address.
std::pair<std::optional<std::string>, std::string> EpgEndpoints::ResolveSource(
    security::ISubscriptionSecrets& secrets, const data::Database& db, providers::IXtreamApi& xtream,
    const Json& server, std::int64_t server_id, std::stop_token stop) {
  const auto stored = data::ConfigStore::Get(db, EpgUrlKey(server_id), stop);
  // An empty stored value counts as none and falls through to the provider.
  if (stored && !stored->empty()) return {secrets.Open(*stored), "stored"};

  std::string base = TextOf(server, "server_url");
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string username = TextOf(server, "username");
  const std::string password = providers::Servers::PasswordOf(&server, secrets);
  // Without a base there is nobody to ask and nothing to build from, so this comes before the
  // request.
  if (base.empty()) return {std::nullopt, "none"};

  std::string announced;
  const auto answer = xtream.Fetch(base, username, password, "", {}, stop);
  // The type is checked at each level of the answer. A failed request, an unexpected shape or a
  // blank address leaves `announced` empty, and the conventional address takes over.
  if (answer.payload && answer.payload->is_object()) {
    const auto info = answer.payload->find("server_info");
    if (info != answer.payload->end() && info->is_object()) {
      const auto url = info->find("epg_url");
      if (url != info->end() && url->is_string())
        announced = std::string(contract::UnicodeText::TrimWhiteSpace(url->get_ref<const std::string&>()));
    }
  }
  if (announced.empty()) {
    // Encoding keeps the credentials inside their own parameters: the user name "a&b" is sent as
    // "a%26b". This address is not stored, so the next call asks the provider again and can still
    // pick up an announced one.
    return {base + "/xmltv.php?username=" + host::PercentEncode(username) + "&password=" + host::PercentEncode(password),
            "convention"};
  }
  // Once stored, the address is returned at the top of the next call without a request, and its
  // source then reads "stored".
  StoreAddress(secrets, db, server_id, announced, stop);
  return {announced, "provider"};
}

// The cheap refusals come first: unknown server, playlist server, guide already present. Only then
// is the provider possibly asked for an address and the import started.
host::Reply EpgEndpoints::AutoImport(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                     providers::IXtreamApi& xtream, providers::EpgImporter& importer,
                                     host::IBackgroundTasks& tasks, std::int64_t server_id, std::optional<bool> force,
                                     std::stop_token stop) {
  const auto server = db.QuerySingle("SELECT * FROM servers WHERE id = @p0", {server_id}, stop);
  if (!server) return JsonResults::Coded(404, "playback.server_missing");
  if (TextOf(*server, "server_type") == "m3u") return Status("unsupported");
  // `force` skips just this count. It does not bypass a stored address, which ResolveSource still
  // prefers.
  if (!force.value_or(false)) {
    // Only programmes under the provider's own guide ids count: the short guide's do not.
    const auto imported = db.QuerySingle(
        "SELECT COUNT(*) AS n FROM epg_programmes WHERE channel_id IN (SELECT epg_channel_id FROM channels WHERE "
        "server_id = @p0 AND epg_channel_id IS NOT NULL AND epg_channel_id <> '')",
        {server_id}, stop);
    // One matching programme is enough to skip, whatever its age.
    if (imported && (*imported)["n"].get<std::int64_t>() > 0) return Status("skipped");
  }
  auto [address, source] = ResolveSource(secrets, db, xtream, *server, server_id, stop);
  if (!address || address->empty()) return Status("unavailable");
  // The task name carries the server id, for example "epg-auto-7", so automatic imports of
  // different servers have different names. The address is moved out here; `source` is a separate
  // value and stays usable for the reply.
  StartImport(importer, tasks, "epg-auto-" + std::to_string(server_id), std::move(*address));
  return Status("started", source);
}

host::Reply EpgEndpoints::RefreshFromProvider(const data::Database& db, providers::IXtreamEpg& provider,
                                              std::optional<contract::EpgRefreshBody> body, std::stop_token stop) {
  // The tests run left to right, so the body and its members are read only after they are known to
  // be present. An empty list of streams is refused like a missing one.
  if (!body || !body->server_id || !body->stream_ids || body->stream_ids->empty())
    return JsonResults::Coded(422, "guide.refresh_target_required");
  const std::int64_t server_id = *body->server_id;
  const auto server = db.QuerySingle("SELECT server_type FROM servers WHERE id = @p0", {server_id}, stop);
  if (!server) return JsonResults::Coded(404, "playback.server_missing");
  if (TextOf(*server, "server_type") == "m3u") return Status("unsupported");
  const auto result = provider.Refresh(server_id, *body->stream_ids, body->force.value_or(false), stop);
  Json reply = Json::object();
  reply["status"] = "ok";
  reply["server_id"] = server_id;
  reply["requested"] = result.requested;
  reply["refreshed"] = result.refreshed;
  reply["skipped"] = result.skipped;
  reply["stored"] = result.stored;
  reply["complete"] = result.complete;
  reply["limit"] = static_cast<std::int64_t>(providers::XtreamEpg::kMaxStreamIds);
  return JsonResults::Node(reply);
}

}  // namespace morvanta::api::catalogue
