/*
 * Builds the binder's refusal events and delivers them. Each public method fills in a fixed id,
 * name and message text and passes the event to Report, which hands it to the sink or, without
 * one, to the trace log. Nothing here ends the request: the calling reader sets the status or the
 * failed flag itself.
 */
#include "contract/binding_log.h"

#include "host/log.h"
#include "host/trace.h"

namespace morvanta::contract {
namespace {

// Puts type and name inside one pair of quotes: long and server_id give "long server_id".
std::string Quoted(std::string_view type, std::string_view name) {
  std::string out = "\"";
  out.append(type);
  out.push_back(' ');
  out.append(name);
  out.push_back('"');
  return out;
}

}  // namespace

LogOrThrowExceptionHelper::LogOrThrowExceptionHelper(BindingEventSink sink) : sink_(std::move(sink)) {}

void LogOrThrowExceptionHelper::Report(BindingEvent event) const {
  // A sink replaces the trace output and receives the event as built, control characters included.
  // The event's name points at a string literal, so a copy of the event may outlive this call.
  if (sink_) {
    sink_(event);
    return;
  }
  // Tested first so that no line is assembled while tracing is off.
  if (!host::Trace::On()) return;
  std::string line = "binding event " + std::to_string(event.id) + " " + std::string(event.name) + ": " + event.message;
  if (!event.error.empty()) line += " (" + event.error + ")";
  // Values come from the request: keep the diagnostic on one line.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  // The unsigned cast in the loop keeps UTF-8 text intact: where char is signed, bytes from 0x80
  // up would be negative and so blanked as below 0x20.
  host::TraceLine(line);
}

void LogOrThrowExceptionHelper::RequestBodyIOException(std::string error) const {
  Report({1, "RequestBodyIOException", "Reading the request body failed with an IOException.", std::move(error)});
}

void LogOrThrowExceptionHelper::InvalidJsonRequestBody(std::string_view type, std::string_view name,
                                                       std::string error) const {
  Report({2, "InvalidJsonRequestBody",
          "Failed to read parameter " + Quoted(type, name) + " from the request body as JSON.", std::move(error)});
}

void LogOrThrowExceptionHelper::ParameterBindingFailed(std::string_view type, std::string_view name,
                                                       std::string_view source_value) const {
  // A required long given as server_id=abc reads: Failed to bind parameter "long server_id" from
  // "abc".
  Report({3, "ParameterBindingFailed",
          "Failed to bind parameter " + Quoted(type, name) + " from \"" + std::string(source_value) + "\".", {}});
}

void LogOrThrowExceptionHelper::RequiredParameterNotProvided(std::string_view type, std::string_view name,
                                                             std::string_view source) const {
  Report({4, "RequiredParameterNotProvided",
          "Required parameter " + Quoted(type, name) + " was not provided from " + std::string(source) + ".", {}});
}

void LogOrThrowExceptionHelper::ImplicitBodyNotProvided(std::string_view name) const {
  // BodyValue reports this only for an inferred body; one declared as the body gets event 4 with
  // the source "body".
  Report({5, "ImplicitBodyNotProvided",
          "Implicit body inferred for parameter \"" + std::string(name) +
              "\" but no body was provided. Did you mean to use a Service instead?",
          {}});
}

void LogOrThrowExceptionHelper::UnexpectedContentType(std::string_view content_type) const {
  Report({6, "UnexpectedContentType",
          "Expected a supported JSON media type but got \"" + std::string(content_type) + "\".", {}});
}

void LogOrThrowExceptionHelper::UnexpectedNonFormContentType(std::string_view content_type) const {
  Report({7, "UnexpectedNonFormContentType",
          "Expected a supported form media type but got \"" + std::string(content_type) + "\".", {}});
}

void LogOrThrowExceptionHelper::InvalidFormRequestBody(std::string_view type, std::string_view name,
                                                       std::string error) const {
  Report({8, "InvalidFormRequestBody",
          "Failed to read parameter " + Quoted(type, name) + " from the request body as form.", std::move(error)});
}

}  // namespace morvanta::contract
