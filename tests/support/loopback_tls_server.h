#pragma once
// An HTTPS server on 127.0.0.1 whose certificate nobody trusts: the `openssl s_server -WWW`
// command run as a child process over one folder, with a self-signed certificate made at start.
// For tests that check that certificates are verified.
#include <filesystem>
#include <string>
#include <string_view>

namespace morvanta::testing {

class LoopbackTlsServer {
 public:
  // Serves the files of `folder` ("GET /name" answers ./name). Throws std::runtime_error when the
  // server does not come up.
  explicit LoopbackTlsServer(const std::filesystem::path& folder);
  ~LoopbackTlsServer();  // stops the child process
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const;

 private:
  std::filesystem::path keys_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace morvanta::testing
