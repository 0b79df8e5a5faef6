#include "test_paths.h"

#include <cstdlib>

namespace morvanta::testing {

// MORVANTA_TEST_FIXTURES in the environment points the tests at another fixtures folder (to see
// how they fail without one, for example).
const char* FixturesDirPath() {
  const char* chosen = std::getenv("MORVANTA_TEST_FIXTURES");
  return chosen && *chosen ? chosen : MORVANTA_FIXTURES_DIR_VALUE;
}
// MORVANTA_BENCH_BINARY points benchmarks (and tests) at another build of the back end, to take
// figures before a change.
const char* BackendBinaryPath() {
  const char* chosen = std::getenv("MORVANTA_BENCH_BINARY");
  return chosen && *chosen ? chosen : MORVANTA_BINARY_VALUE;
}

}  // namespace morvanta::testing
