#include "parental/pending_rules.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "parental/parental_store.h"

namespace morvanta::parental {
namespace {

// The items of the profile's locked categories, in one join split between the two workers by the
// locks' row ids: the one that also reads the categories takes every third lock, the other the
// rest, so that both finish at about the same time.
constexpr char kLockedItems[] =
    "SELECT cc.server_id, cc.content_type, cc.content_id FROM profile_locked_categories AS l "
    "CROSS JOIN content_categories AS cc "
    "ON cc.server_id = l.server_id AND cc.content_type = l.type AND cc.cat_id = l.cat_id "
    "WHERE l.profile_id = ? AND (l.rowid % 3 = 0) = ?";

// A connection for the rules whose read has begun: everything read on it afterwards sees the
// database as it was at this moment.
data::Connection OpenReading(const data::Database& db, std::stop_token stop) {
  auto connection = ParentalRules::OpenMapped(db, std::move(stop));
  connection.Execute("BEGIN");
  auto first = connection.Prepare("SELECT 1 FROM profile_locked_categories LIMIT 1");
  first.Step();
  return connection;
}

void AddLockedItems(data::Connection& connection, std::int64_t profile_id, bool every_third,
                    ParentalRules::ContentKeys& into) {
  auto statement = connection.Prepare(kLockedItems);
  statement.Bind(1, profile_id);
  statement.Bind(2, std::int64_t{every_third});
  while (statement.Step()) {
    const auto key =
        ParentalRules::ContentKeyOf(statement.ColumnText(1), statement.ColumnInt64(2), statement.ColumnInt64(0));
    if (key) into.insert(*key);
  }
}

}  // namespace

struct PendingRules::State {
  const data::Database* db = nullptr;
  // Stops the workers: asked by the destructor, and by the caller's token through `forward`.
  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> forward;

  std::int64_t profile_id = 0;
  bool child = false, locked_any = false;
  std::int32_t limit = 18;
  // The two connections, their reads begun; `first` is the one the profile was read on.
  std::optional<data::Connection> first, second;

  // What each worker reads.
  struct Categories {
    ParentalRules::CategoryKeys locked, rated_out;
    ParentalRules::ContentKeys rated_content, linked;
    std::exception_ptr failure;
  } categories;
  struct Items {
    ParentalRules::ContentKeys linked;
    std::exception_ptr failure;
  } items;

  bool started = false;
  std::shared_ptr<const ParentalRules> rules;
  std::exception_ptr failure;
  // Last, so that they are joined before anything they use goes.
  std::jthread categories_worker, items_worker;

  bool Restricted() const { return child || locked_any; }
  void ReadCategories();
  void ReadItems();
  std::shared_ptr<const ParentalRules> Assemble();
};

// The locks, the rated-out categories and items, and the items of the rated-out categories that
// are not locked; and a third of the items of the locked categories.
void PendingRules::State::ReadCategories() {
  try {
    data::Connection& connection = *first;
    {
      auto statement =
          connection.Prepare("SELECT server_id, type, cat_id FROM profile_locked_categories WHERE profile_id=?");
      statement.Bind(1, profile_id);
      while (statement.Step()) {
        categories.locked.insert(ParentalRules::CategoryKey(statement.ColumnInt64(0), statement.ColumnText(1),
                                                            statement.ColumnText(2)));
      }
    }
    if (child) {
      auto statement = connection.Prepare("SELECT server_id, type, cat_id, name FROM categories");
      while (statement.Step()) {
        if (statement.IsNull(3)) continue;
        const Age age = ContentRating::FromText(statement.ColumnText(3));
        if (age && limit < *age) {
          categories.rated_out.insert(ParentalRules::CategoryKey(statement.ColumnInt64(0), statement.ColumnText(1),
                                                                 statement.ColumnText(2)));
        }
      }
      auto rated =
          connection.Prepare("SELECT content_type, content_id, server_id FROM content_age_ratings WHERE min_age > ?");
      rated.Bind(1, std::int64_t{limit});
      while (rated.Step()) {
        const auto key = ParentalRules::ContentKeyOf(rated.ColumnText(0), rated.ColumnInt64(1), rated.ColumnInt64(2));
        if (key) categories.rated_content.insert(*key);
      }
      categories.rated_content.Seal();
    }
    AddLockedItems(connection, profile_id, true, categories.linked);
    std::vector<std::string_view> keys;
    for (const std::string& key : categories.rated_out) {
      if (!categories.locked.contains(key)) keys.push_back(key);
    }
    ParentalRules::AddLinkedContent(connection, keys, categories.linked);
  } catch (...) {
    categories.failure = std::current_exception();
  }
  first.reset();
}

// The rest of the items of the locked categories.
void PendingRules::State::ReadItems() {
  try {
    AddLockedItems(*second, profile_id, false, items.linked);
  } catch (...) {
    items.failure = std::current_exception();
  }
  second.reset();
}

std::shared_ptr<const ParentalRules> PendingRules::State::Assemble() {
  if (categories.failure) std::rethrow_exception(categories.failure);
  if (items.failure) std::rethrow_exception(items.failure);
  auto assembled = std::make_shared<ParentalRules>(child, limit);
  assembled->locked_categories_ = std::move(categories.locked);
  assembled->rated_out_categories_ = std::move(categories.rated_out);
  assembled->rated_out_content_ = std::move(categories.rated_content);
  assembled->linked_content_ = std::move(categories.linked);
  assembled->linked_content_.Add(items.linked);
  assembled->linked_content_.Seal();
  return assembled;
}

PendingRules::PendingRules(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingRules::PendingRules(PendingRules&&) noexcept = default;
PendingRules& PendingRules::operator=(PendingRules&&) noexcept = default;

PendingRules::~PendingRules() {
  if (state_) state_->stop.request_stop();
}

PendingRules PendingRules::Read(const data::Database& db, std::stop_token stop) {
  auto state = std::make_unique<State>();
  state->db = &db;
  State& s = *state;
  s.forward.emplace(std::move(stop), [&s] { s.stop.request_stop(); });
  auto connection = OpenReading(db, s.stop.get_token());
  const auto profile = ParentalStore::ActiveProfile(connection);
  if (profile) {
    const auto id = profile->find("id");
    s.profile_id = ParentalRules::Integer(id == profile->end() ? nullptr : &*id).value_or(0);
    s.child = ParentalStore::IsChild(profile);
    if (s.child) s.limit = ParentalRules::AgeLimitOf(*profile);
    auto locks = connection.Prepare("SELECT 1 FROM profile_locked_categories WHERE profile_id=? LIMIT 1");
    locks.Bind(1, s.profile_id);
    s.locked_any = locks.Step();
  }
  if (s.Restricted()) s.first.emplace(std::move(connection));
  return PendingRules(std::move(state));
}

bool PendingRules::IsChild() const { return state_->child; }
bool PendingRules::Restricted() const { return state_->Restricted(); }

void PendingRules::Start() {
  State& s = *state_;
  if (s.started || !s.Restricted()) return;
  s.started = true;
  try {
    s.second.emplace(OpenReading(*s.db, s.stop.get_token()));
  } catch (...) {
    s.items.failure = std::current_exception();
  }
  try {
    s.categories_worker = std::jthread([&s] { s.ReadCategories(); });
    if (s.second) s.items_worker = std::jthread([&s] { s.ReadItems(); });
  } catch (const std::system_error&) {
    // No thread to be had: Get() reads what is left on its own thread.
  }
}

std::shared_ptr<const ParentalRules> PendingRules::Get() {
  State& s = *state_;
  if (s.rules) return s.rules;
  if (s.failure) std::rethrow_exception(s.failure);
  if (!s.Restricted()) return s.rules = ParentalRules::Unrestricted();
  Start();
  if (s.categories_worker.joinable()) {
    s.categories_worker.join();
  } else if (s.first) {
    s.ReadCategories();
  }
  if (s.items_worker.joinable()) {
    s.items_worker.join();
  } else if (s.second) {
    s.ReadItems();
  }
  try {
    s.rules = s.Assemble();
  } catch (...) {
    s.failure = std::current_exception();
    throw;
  }
  return s.rules;
}

}  // namespace morvanta::parental
