#pragma once
// The back-end executable started for an end-to-end test: a fresh data folder, a free loopback
// port, its API token read from the token file, and requests sent with that token.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback_http_client.h"
#include "server_process.h"
#include "temp_folder.h"

namespace morvanta::testing {

class RunningBackend {
 public:
  // Starts the process and waits until it serves; fails the test (ADD_FAILURE) when it does not.
  // `environment` is added to the process's own (e.g. {"RADO_TRACE", "1"}).
  explicit RunningBackend(std::map<std::string, std::string> environment = {});
  // As above, after `prepare` has been given the data folder (created, still empty) to seed.
  RunningBackend(const std::function<void(const std::filesystem::path& data_dir)>& prepare,
                 std::map<std::string, std::string> environment = {});
  ~RunningBackend();
  // Ends the process with `signal` (SIGKILL: as a crash would) and starts it again on the same
  // data folder and environment, on a new port; fails the test when it does not come back.
  void Restart(int signal);
  RunningBackend(const RunningBackend&) = delete;
  RunningBackend& operator=(const RunningBackend&) = delete;

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::filesystem::path DataDir() const { return data_dir_; }
  std::filesystem::path DatabasePath() const { return data_dir_ / "rado.db"; }

  // A request with the token header; `content_type` is sent when a body is given.
  HttpResult Send(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                  std::string content_type = "application/json",
                  std::vector<std::pair<std::string, std::string>> headers = {});
  HttpResult Get(std::string target) { return Send("GET", std::move(target)); }
  HttpResult Post(std::string target, std::optional<std::string> body = std::nullopt) {
    return Send("POST", std::move(target), std::move(body));
  }

  // Every line the process printed so far.
  std::vector<std::string> Lines() { return process_->Lines(); }
  ServerProcess& process() { return *process_; }

 private:
  TempFolder folder_;
  void Launch();

  std::filesystem::path data_dir_;
  std::map<std::string, std::string> environment_;
  int port_ = 0;
  std::string token_;
  std::optional<ServerProcess> process_;
};

// A multipart/form-data body with one file part; returns the body and sets `content_type`.
std::string MultipartFile(std::string_view field, std::optional<std::string_view> file_name, std::string_view content,
                          std::string& content_type);

// The content types of JSON replies: without and with a character set.
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kTyped = "application/json; charset=utf-8";

}  // namespace morvanta::testing
