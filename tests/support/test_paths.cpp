#include "test_paths.h"

namespace morvanta::testing {

const char* FixturesDirPath() { return MORVANTA_FIXTURES_DIR_VALUE; }
const char* BackendBinaryPath() { return MORVANTA_BINARY_VALUE; }

}  // namespace morvanta::testing
