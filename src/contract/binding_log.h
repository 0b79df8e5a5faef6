#pragma once
// The binder's failure reporter: every refusal of a request by the binder is one debug-level
// event with a fixed id, name and message. Events go to an injectable sink; without one they are
// printed as "[trace] " lines when tracing is on, and nowhere otherwise.
#include <functional>
#include <string>
#include <string_view>

namespace morvanta::contract {

struct BindingEvent {
  int id = 0;                 // 1 to 8
  std::string_view name;      // e.g. "RequiredParameterNotProvided"
  std::string message;        // the template with its values filled in
  std::string error;          // the underlying error of events 1, 2 and 8; empty otherwise
};

using BindingEventSink = std::function<void(const BindingEvent&)>;

// Logs only: this system never configures the reporter to raise bad-request errors instead.
class LogOrThrowExceptionHelper {
 public:
  // An empty sink prints through the trace log.
  explicit LogOrThrowExceptionHelper(BindingEventSink sink = {});

  // 1: the body could not be read.
  void RequestBodyIOException(std::string error) const;
  // 2: the body is not JSON or does not fit the parameter's type.
  void InvalidJsonRequestBody(std::string_view type, std::string_view name, std::string error) const;
  // 3: a required value that is not empty does not parse.
  void ParameterBindingFailed(std::string_view type, std::string_view name, std::string_view source_value) const;
  // 4: a required value is missing; `source` is "route or query string" or "body".
  void RequiredParameterNotProvided(std::string_view type, std::string_view name, std::string_view source) const;
  // 5: a required inferred body is missing.
  void ImplicitBodyNotProvided(std::string_view name) const;
  // 6: the body's content type is not JSON; "(none)" when the request has none.
  void UnexpectedContentType(std::string_view content_type) const;
  // 7: the body's content type is not a form type.
  void UnexpectedNonFormContentType(std::string_view content_type) const;
  // 8: the form could not be read.
  void InvalidFormRequestBody(std::string_view type, std::string_view name, std::string error) const;

 private:
  void Report(BindingEvent event) const;
  BindingEventSink sink_;
};

}  // namespace morvanta::contract
