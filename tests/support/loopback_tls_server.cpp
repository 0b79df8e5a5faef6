/*
 * Runs an openssl server as a child process for the lifetime of one object. The constructor makes
 * a key and certificate in a fresh temporary folder, picks a port, starts the server and returns
 * once a connection succeeds; the destructor stops the child and deletes the key folder. Both
 * openssl commands go through Spawn, and Wait collects their exit.
 */
#include "loopback_tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback_http_client.h"

extern char** environ;

namespace morvanta::testing {
namespace {

// Starts `arguments` with its output discarded, in `folder`; returns the child's id.
int Spawn(std::vector<std::string> arguments, const std::filesystem::path& folder) {
  // The pointers refer to the strings of `arguments`, which must stay unchanged until posix_spawnp
  // returns. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The working folder matters for the server, since -WWW resolves requested names against it.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot run " + arguments[0]);
  return pid;
}

// Blocks until the child ends and reaps it. A child ended by a signal gives -1.
int Wait(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

LoopbackTlsServer::LoopbackTlsServer(const std::filesystem::path& folder) {
  char pattern[] = "/tmp/morvanta-tls-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  keys_ = pattern;
  const std::string key = (keys_ / "key.pem").string(), certificate = (keys_ / "cert.pem").string();
  // The key and certificate must be complete before the server starts, so this child is waited
  // for.
  if (Wait(Spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key, "-out", certificate, "-days", "1", "-subj", "/CN=127.0.0.1"},
                 keys_)) != 0)
    throw std::runtime_error("openssl req failed");
  port_ = FreeLoopbackPort();
  pid_ = Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", certificate, "-key",
                key, "-WWW", "-quiet"},
               folder);
  // The server needs a moment before it listens; until then connections are refused, so it is
  // probed about every 10 ms for up to 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Accepts(port_)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("openssl s_server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LoopbackTlsServer::~LoopbackTlsServer() {
  // kill with a pid of -1 would signal every process it may reach, so the initial value must not
  // get there.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    Wait(pid_);
  }
  // With an error code argument, remove_all reports a failed removal there instead of throwing
  // from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(keys_, ignored);
}

std::string LoopbackTlsServer::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace morvanta::testing
