#pragma once
// Replies that send a file from disk with byte ranges and conditional requests as RFC 9110
// gives them: "Accept-Ranges: bytes" and "Last-Modified" on every answer, one satisfiable range
// answered 206, an unsatisfiable one 416, several ranges the whole file, If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range (a date) honoured. No
// entity tag is ever sent.
#include <cstdint>
#include <filesystem>
#include <string>

#include "host/http_message.h"

namespace morvanta::host {

// What to answer for a file of `size` bytes last changed at the Unix second `modified`.
struct FileAnswer {
  int status = 200;               // 200, 206, 304, 412 or 416
  std::uint64_t offset = 0;       // first byte sent (200 and 206)
  std::uint64_t length = 0;       // bytes sent (200 and 206)
  HeaderList headers;             // Accept-Ranges, Last-Modified and, for 206 and 416, Content-Range
};

// Decides the answer from the request's method and its Range and precondition headers.
FileAnswer AnswerForFile(const Request& request, std::uint64_t size, std::int64_t modified);

// The reply that sends the regular file at `path` as `content_type`, by `AnswerForFile`;
// none when no regular file can be read there.
std::optional<Reply> FileReply(const Request& request, const std::filesystem::path& path,
                               std::string content_type);

}  // namespace morvanta::host
