// The only file that includes the HTTP server library.
#include "host/http_server.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <restinio/all.hpp>

#include "host/log.h"

namespace morvanta::host {
namespace {

// Keeps the stop sources of the requests in flight, by connection, so that a closed
// connection (or a stopping server) can cancel the handlers still working for it.
class InFlight {
 public:
  std::shared_ptr<std::stop_source> Add(std::uint64_t connection) {
    auto source = std::make_shared<std::stop_source>();
    std::lock_guard lock(mutex_);
    if (stopping_) source->request_stop();
    by_connection_[connection].push_back(source);
    return source;
  }
  void Remove(std::uint64_t connection, const std::shared_ptr<std::stop_source>& source) {
    std::lock_guard lock(mutex_);
    auto it = by_connection_.find(connection);
    if (it == by_connection_.end()) return;
    auto& list = it->second;
    std::erase(list, source);
    if (list.empty()) by_connection_.erase(it);
  }
  void ConnectionClosed(std::uint64_t connection) {
    std::lock_guard lock(mutex_);
    auto it = by_connection_.find(connection);
    if (it == by_connection_.end()) return;
    for (auto& source : it->second) source->request_stop();
  }
  void StopAll() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, list] : by_connection_)
      for (auto& source : list) source->request_stop();
  }

 private:
  std::mutex mutex_;
  bool stopping_ = false;
  std::map<std::uint64_t, std::vector<std::shared_ptr<std::stop_source>>> by_connection_;
};

class ConnectionListener {
 public:
  explicit ConnectionListener(InFlight* in_flight = nullptr) : in_flight_(in_flight) {}
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    if (!in_flight_) return;
    if (restinio::holds_alternative<restinio::connection_state::closed_t>(notice.cause()))
      in_flight_->ConnectionClosed(notice.connection_id());
  }

 private:
  InFlight* in_flight_;
};

struct Traits : public restinio::default_traits_t {
  using connection_state_listener_t = ConnectionListener;
};

// A fixed pool of worker threads fed from one queue.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i)
      threads_.emplace_back([this] { Loop(); });
  }
  ~WorkerPool() { Stop(); }
  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }
  // Lets the queued jobs run, then ends every thread.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

Request ToRequest(const restinio::request_handle_t& req) {
  Request request;
  const auto& header = req->header();
  request.method = header.method().c_str();
  request.path = std::string(header.path());
  request.query = std::string(header.query());
  for (const auto& field : header) request.headers.emplace_back(field.name(), field.value());
  request.body = req->body();
  return request;
}

void Send(const restinio::request_handle_t& req, const Reply& reply, bool head) {
  const auto status = restinio::http_status_line_t{
      restinio::http_status_code_t{static_cast<std::uint16_t>(reply.status)},
      std::string(ReasonPhrase(reply.status))};
  auto add_headers = [&](auto& response) {
    if (!reply.content_type.empty()) response.append_header(restinio::http_field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) response.append_header(name, value);
  };
  if (reply.file) {
    if (head) {
      struct stat info {};
      std::uint64_t size = ::stat(reply.file->c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
      auto response = req->create_response<restinio::user_controlled_output_t>(status);
      add_headers(response);
      response.set_content_length(size);
      response.done();
      return;
    }
    auto response = req->create_response(status);
    add_headers(response);
    try {
      response.set_body(restinio::sendfile(reply.file->string()).timelimit(std::chrono::minutes(10)));
    } catch (const std::exception&) {
      auto missing = req->create_response(restinio::status_not_found());
      missing.done();
      return;
    }
    response.done();
    return;
  }
  if (head) {
    auto response = req->create_response<restinio::user_controlled_output_t>(status);
    add_headers(response);
    response.set_content_length(reply.body.size());
    response.done();
    return;
  }
  auto response = req->create_response(status);
  add_headers(response);
  response.set_body(reply.body);
  response.done();
}

}  // namespace

struct HttpServer::Impl {
  HttpServerOptions options;
  Handler handler;
  InFlight in_flight;
  restinio::asio_ns::io_context io;
  std::unique_ptr<restinio::http_server_t<Traits>> server;
  std::unique_ptr<WorkerPool> workers;
  std::vector<std::thread> io_threads;
  std::atomic<int> bound_port{0};
  bool running = false;
  std::mutex stop_mutex;

  restinio::request_handling_status_t OnRequest(restinio::request_handle_t req) {
    workers->Post([this, req = std::move(req)] { Work(req); });
    return restinio::request_accepted();
  }

  void Work(const restinio::request_handle_t& req) {
    const auto connection = req->connection_id();
    auto source = in_flight.Add(connection);
    Request request = ToRequest(req);
    request.cancel = source->get_token();
    Reply reply;
    try {
      reply = handler(request);
    } catch (const std::exception&) {
      reply = Reply::Status(500);  // the failure's text never reaches the client
    } catch (...) {
      reply = Reply::Status(500);
    }
    in_flight.Remove(connection, source);
    try {
      Send(req, reply, EqualsIgnoreCase(request.method, "HEAD"));
    } catch (const std::exception& e) {
      LogLine(std::string("[startup] could not send a reply: ") + e.what());
    }
  }
};

HttpServer::HttpServer(HttpServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start() {
  auto& impl = *impl_;
  impl.workers = std::make_unique<WorkerPool>(std::max<std::size_t>(1, impl.options.worker_threads));
  restinio::server_settings_t<Traits> settings;
  settings.address(impl.options.address)
      .port(static_cast<std::uint16_t>(impl.options.port))
      .request_handler([&impl](restinio::request_handle_t req) { return impl.OnRequest(std::move(req)); })
      .max_pipelined_requests(4)
      .handle_request_timeout(std::chrono::hours(24))
      .read_next_http_message_timelimit(std::chrono::minutes(2))
      .write_http_response_timelimit(std::chrono::minutes(10))
      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_body_size(impl.options.max_body_bytes))
      .connection_state_listener(std::make_shared<ConnectionListener>(&impl.in_flight))
      .acceptor_post_bind_hook([&impl](restinio::asio_ns::ip::tcp::acceptor& acceptor) {
        impl.bound_port = acceptor.local_endpoint().port();
      });
  impl.server = std::make_unique<restinio::http_server_t<Traits>>(restinio::external_io_context(impl.io),
                                                                  std::move(settings));
  auto guard = std::make_shared<restinio::asio_ns::executor_work_guard<restinio::asio_ns::io_context::executor_type>>(
      impl.io.get_executor());
  for (std::size_t i = 0; i < std::max<std::size_t>(1, impl.options.io_threads); ++i)
    impl.io_threads.emplace_back([&impl, guard] { impl.io.run(); });
  std::promise<void> opened;
  impl.server->open_async([&opened] { opened.set_value(); },
                          [&opened](std::exception_ptr error) { opened.set_exception(error); });
  try {
    opened.get_future().get();
  } catch (const std::exception& e) {
    impl.io.stop();
    for (auto& t : impl.io_threads) t.join();
    impl.io_threads.clear();
    impl.workers->Stop();
    throw std::runtime_error("cannot listen on " + impl.options.address + ":" + std::to_string(impl.options.port) +
                             ": " + e.what());
  }
  impl.running = true;
}

int HttpServer::Port() const { return impl_->bound_port.load(); }

void HttpServer::Stop() {
  auto& impl = *impl_;
  std::lock_guard lock(impl.stop_mutex);
  if (!impl.running) return;
  impl.running = false;
  impl.in_flight.StopAll();
  std::promise<void> closed;
  impl.server->close_async([&closed] { closed.set_value(); }, [&closed](std::exception_ptr) { closed.set_value(); });
  closed.get_future().wait();
  impl.workers->Stop();
  impl.io.stop();
  for (auto& t : impl.io_threads) t.join();
  impl.io_threads.clear();
}

}  // namespace morvanta::host
