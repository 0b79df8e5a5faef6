/*
 * Keeps one server process running on a private data folder and talks to it over HTTP. Both
 * constructors and Restart end in Launch, which picks a port, starts the process, waits for it to
 * serve and then reads the token. Send relies on the port and token that Launch stored, so both
 * are taken afresh after a restart.
 */
#include "running_backend.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace morvanta::testing {

RunningBackend::RunningBackend(std::map<std::string, std::string> environment)
    : RunningBackend({}, std::move(environment)) {}

RunningBackend::RunningBackend(const std::function<void(const std::filesystem::path&)>& prepare,
                               std::map<std::string, std::string> environment)
    : data_dir_(folder_ / "data"), environment_(std::move(environment)) {
  // Seeding comes before the launch, so the process finds the prepared files when it starts.
  if (prepare) {
    std::filesystem::create_directories(data_dir_);
    prepare(data_dir_);
  }
  Launch();
}

void RunningBackend::Launch() {
  // The free port asked for can be taken by a test running beside this one before the process
  // binds it: a start that fails is tried again on another port.
  bool serving = false;
  for (int attempt = 0; attempt < 3 && !serving; ++attempt) {
    port_ = FreeLoopbackPort();
    // Destroying the former attempt kills its process before another one opens the same data
    // folder.
    process_.reset();
    process_.emplace(ServerProcess::Options{
        .data_dir = data_dir_, .arguments = {"--port", std::to_string(port_)}, .environment = environment_});
    serving = process_->WaitUntilServing(port_);
  }
  if (!serving) {
    ADD_FAILURE() << "the back end did not come up";
    return;
  }
  std::ifstream file(data_dir_ / "api_token", std::ios::binary);
  // Line ends are stripped after reading, since the token goes into a header value.
  token_.assign(std::istreambuf_iterator<char>(file), {});
  while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
}

void RunningBackend::Restart(int signal) {
  if (process_) process_->Stop(signal);
  process_.reset();
  Launch();
}

RunningBackend::~RunningBackend() = default;

HttpResult RunningBackend::Send(std::string method, std::string target, std::optional<std::string> body,
                                std::string content_type, std::vector<std::pair<std::string, std::string>> headers) {
  HttpCall call{.method = std::move(method), .target = std::move(target), .body = std::move(body),
                .timeout = std::chrono::seconds(60)};
  call.headers.emplace_back("X-RADO-Token", token_);
  // A Post without a body therefore sends no Content-Type, despite the JSON default.
  if (call.body && !content_type.empty()) call.headers.emplace_back("Content-Type", std::move(content_type));
  for (auto& header : headers) call.headers.push_back(std::move(header));
  return SendHttp(port_, call);
}

std::string MultipartFile(std::string_view field, std::optional<std::string_view> file_name, std::string_view content,
                          std::string& content_type) {
  const std::string boundary = "----morvanta-test-boundary";
  content_type = "multipart/form-data; boundary=" + boundary;
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) + "\"";
  if (file_name) body += "; filename=\"" + std::string(*file_name) + "\"";
  else body += "; filename=\"\"";
  body += "\r\nContent-Type: audio/x-mpegurl\r\n\r\n";
  body += content;
  // The CRLF before the boundary belongs to the delimiter, so the content arrives unchanged. The
  // content must not contain the boundary itself.
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

}  // namespace morvanta::testing
