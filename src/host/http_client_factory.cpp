/*
 * Keeps named client set-ups in a map guarded by a mutex and builds each client from a copy, so
 * Configure affects only clients created later.
 */
#include "host/http_client_factory.h"

namespace morvanta::host {

HttpClientFactory::HttpClientFactory() : pool_(NewHttpConnectionPool()) {}

void HttpClientFactory::Configure(std::string_view name, HttpClientOptions options, Configurator configure) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(name), Entry{std::move(options), std::move(configure)});
}

HttpClient HttpClientFactory::CreateClient(std::string_view name) const {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(name); found != entries_.end()) entry = found->second;
  }
  HttpClient client(pool_, entry.options);
  // Runs with the mutex released, so a configurator may itself call the factory without deadlock.
  if (entry.configure) entry.configure(client);
  return client;
}

}  // namespace morvanta::host
