/*
 * Copies a provider account's categories and lists into the database, one content type after
 * another, while a progress record tells how far it is. SyncServer claims the account in running_,
 * and Run then fetches, stores and marks each list on a single connection before it settles the
 * search index. A provider failure travels as SyncFailedException from FetchList to the catch in
 * Run, which turns it into the final record. RunDeltaSync feeds due accounts to SyncServer, while
 * SyncStreams takes the same claim but stores one item list only.
 */
#include "providers/sync_engine.h"

#include <cxxabi.h>
#include <malloc.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "data/config_store.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "providers/provider_readers.h"
#include "providers/search_index.h"

namespace morvanta::providers {

// Run derives its progress step numbers from the position in this table, and SyncStreams finds its
// row by the first field, so the content types must stay distinct.
const SyncEngine::ContentPass SyncEngine::kPasses[3] = {
    {"live", "sync.subject.live_categories", "sync.subject.live_list", "sync.asked.live_categories", "sync.asked.live_list",
     "get_live_categories", "get_live_streams"},
    {"vod", "sync.subject.vod_categories", "sync.subject.vod_list", "sync.asked.vod_categories", "sync.asked.vod_list",
     "get_vod_categories", "get_vod_streams"},
    {"series", "sync.subject.series_categories", "sync.subject.series_list", "sync.asked.series_categories",
     "sync.asked.series_list", "get_series_categories", "get_series"},
};

namespace {

std::string Id(std::int64_t id) { return std::to_string(id); }

// __cxa_demangle returns a buffer from malloc, hence the free deleter; when it fails, the name is
// returned as type_info gives it.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The kind and message of a failure, for the "failed: " lines.
std::string Describe(std::exception_ptr failure) {
  // Rethrowing lets the catch clauses sort the failure by type. The specific ones must stand
  // before std::exception, which would otherwise take SyncFailedException and drop its subject.
  try {
    std::rethrow_exception(failure);
  } catch (const SyncFailedException& e) {
    return std::string("SyncFailedException: ") + e.what() + " (" + e.subject() + ")";
  } catch (const host::OperationCancelled& e) {
    return std::string("OperationCancelled: ") + e.what();
  } catch (const data::DatabaseError& e) {
    return "DatabaseError (" + std::to_string(e.code()) + "): " + e.what();
  } catch (const host::HttpError& e) {
    return std::string("HttpError: ") + e.what();
  } catch (const std::exception& e) {
    return TypeName(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string MessageOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Removes the id from the running set when the sync ends, however it ends.
template <typename Leave>
class LeaveOnExit {
 public:
  // Create it only after TryEnter has succeeded: the destructor gives up the claim without asking
  // who holds it.
  explicit LeaveOnExit(Leave leave) : leave_(std::move(leave)) {}
  ~LeaveOnExit() { leave_(); }
  LeaveOnExit(const LeaveOnExit&) = delete;
  LeaveOnExit& operator=(const LeaveOnExit&) = delete;

 private:
  Leave leave_;
};

}  // namespace

// Database, clock and secrets are kept as references and must outlive the engine.
SyncEngine::SyncEngine(const data::Database& database, host::HttpClient provider_api, host::IClock& clock,
                       security::ISubscriptionSecrets* secrets)
    : database_(database),
      fetch_(std::move(provider_api)),
      clock_(clock),
      secrets_(secrets != nullptr ? *secrets : security::PlainSecrets::Instance()),
      store_(database, clock) {}

// The insertion is both test and claim under one lock, so of two threads entering with the same id
// exactly one gets true.
bool SyncEngine::TryEnter(std::int64_t server_id) {
  std::lock_guard lock(running_mutex_);
  return running_.insert(server_id).second;
}

void SyncEngine::Leave(std::int64_t server_id) {
  std::lock_guard lock(running_mutex_);
  running_.erase(server_id);
}

// The default also serves kGarbage, which FetchList sets for an answer that arrived but is not a
// list.
std::string_view SyncEngine::Unavailable(SyncFetchFailure cause) {
  switch (cause) {
    case SyncFetchFailure::kTimedOut: return "sync.message.timed_out";
    case SyncFetchFailure::kUnreachable: return "sync.message.unreachable";
    case SyncFetchFailure::kRefused: return "sync.message.refused";
    default: return "sync.message.unexpected";
  }
}

// Only SyncFailedException brings a message key and subject of its own; its what() is already the
// key. Database errors and other failures share the last key.
SyncOutcome SyncEngine::Reason(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SyncFailedException& e) {
    return {e.what(), e.subject()};
  } catch (const host::OperationCancelled&) {
    return {"sync.message.interrupted", std::nullopt};
  } catch (...) {
    return {"sync.message.could_not_download", std::nullopt};
  }
}

void SyncEngine::SyncServer(const Json& server, std::stop_token stop) {
  const std::int64_t id = ProviderReaders::AsLong(server, "id").value_or(0);
  // The claim comes before the guard is built, so a skipped run returns without releasing the
  // claim of the run that is still working.
  if (!TryEnter(id)) {
    host::LogLine("[sync] Server " + Id(id) + " is already syncing, second run skipped");
    return;
  }
  LeaveOnExit leave([this, id] { Leave(id); });
  Run(server, id, stop);
  // A sync frees a reply's worth of memory and more (the lists' bodies, the stored rows' digests,
  // the database's page cache); hand what the allocator keeps of it back to the system, so that
  // the next sync's peak starts from what the process really uses.
  ::malloc_trim(0);
}

void SyncEngine::Run(const Json& server, std::int64_t id, std::stop_token stop) {
  // One connection serves the whole sync: status records, checks, stores and the index. Should it
  // not open, the first step writes its record on its own and the sync fails below.
  std::optional<data::Connection> connection;
  // A failure here is swallowed so that step 0 can still be recorded; the second attempt inside
  // the main try reports it if it happens again.
  try {
    connection.emplace(store_.OpenSyncConnection(stop));
  } catch (const std::exception&) {
  }
  SetStatus(connection ? &*connection : nullptr, id, 0, "sync.message.starting", std::nullopt, stop);
  bool pass_completed = false;
  try {
    // Runs only when the first attempt failed. An exception now reaches the catch below and ends
    // in the step -1 record.
    if (!connection) connection.emplace(store_.OpenSyncConnection(stop));
    data::Connection& sync = *connection;
    SetStatus(&sync, id, 1, "sync.message.checking_server", std::nullopt, stop);
    // An index that matches the stored catalogue is kept in step by the stores; any other is
    // rebuilt at the end.
    const SearchUpkeep search = SearchIndex::IsCurrent(sync, id) || SearchIndex::IsEmpty(sync, id)
                                    ? SearchUpkeep::kKeptCurrent
                                    : SearchUpkeep::kLeftToRebuild;
    bool wrote = false;
    // Each pass takes two steps: i = 0 gives 2 and 3, i = 1 gives 4 and 5, i = 2 gives 6 and 7,
    // which leaves 8 for the finished sync.
    for (int i = 0; i < 3; ++i) {
      const ContentPass& pass = kPasses[i];
      // A body that hashes as the one stored last time is not checked or read again.
      const std::string categories_key = CatalogueStore::CategoriesKey(pass.content_type);
      const std::string items_key = CatalogueStore::StreamsKey(pass.content_type);
      SetStatus(&sync, id, 2 * i + 2, "sync.message.fetching", pass.categories_subject, stop);
      const SyncFetchResult categories = FetchList(server, pass.categories_action, pass.categories_asked, stop,
                                                   CatalogueStore::RawMark(sync, id, categories_key));
      SetStatus(&sync, id, 2 * i + 3, "sync.message.fetching", pass.list_subject, stop);
      const SyncFetchResult items =
          FetchList(server, pass.list_action, pass.list_asked, stop, CatalogueStore::RawMark(sync, id, items_key));
      // Both lists are fetched before either is stored, so a failed item fetch leaves this type's
      // categories as they were. The |= keeps an earlier true and still runs the store, which a
      // short-circuiting || would skip.
      wrote |= store_.StoreCategories(sync, id, pass.content_type, categories.list, stop, search);
      // The mark is noted after the store. Were it written first, a failing store would leave a
      // mark for a body that was not stored, and the next sync would take that body as unchanged.
      CatalogueStore::NoteRawMark(sync, id, categories_key, {categories.raw_hash, categories.list.hash(), categories.list.size()});
      wrote |= store_.StoreStreams(sync, id, pass.content_type, items.list, stop, search);
      CatalogueStore::NoteRawMark(sync, id, items_key, {items.raw_hash, items.list.hash(), items.list.size()});
      // Tells the catch that at least one content type was stored completely, so the index may
      // have fallen behind.
      pass_completed = true;
    }
    // Reached only after all three passes, so an account whose fetch or store failed keeps its old
    // time and stays due for RunDeltaSync.
    sync.Execute("UPDATE servers SET last_sync=@p0 WHERE id=@p1", {clock_.UnixSeconds(), id});
    // When no list changed and the index was built from exactly these lists, a rebuild would
    // write the same rows again: an unchanged catalogue costs no writes.
    const bool rebuild = search == SearchUpkeep::kLeftToRebuild ? wrote || !SearchIndex::IsCurrent(sync, id)
                                                                : !SearchIndex::IsCurrent(sync, id);
    if (rebuild) SearchIndex::Rebuild(sync, id, stop);
    SetStatus(&sync, id, 8, "sync.message.ready", std::nullopt, stop);
    CatalogueStore::Checkpoint(sync);
    host::LogLine("[sync] Server " + Id(id) + " finished");
  } catch (...) {
    // The pointer keeps the exception for the log line and Reason, after the connection it may
    // have come from is closed.
    const std::exception_ptr failure = std::current_exception();
    // The sync's connection carries its stop request; what follows must not be cut short by it.
    connection.reset();
    host::LogLine("[sync] Server " + Id(id) + " failed: " + Describe(failure));
    // Passes stored before the failure stay in the database, so the index is brought level with
    // them before the failure is recorded.
    if (pass_completed) RebuildIndexQuietly(id);
    const SyncOutcome outcome = Reason(failure);
    // A null connection and an empty stop token make SetStatus open its own connection, so even an
    // interrupted sync can write its outcome.
    SetStatus(nullptr, id, -1, outcome.message, outcome.subject, {});
  }
}

SyncFetchResult SyncEngine::Fetch(const Json& server, std::string_view action, std::stop_token stop,
                                  const std::optional<SyncRawMark>& before) {
  // Stays empty when the row is no object or has no password; otherwise the stored text goes
  // through secrets_.Open first.
  std::string password;
  if (server.is_object()) {
    if (auto it = server.find("password"); it != server.end()) password = secrets_.Open(ProviderReaders::Str(&*it));
  }
  return fetch_.Fetch(ProviderReaders::Str(server, "server_url"), ProviderReaders::Str(server, "username"), password, action,
                      stop, before ? &*before : nullptr);
}

SyncFetchResult SyncEngine::FetchList(const Json& server, std::string_view action, std::string_view asked, std::stop_token stop,
                                      const std::optional<SyncRawMark>& before) {
  SyncFetchResult answer = Fetch(server, action, stop, before);
  if (answer.cause == SyncFetchFailure::kNone && answer.list.is_list()) return answer;
  // A request can succeed and still bring no list, for example a JSON object. Its cause is then
  // kNone, which is replaced by kGarbage so that the record reads "sync.message.unexpected".
  const SyncFetchFailure cause = answer.cause == SyncFetchFailure::kNone ? SyncFetchFailure::kGarbage : answer.cause;
  if (answer.status) host::LogLine("[sync] " + std::string(action) + " refused with status " + std::to_string(*answer.status));
  throw SyncFailedException(std::string(Unavailable(cause)), std::string(asked));
}

void SyncEngine::SetStatus(data::Connection* connection, std::int64_t id, int step, std::string_view message,
                           std::optional<std::string_view> subject, std::stop_token stop) {
  // Progress is secondary: a record that cannot be written is logged and the sync goes on.
  try {
    Json record = Json::object();
    record["step"] = step;
    record["message"] = message;
    record["timestamp"] = clock_.UnixSeconds();
    if (subject) record["subject"] = *subject;
    // Declared outside the if because connection points into it until the record is written.
    std::optional<data::Connection> own;
    if (connection == nullptr) {
      own.emplace(database_.Open(stop));
      CatalogueStore::PrepareSyncConnection(*own);
      connection = &*own;
    }
    data::ConfigStore::Set(*connection, data::ConfigStore::SyncProgressKey(id), record.dump());
    host::LogLine("[sync] Server " + Id(id) + ": step " + std::to_string(step));
  } catch (const std::exception& e) {
    host::LogLine("[sync] Could not record status for server " + Id(id) + ": " + e.what());
  }
}

// Runs inside Run's failure handling, so its own errors are only logged and the step -1 record
// still follows. It opens its connection without a stop token, so a stopped sync can finish the
// rebuild.
void SyncEngine::RebuildIndexQuietly(std::int64_t id) {
  try {
    data::Connection connection = database_.Open();
    CatalogueStore::PrepareSyncConnection(connection);
    if (!SearchIndex::IsCurrent(connection, id)) SearchIndex::Rebuild(connection, id);
  } catch (const std::exception& e) {
    host::LogLine("[sync] Could not rebuild the index for server " + Id(id) + ": " + e.what());
  }
}

void SyncEngine::RunDeltaSync(int minimum_age_seconds, std::stop_token stop) {
  const Json rows = database_.Query("SELECT * FROM servers WHERE is_active=1 AND server_type='xtream'", {}, stop);
  // Read once, so every account is measured against the start of the run, however long earlier
  // ones take.
  const std::int64_t now = clock_.UnixSeconds();
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    // A stopped delta sync starts no further account.
    host::ThrowIfStopped(stop);
    const std::int64_t id = ProviderReaders::AsLong(row, "id").value_or(0);
    const std::int64_t last = ProviderReaders::AsLong(row, "last_sync").value_or(0);
    // With a minimum of 3600 and now at 10000, a last sync at 7000 is skipped and one at 6400 is
    // due. A missing time counts as 0.
    if (minimum_age_seconds >= 1 && now - last < minimum_age_seconds) {
      host::LogLine("[sync] Server " + Id(id) + " synced recently, skipping");
      continue;
    }
    // The stop check stands outside this try: a stop ends the loop, while an exception from one
    // account costs only that account.
    try {
      SyncServer(row, stop);
    } catch (...) {
      host::LogLine("[sync] Server " + ProviderReaders::Str(row, "name") + " failed: " + MessageOf(std::current_exception()));
    }
  }
}

void SyncEngine::SyncStreams(std::string_view content_type, const Json& server, std::int64_t server_id, std::stop_token stop) {
  const ContentPass* pass = nullptr;
  for (const ContentPass& candidate : kPasses) {
    if (candidate.content_type == content_type) pass = &candidate;
  }
  // Checked before the claim, so an unknown type throws even while the account is syncing.
  if (pass == nullptr) throw std::invalid_argument("Unknown content type: " + std::string(content_type));
  if (!TryEnter(server_id)) {
    host::LogLine("[sync] Server " + Id(server_id) + " is already syncing, " + std::string(content_type) + " left to it");
    return;
  }
  LeaveOnExit leave([this, server_id] { Leave(server_id); });
  // Calls Fetch rather than FetchList, so an unusable answer comes back as a value and is dropped
  // instead of thrown. No earlier mark is passed for comparison.
  const SyncFetchResult answer = Fetch(server, pass->list_action, stop);
  if (answer.cause == SyncFetchFailure::kNone && answer.list.is_list()) {
    store_.StoreStreams(server_id, content_type, answer.list, stop);
  }
}

}  // namespace morvanta::providers
