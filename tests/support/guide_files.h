#pragma once
// Guide files for tests and benchmarks: gzip copies, fixture bytes and generated XMLTV guides.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvanta::testing {

// `bytes` as one gzip member.
std::string GzipBytes(std::string_view bytes);

// The bytes of the file at `path`.
std::string ReadFileBytes(const std::filesystem::path& path);

// The programme element of a generated guide: channel "ch<channel>.test", the programme's number as
// its title, one hour each from 2024-03-01 00:00 +0100, a description and a category.
std::string GeneratedProgramme(int channel, int programme);

// A whole generated guide with `channels` channels of `programmes` programmes each.
std::string GeneratedGuide(int channels, int programmes);

// Writes the same guide to `path` chunk by chunk (plain or gzip) and returns its size in bytes
// before compression; memory stays small whatever the size.
int64_t WriteGeneratedGuide(const std::filesystem::path& path, int channels, int programmes, bool gzip);

}  // namespace morvanta::testing
