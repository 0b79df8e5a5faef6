// The one file of the tests that includes RESTinio.
#include "support/fake_provider.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <restinio/all.hpp>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "host/file_part.h"
#include "host/url.h"
#include "support/loopback_http_client.h"

namespace morvanta::testing {
namespace {

// A delayed reply blocks its thread for the whole delay, so eight at once leave no thread for
// other requests.
constexpr std::size_t kServerThreads = 8;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fake provider: cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// zlib in gzip (window bits 31) or zlib (15) framing.
std::string Deflate(std::string_view input, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("fake provider: deflateInit2 failed");
  // deflateBound gives the largest size the output can reach, so one call with Z_FINISH has to
  // complete the stream, and any other result is a failure.
  std::string out(deflateBound(&stream, static_cast<uLong>(input.size())) + 32, '\0');
  // zlib takes a non-const pointer here but only reads the input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("fake provider: deflate failed");
  out.resize(stream.total_out);
  return out;
}

std::string Brotli(std::string_view input) {
  // Goes into the call as the room available and comes back as the bytes written, which the resize
  // below relies on.
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size()) + 16;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("fake provider: brotli failed");
  out.resize(size);
  return out;
}

std::string Encode(const std::string& body, const std::string& encoding) {
  if (encoding.empty()) return body;
  if (encoding == "gzip") return Deflate(body, 31);
  // In HTTP the name "deflate" means the zlib framing, not a bare deflate stream.
  if (encoding == "deflate") return Deflate(body, 15);
  if (encoding == "br") return Brotli(body);
  // Reached inside the request handler, where throwing closes the connection without a reply.
  throw std::invalid_argument("fake provider: unknown encoding " + encoding);
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  if (pattern == "*") return true;
  if (pattern.ends_with("/*")) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

std::string XtreamFixture(std::string_view name) {
  return ReadFile(FakeProvider::FixturesDir() / "xtream" / (std::string(name) + ".json"));
}

}  // namespace

// Names are compared without regard to case, and repeated headers are joined in order with a
// comma: "a" and "b" give "a,b". A missing header gives nullopt, while a present but empty one
// gives an empty string.
std::optional<std::string> FakeRequest::Header(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [key, value] : headers) {
    if (!host::EqualsIgnoreCase(key, name)) continue;
    if (joined) {
      joined->push_back(',');
      joined->append(value);
    } else {
      joined = value;
    }
  }
  return joined;
}

// Walks the items between "&" signs and returns the first whose decoded name matches. For
// "a=1&b&a=2", "a" gives "1", "b" gives an empty string and "c" gives nullopt.
std::optional<std::string> FakeRequest::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto item = rest.substr(0, amp);
    auto eq = item.find('=');
    if (host::PercentDecode(item.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? std::string() : host::PercentDecode(item.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

FakeReply FakeReply::Json(std::string body, int status) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::Text(std::string body, std::string content_type, int status) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

FakeReply FakeReply::Html(int status) {
  return Text("<!DOCTYPE html><html><head><title>Error</title></head><body><h1>Service unavailable</h1></body></html>",
              "text/html; charset=utf-8", status);
}

FakeReply FakeReply::Status(int status) {
  FakeReply reply;
  reply.status = status;
  // An empty type makes Handle leave out the Content-Type header.
  reply.content_type.clear();
  return reply;
}

FakeReply FakeReply::Redirect(std::string location, int status) {
  FakeReply reply = Status(status);
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

FakeReply FakeReply::Fixture(std::string_view relative, std::string content_type) {
  // The file is read when the reply is made, so a missing fixture throws at this call.
  return Text(ReadFile(FakeProvider::FixturesDir() / relative), std::move(content_type));
}

FakeReply FakeReply::Silent() {
  FakeReply reply = Status(200);
  // Meant to outlast the client's patience. Stopping the provider cuts the wait short, so this
  // does not hold up the end of a test.
  reply.delay = std::chrono::minutes(10);
  return reply;
}

// A file body sent piece by piece after a head with its exact length, each piece read once the
// one before has been written, all on the connection's own thread. (The server library's own
// file send reads freed memory when a client hangs up just as the body starts.)
class FileBody : public std::enable_shared_from_this<FileBody> {
 public:
  using Response = restinio::response_builder_t<restinio::user_controlled_output_t>;
  // The most that one reply keeps of its file in memory, however large the file is.
  static constexpr std::size_t kPiece = 256 * 1024;

  FileBody(host::FilePart part, Response response) : part_(std::move(part)), response_(std::move(response)) {}

  // Sends one piece and arranges for itself to be called again once that piece is written. A file
  // of 600 KiB goes out as 256, 256 and 88 KiB. Once response_ is empty the body is finished, and
  // a further call does nothing.
  void Next() {
    if (!response_) return;
    // The response shares this string instead of copying it, so it may be refilled only after the
    // flush has reported the piece as written.
    piece_->resize(kPiece);
    piece_->resize(part_.Read(*piece_));
    if (!piece_->empty()) response_->append_body(piece_);
    // A file cut short ends the reply early: the client sees fewer bytes than announced.
    if (piece_->empty() || part_.left() == 0) {
      response_->done();
      response_.reset();
      return;
    }
    // The captured pointer keeps the body alive while the write is under way, so the object must
    // be owned by a shared_ptr. On an error nothing more is scheduled, and the body goes with the
    // callback.
    response_->flush([self = shared_from_this()](const restinio::asio_ns::error_code& error) {
      if (!error) self->Next();
    });
  }
  // Lets go of the connection once the server's threads have ended (a client that stopped
  // reading would otherwise keep the body, and the body its connection).
  void Release() { response_.reset(); }

 private:
  host::FilePart part_;
  std::optional<Response> response_;
  std::shared_ptr<std::string> piece_ = std::make_shared<std::string>();
};

// State shared between the test's thread and the server's threads. The mutex guards the stop flag,
// routes, faults, recorded requests and the list of file bodies.
struct FakeProvider::Impl {
  struct Fault {
    std::string path;
    FakeReply reply;
    int left;
  };

  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  std::vector<std::pair<std::string, FakeHandler>> routes;
  std::vector<Fault> faults;
  std::vector<FakeRequest> requests;
  uint16_t port = 0;
  // Weak, so that the list does not keep finished bodies alive; the destructor uses it to find
  // those still being sent.
  std::vector<std::weak_ptr<FileBody>> file_bodies;
  restinio::running_server_handle_t<restinio::default_traits_t> server;

  // Picks the reply for a request: the first injected fault that matches, else the matching route
  // added last, else 404.
  FakeReply Choose(const FakeRequest& request) {
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      // Recorded before anything is chosen, so requests that meet a fault or no route are listed
      // as well.
      requests.push_back(request);
      for (auto fault = faults.begin(); fault != faults.end(); ++fault) {
        if (!PathMatches(fault->path, request.path)) continue;
        // Copied first, because erasing the fault destroys the reply it holds. With a count of 2,
        // the first match leaves 1 and the second removes the fault.
        FakeReply reply = fault->reply;
        if (--fault->left <= 0) faults.erase(fault);
        return reply;
      }
      for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
        if (PathMatches(route->first, request.path)) {
          handler = route->second;
          break;
        }
      }
    }
    // Called after the lock is released, so a handler may itself add routes or read the recorded
    // requests.
    return handler ? handler(request) : FakeReply::Status(404);
  }

  // Waits `delay`; false when the provider stops first.
  bool Wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // wait_for returns the value of the predicate: true as soon as the provider stops, false when
    // the full delay has passed.
    return !stopping_changed.wait_for(lock, delay, [this] { return stopping; });
  }

  // Records the request, chooses a reply, sits out its delay and then sends it in one of four
  // ways: from a file, cut in half, in chunks or whole. The order of the checks decides when a
  // reply sets several of these.
  restinio::request_handling_status_t Handle(const restinio::request_handle_t& handle) {
    FakeRequest request;
    request.method = handle->header().method().c_str();
    request.path = std::string(handle->header().path());
    request.query = std::string(handle->header().query());
    handle->header().for_each_field(
        [&](const restinio::http_header_field_t& field) { request.headers.emplace_back(field.name(), field.value()); });
    // Lets a test see whether two requests came over the same connection.
    request.connection_id = handle->connection_id();

    FakeReply reply = Choose(request);
    if (reply.delay.count() > 0 && !Wait(reply.delay)) throw std::runtime_error("fake provider stopping");
    // Throwing from the handler makes the server close the connection without an answer.
    if (reply.cut == FakeReply::Cut::Drop) throw std::runtime_error("fake provider drops the connection");

    // The reason text is the same for every code; clients go by the number.
    const restinio::http_status_line_t status_line{restinio::http_status_code_t{static_cast<std::uint16_t>(reply.status)},
                                                   "Status"};
    auto add_headers = [&](auto& response) {
      if (!reply.content_type.empty()) response.append_header(restinio::http_field::content_type, reply.content_type);
      for (const auto& [name, value] : reply.headers) response.append_header(name, value);
      if (!reply.encoding.empty()) response.append_header(restinio::http_field::content_encoding, reply.encoding);
    };

    if (reply.file) {
      // Files go out as they are on disk: Encode, the half-length cuts and the piece size do not
      // apply to them, although the encoding header is still added if set.
      auto part = host::FilePart::Open(*reply.file, 0, std::nullopt);
      if (!part) throw std::runtime_error("fake provider: cannot read " + reply.file->string());
      auto response = handle->create_response<restinio::user_controlled_output_t>(status_line);
      add_headers(response);
      response.set_content_length(part->size());
      auto body = std::make_shared<FileBody>(std::move(*part), std::move(response));
      {
        std::lock_guard lock(mutex);
        // Drops entries of finished bodies, so the list does not grow with every file served.
        std::erase_if(file_bodies, [](const std::weak_ptr<FileBody>& known) { return known.expired(); });
        file_bodies.push_back(body);
      }
      body->Next();
      return restinio::request_accepted();
    }
    // Encoded before any cut or split, so lengths and pieces below count encoded bytes.
    const std::string body = Encode(reply.body, reply.encoding);
    if (reply.cut == FakeReply::Cut::Truncate || reply.cut == FakeReply::Cut::Stall) {
      auto response = handle->create_response<restinio::user_controlled_output_t>(status_line);
      add_headers(response);
      // Announces the full length but sends half: of 100 bytes the client gets 50. Truncate then
      // closes the connection, so the client sees the early end, while Stall leaves it open and
      // the client waits for the rest.
      response.set_content_length(body.size());
      response.set_body(body.substr(0, body.size() / 2));
      if (reply.cut == FakeReply::Cut::Truncate) response.connection_close();
      return response.done();
    }
    if (reply.piece > 0) {
      auto response = handle->create_response<restinio::chunked_output_t>(status_line);
      add_headers(response);
      // A body of 10 bytes with pieces of 4 goes out as chunks of 4, 4 and 2.
      for (std::size_t at = 0; at < body.size(); at += reply.piece) {
        // The short pause separates the pieces in time, and it also lets a long body end when the
        // provider stops.
        if (at > 0 && !Wait(std::chrono::milliseconds(1))) throw std::runtime_error("fake provider stopping");
        response.append_chunk(body.substr(at, reply.piece));
        response.flush();
      }
      return response.done();
    }
    auto response = handle->create_response(status_line);
    add_headers(response);
    response.set_body(body);
    return response.done();
  }
};

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {
  // A write to a client that has hung up (a media probe that has read enough, a run that is
  // stopped) would raise SIGPIPE and end the whole test process; ignored, the write fails with
  // EPIPE and only that connection ends.
  std::signal(SIGPIPE, SIG_IGN);
  // The callbacks hold this plain pointer. That works because the destructor stops the server and
  // waits for it before impl_ is freed.
  Impl* impl = impl_.get();
  impl->server = restinio::run_async(
      restinio::own_io_context(),
      restinio::server_settings_t<restinio::default_traits_t>{}
          .address("127.0.0.1")
          .port(0)
          .acceptor_post_bind_hook([impl](asio::ip::tcp::acceptor& acceptor) {
            // Port 0 lets the system choose, so the real number is known only once the socket is
            // bound.
            impl->port = acceptor.local_endpoint().port();
          })
          // A file body may be a film of a gigabyte or more, written to a client that takes it slowly.
          .write_http_response_timelimit(std::chrono::minutes(10))
          // Small replies go out at once instead of waiting for the client's delayed ACK.
          .socket_options_setter([](restinio::socket_options_t& options) { options.set_option(asio::ip::tcp::no_delay{true}); })
          .request_handler([impl](const restinio::request_handle_t& handle) { return impl->Handle(handle); }),
      kServerThreads);
}

// The flag is set and announced before the server is stopped: a handler sleeping in Wait would
// otherwise keep its thread, and the wait below, for up to its full delay.
FakeProvider::~FakeProvider() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_changed.notify_all();
  impl_->server->stop();
  impl_->server->wait();
  // Comes after the wait, when no server thread can be using a body any more.
  for (auto& known : impl_->file_bodies)
    if (auto body = known.lock()) body->Release();
}

uint16_t FakeProvider::port() const { return impl_->port; }

std::string FakeProvider::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string FakeProvider::Url(std::string_view target) const { return BaseUrl() + std::string(target); }

void FakeProvider::Route(std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // Added at the end and searched from the end, so a test can override a route that ServeXtream
  // has set up.
  impl_->routes.emplace_back(std::move(path), std::move(handler));
}

void FakeProvider::Route(std::string path, FakeReply reply) {
  // The handler keeps the reply and returns a fresh copy for each request.
  Route(std::move(path), [reply = std::move(reply)](const FakeRequest&) { return reply; });
}

void FakeProvider::InjectFault(std::string path, FakeReply reply, int times) {
  std::lock_guard lock(impl_->mutex);
  // Faults come before all routes, and those for the same path are used up in the order they were
  // added. A count of 0 or less still answers one request.
  impl_->faults.push_back({std::move(path), std::move(reply), times});
}

// Sets up the two addresses of an account, both checking the name and password in the query. A
// wrong login gets a JSON body with auth 0 from the API but a plain 403 from the playlist.
void FakeProvider::ServeXtream(std::string username, std::string password) {
  FixturesDir();  // a missing folder fails the test here, not inside the server
  Route("/player_api.php", [username, password](const FakeRequest& request) {
    // A missing parameter is nullopt, which differs from any string, so it is refused like a wrong
    // one.
    if (request.QueryValue("username") != username || request.QueryValue("password") != password)
      return FakeReply::Json(R"({"user_info":{"auth":0}})");
    const std::string action = request.QueryValue("action").value_or("");
    if (action.empty() || action == "get_account_info" || action == "get_profile" || action == "get_server_info")
      return FakeReply::Json(XtreamFixture("auth"));
    struct Special {
      std::string_view action, key, value, fixture;
    };
    static constexpr Special kSpecials[] = {
        {"get_vod_info", "vod_id", "1000", "get_vod_info.vod_id_1000"},
        {"get_series_info", "series_id", "1000", "get_series_info.series_id_1000"},
        {"get_series_info", "series_id", "2000", "get_series_info.series_id_2000"},
        {"get_series_info", "series_id", "3000", "get_series_info.series_id_3000"},
        {"get_short_epg", "stream_id", "1000", "get_short_epg.stream_id_1000"},
    };
    // Has to run before the general list, which contains the same actions: vod_id=1000 gets its
    // own fixture, while other ids fall through to the common get_vod_info one.
    for (const auto& special : kSpecials)
      if (action == special.action && request.QueryValue(special.key) == special.value)
        return FakeReply::Json(XtreamFixture(special.fixture));
    static constexpr std::string_view kActions[] = {
        "get_live_categories", "get_vod_categories", "get_series_categories", "get_live_streams",
        "get_vod_streams",     "get_series",         "get_vod_info",          "get_series_info",
        "get_short_epg",       "get_simple_data_table"};
    for (auto known : kActions)
      if (action == known) return FakeReply::Json(XtreamFixture(known));
    // An unknown action gets an empty list, not an error.
    return FakeReply::Json("[]");
  });
  Route("/get.php", [username, password](const FakeRequest& request) {
    if (request.QueryValue("username") != username || request.QueryValue("password") != password)
      return FakeReply::Status(403);
    return FakeReply::Fixture("m3u/iptv-org_aw.m3u", "audio/x-mpegurl");
  });
}

std::vector<FakeRequest> FakeProvider::Requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can go through it while server threads record further requests.
  return impl_->requests;
}

FakeRequest FakeProvider::LastRequest() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->requests.empty()) {
    // Marks the test as failed but returns an empty request, since back() on an empty list is
    // undefined.
    ADD_FAILURE() << "the fake provider received no request";
    return {};
  }
  return impl_->requests.back();
}

std::size_t FakeProvider::RequestCount(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  if (path.empty()) return impl_->requests.size();
  return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                 [&](const FakeRequest& r) { return r.path == path; }));
}

void FakeProvider::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  // Clears only the record; routes and remaining faults stay in force.
  impl_->requests.clear();
}

std::filesystem::path FakeProvider::FixturesDir() {
  const std::filesystem::path folder = MORVANTA_FIXTURES_DIR;
  // With the error code the check does not throw by itself, so an unreadable folder also ends in
  // the message below.
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    throw std::runtime_error("the shared fixtures folder " + folder.string() +
                             " is missing: this test reads the provider replies, playlists and guides kept there");
  return folder;
}

uint16_t FakeProvider::UnusedPort() {
  // The port stays bound, without listening, until this process ends: connections to it are
  // refused, and no server of another test running beside this one can be given it (a port
  // merely closed again could be, and that server would then take this test's requests).
  const BoundLoopback bound = BindLoopback(0);
  if (bound.fd < 0) throw std::runtime_error("no unused loopback port");
  return static_cast<uint16_t>(bound.port);
}

}  // namespace morvanta::testing
