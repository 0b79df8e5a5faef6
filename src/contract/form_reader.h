#pragma once
// Form bodies: "multipart/form-data" (fields and uploaded files) and
// "application/x-www-form-urlencoded" (fields only).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/media_type.h"

namespace morvanta::contract {

// One uploaded file of a form: a part whose Content-Disposition names a file.
struct UploadedFile {
  std::string name;          // the form field name
  std::string file_name;     // as the client sent it; never used as a path by the reader
  std::string content_type;  // the part's Content-Type, empty when none
  std::string content;       // the file's bytes
};

struct FormData {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<UploadedFile> files;
};

struct FormReadResult {
  enum class Failure {
    kNone,
    kTruncated,  // the body ended before the closing boundary
    kMalformed,  // not a form of its media type
  };
  Failure failure = Failure::kNone;
  std::string error;  // why, when it failed
  FormData form;
};

class FormReader {
 public:
  // Reads `body` as a form of `media` (which must be a form media type).
  static FormReadResult Read(const MediaType& media, std::string_view body);
};

}  // namespace morvanta::contract
