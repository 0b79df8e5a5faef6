/*
 * Answers the health check with a fixed status and version, plus the instance label stored in the
 * route's handler.
 */
#include "contract/health_route.h"

namespace morvanta::contract {

HealthResponse HealthRoute::Reply(const std::string& instance) {
  return HealthResponse{std::string("ok"), std::string("1.0.0"), instance};
}

void HealthRoute::Map(Router& router, std::string instance) {
  router.Get("/health", [instance = std::move(instance)] { return Reply(instance); });
}

}  // namespace morvanta::contract
