#pragma once
// Paths that depend on where the checkout lives, kept out of every other test file's compile
// line so that build caches are shared between checkouts. MORVANTA_FIXTURES_DIR and
// MORVANTA_BINARY expand to calls of these.
namespace morvanta::testing {

// The shared fixtures folder (real provider replies, playlists and guides).
const char* FixturesDirPath();
// The back-end executable built beside the tests.
const char* BackendBinaryPath();

}  // namespace morvanta::testing
