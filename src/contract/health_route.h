#pragma once
// GET /health: {"status":"ok","version":"1.0.0","instance":<label>} with
// "application/json; charset=utf-8", bound with no parameters.
#include <string>

#include "contract/router.h"
#include "contract/source_records.h"

namespace morvanta::contract {

class HealthRoute {
 public:
  // The reply record for the instance label (MORVANTA_INSTANCE as read at start-up, or "").
  static HealthResponse Reply(const std::string& instance);

  // Adds GET /health to `router`.
  static void Map(Router& router, std::string instance);
};

}  // namespace morvanta::contract
