#include "test_paths.h"

#include <cstdlib>

namespace morvanta::testing {

// MORVANTA_TEST_FIXTURES in the environment points the tests at another fixtures folder (to see
// how they fail without one, for example).
const char* FixturesDirPath() {
  const char* chosen = std::getenv("MORVANTA_TEST_FIXTURES");
  return chosen && *chosen ? chosen : MORVANTA_FIXTURES_DIR_VALUE;
}
const char* BackendBinaryPath() { return MORVANTA_BINARY_VALUE; }

}  // namespace morvanta::testing
