/*
 * Reads request bodies, form files and simple values for the parameter readers declared in the
 * header. A body or form reader that refuses a request reports an event on ctx.log, sets
 * ctx.end_status and returns false, and Invoke then replies with that status without running later
 * readers. Both ask CanCarryBody before looking at the content type, so a request without a body
 * is never refused for its type. RawValue refuses nothing: it returns none and leaves the decision
 * to its caller.
 */
#include "contract/binder.h"

#include <unicode/ucnv.h>

#include <memory>

namespace morvanta::contract::binding {
namespace {

bool IsUtf8Name(std::string_view charset) {
  return host::EqualsIgnoreCase(charset, "utf-8") || host::EqualsIgnoreCase(charset, "utf8");
}

// Converts `bytes` in `charset` to UTF-8; false when the charset is unknown.
bool ToUtf8(std::string_view charset, std::string_view bytes, std::string& out, std::string& error) {
  const std::string name(charset);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> from(ucnv_open(name.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !from) {
    error = "unknown charset \"" + name + "\"";
    return false;
  }
  status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> to(ucnv_open("UTF-8", &status), &ucnv_close);
  if (U_FAILURE(status) || !to) {
    error = "UTF-8 converter unavailable";
    return false;
  }
  // Three output bytes per input byte plus 16 spare, so 10 bytes get a 46-byte buffer. If that
  // runs out, ICU reports an overflow error and the call returns false.
  out.assign(bytes.size() * 3 + 16, '\0');
  char* target = out.data();
  const char* source = bytes.data();
  status = U_ZERO_ERROR;
  // With no pivot buffer passed in, ICU requires the whole input in one call, hence flush is true.
  // The call advances target, which gives the final length.
  ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, bytes.data() + bytes.size(),
                 nullptr, nullptr, nullptr, nullptr, true, true, &status);
  if (U_FAILURE(status)) {
    error = std::string("charset conversion failed: ") + u_errorName(status);
    return false;
  }
  out.resize(static_cast<std::size_t>(target - out.data()));
  return true;
}

}  // namespace

std::optional<std::string> ContentTypeOf(const host::Request& request) {
  auto value = request.Header("Content-Type");
  if (value && value->find_first_not_of(" \t") == std::string::npos) value.reset();
  return value;
}

bool CanCarryBody(const host::Request& request) {
  // Transfer-Encoding is looked at first. After it, a Content-Length that is present decides
  // alone: "0" or unparsable text means no body, whatever request.body holds.
  if (const auto transfer = request.Header("Transfer-Encoding"); transfer && !transfer->empty()) return true;
  if (const auto length = request.Header("Content-Length")) {
    const auto value = ValueParsers::Int64(*length);
    return value && *value > 0;
  }
  return !request.body.empty();
}

bool ReadBodyText(BindContext& ctx, std::string_view type_name, std::string_view name, bool& present,
                  std::string& text) {
  present = false;
  if (!CanCarryBody(ctx.request)) return true;
  const auto content_type = ContentTypeOf(ctx.request);
  const auto media = content_type ? MediaType::Parse(*content_type) : std::nullopt;
  if (!media || !media->IsJson()) {
    ctx.log.UnexpectedContentType(content_type ? std::string_view(*content_type) : std::string_view("(none)"));
    ctx.end_status = 415;
    return false;
  }
  const auto charset = media->Parameter("charset");
  // An absent, empty or UTF-8 charset skips conversion and the bytes are copied as they are.
  if (charset && !charset->empty() && !IsUtf8Name(*charset)) {
    std::string error;
    if (!ToUtf8(*charset, ctx.request.body, text, error)) {
      ctx.log.InvalidJsonRequestBody(type_name, name, error);
      ctx.end_status = 400;
      return false;
    }
  } else {
    text = ctx.request.body;
  }
  present = true;
  return true;
}

std::optional<std::string> RawValue(const BindContext& ctx, const std::string& name, bool from_route) {
  // A route parameter without a value gives none and does not fall back to the query. With the
  // pattern "/{seriesId:long}/episodes", /5/episodes?seriesId=9 reads 5.
  if (from_route) {
    for (const auto& [key, value] : ctx.route_values)
      if (host::EqualsIgnoreCase(key, name)) return value;
    return std::nullopt;
  }
  return ctx.query.Get(name);
}

bool ReadFormFile(BindContext& ctx, std::string_view name, std::optional<UploadedFile>& out) {
  out.reset();
  if (!CanCarryBody(ctx.request)) return true;
  const auto content_type = ContentTypeOf(ctx.request);
  const auto media = content_type ? MediaType::Parse(*content_type) : std::nullopt;
  if (!media || !media->IsForm()) {
    ctx.log.UnexpectedNonFormContentType(content_type ? std::string_view(*content_type) : std::string_view("(none)"));
    ctx.end_status = 415;
    return false;
  }
  FormReadResult result = FormReader::Read(*media, ctx.request.body);
  if (result.failure == FormReadResult::Failure::kTruncated) {
    ctx.log.RequestBodyIOException(result.error);
    ctx.end_status = 400;
    return false;
  }
  if (result.failure == FormReadResult::Failure::kMalformed) {
    ctx.log.InvalidFormRequestBody("UploadedFile?", name, result.error);
    ctx.end_status = 400;
    return false;
  }
  // A form without a matching file still succeeds, with out left empty. Only the first match is
  // moved out.
  for (auto& file : result.form.files) {
    if (host::EqualsIgnoreCase(file.name, name)) {
      out = std::move(file);
      break;
    }
  }
  return true;
}

}  // namespace morvanta::contract::binding
