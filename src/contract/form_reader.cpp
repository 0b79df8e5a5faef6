/*
 * Turns a request body into form fields and uploaded files, choosing the parser by media type. The
 * multipart path moves one position forward through the body, from delimiter to part headers to
 * content, and succeeds only at a closing delimiter. The URL-encoded path splits the body into
 * pairs and has no failure result of its own. Field values and file names pass through UTF-8
 * repair, while file content is kept byte for byte.
 */
#include "contract/form_reader.h"

#include "contract/unicode_text.h"
#include "host/http_message.h"
#include "host/url.h"

namespace morvanta::contract {
namespace {

using Failure = FormReadResult::Failure;

// Starts from a new result, so parts gathered before the failure are not handed to the caller.
FormReadResult Fail(Failure failure, std::string error) {
  FormReadResult result;
  result.failure = failure;
  result.error = std::move(error);
  return result;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads the "name" and "filename" of a Content-Disposition value "form-data; name=...; ...".
bool ParseDisposition(std::string_view value, std::string& name, std::optional<std::string>& file_name) {
  // Reuse the media-type parameter grammar by giving the disposition a dummy type.
  const std::size_t semicolon = value.find(';');
  const std::string_view kind = TrimBlanks(value.substr(0, semicolon));
  if (!host::EqualsIgnoreCase(kind, "form-data")) return false;
  std::string as_media = "x/x";
  // The tail keeps its semicolon: `form-data; name=a` is parsed as `x/x; name=a`.
  if (semicolon != std::string_view::npos) as_media.append(value.substr(semicolon));
  const auto parsed = MediaType::Parse(as_media);
  if (!parsed) return false;
  const auto field = parsed->Parameter("name");
  // A part must have a name, while a missing file name only means it is an ordinary field.
  if (!field) return false;
  name = *field;
  file_name = parsed->Parameter("filename");
  if (!file_name) file_name = parsed->Parameter("filename*");
  return true;
}

FormReadResult ReadMultipart(const MediaType& media, std::string_view body) {
  const auto boundary = media.Parameter("boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70)
    return Fail(Failure::kMalformed, "missing or invalid multipart boundary");
  const std::string delimiter = "--" + *boundary;
  // The first delimiter starts the body or follows a preamble line.
  std::size_t pos;
  if (body.starts_with(delimiter)) {
    pos = delimiter.size();
  } else {
    const std::size_t found = body.find("\r\n" + delimiter);
    if (found == std::string_view::npos) return Fail(Failure::kTruncated, "unexpected end of the multipart body");
    // Skips the line end as well as the delimiter: for "hi\r\n--b" with boundary "b", found is 2
    // and pos becomes 2 + 2 + 3 = 7.
    pos = found + 2 + delimiter.size();
  }
  // Inside the body a delimiter counts only after a line end, and that line end belongs to the
  // delimiter, not to the content before it.
  const std::string next_delimiter = "\r\n" + delimiter;
  FormReadResult result;
  while (true) {
    // After a delimiter: "--" closes the body, otherwise a line end starts the next part.
    if (body.substr(pos).starts_with("--")) return result;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // Running out of input is reported as truncated, whereas other text after the delimiter is
    // malformed.
    if (pos >= body.size()) return Fail(Failure::kTruncated, "unexpected end of the multipart body");
    if (!body.substr(pos).starts_with("\r\n")) return Fail(Failure::kMalformed, "bad multipart delimiter line");
    pos += 2;
    // Part headers up to an empty line.
    std::string disposition, content_type;
    while (true) {
      const std::size_t line_end = body.find("\r\n", pos);
      if (line_end == std::string_view::npos) return Fail(Failure::kTruncated, "unexpected end of the multipart body");
      const std::string_view line = body.substr(pos, line_end - pos);
      pos = line_end + 2;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Fail(Failure::kMalformed, "bad multipart part header");
      const std::string_view header = line.substr(0, colon);
      const std::string_view value = TrimBlanks(line.substr(colon + 1));
      // A repeated header replaces the earlier value, and headers other than these two are
      // ignored. With no disposition the string stays empty and the part is refused below.
      if (host::EqualsIgnoreCase(header, "Content-Disposition")) disposition = std::string(value);
      else if (host::EqualsIgnoreCase(header, "Content-Type")) content_type = std::string(value);
    }
    const std::size_t end = body.find(next_delimiter, pos);
    if (end == std::string_view::npos) return Fail(Failure::kTruncated, "unexpected end of the multipart body");
    const std::string_view content = body.substr(pos, end - pos);
    // Leaves pos just behind the delimiter, where the top of the loop expects it.
    pos = end + next_delimiter.size();
    std::string name;
    std::optional<std::string> file_name;
    if (!ParseDisposition(disposition, name, file_name))
      return Fail(Failure::kMalformed, "multipart part without a form-data Content-Disposition");
    // The presence of a file name decides, not its text or the content type.
    if (file_name) {
      result.form.files.push_back(UploadedFile{std::move(name), UnicodeText::ToValidUtf8(*file_name), std::move(content_type),
                                               std::string(content)});
    } else {
      result.form.fields.emplace_back(std::move(name), UnicodeText::ToValidUtf8(content));
    }
  }
}

FormReadResult ReadUrlEncoded(std::string_view body) {
  FormReadResult result;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Empty pieces add no field, so "a=1&&b" gives a with "1" and b with an empty value.
    if (part.empty()) continue;
    // Only the first '=' separates, so "a=b=c" has the value "b=c". Decoding comes after both
    // splits, so an encoded '&' or '=' stays part of the text.
    const std::size_t eq = part.find('=');
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    result.form.fields.emplace_back(UnicodeText::ToValidUtf8(host::PercentDecode(part.substr(0, eq), true)),
                                    UnicodeText::ToValidUtf8(host::PercentDecode(value, true)));
  }
  return result;
}

}  // namespace

FormReadResult FormReader::Read(const MediaType& media, std::string_view body) {
  if (media.IsMultipartForm()) return ReadMultipart(media, body);
  if (media.type == "application" && media.subtype == "x-www-form-urlencoded") return ReadUrlEncoded(body);
  return Fail(Failure::kMalformed, "not a form media type");
}

}  // namespace morvanta::contract
