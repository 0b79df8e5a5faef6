// The only file that includes the HTTP server library.
#include "host/http_server.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <restinio/all.hpp>

#include "host/direct_socket.h"
#include "host/file_part.h"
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

// What a connection's reader keeps between parser calls: the cap and the body of the message
// being read (kept here, not in the library's own buffer, so that it can be moved out), and
// whether the rest of the connection's input is dropped.
struct BodyState {
  std::uint64_t cap = 0;
  bool head_read = false;  // the head of the message being read has just been read whole
  std::string body;
  bool skipped = false;   // this message's body was not kept
  bool draining = false;  // a body was skipped unread: everything after it is dropped
  // Input that is not a request followed requests still being answered: the last of them
  // closes the connection.
  bool close_after_last = false;
  std::uint64_t last_request = 0;  // the id of the connection's latest request
  // The closing reply is out and input is read and dropped until the client closes (see the
  // connection's close below), until `linger_until` at the latest.
  bool lingering = false;
  std::chrono::steady_clock::time_point linger_until{};
};

// The per-connection body states of one server and the cap callback.
class BodyGate {
 public:
  BodyGate(BodyCap cap, std::uint64_t ceiling) : cap_(std::move(cap)), ceiling_(ceiling) {}

  std::uint64_t CapFor(const Request& head) const noexcept {
    if (!cap_) return ceiling_;
    try {
      return std::min(cap_(head), ceiling_);
    } catch (...) {
      return 0;
    }
  }
  // The state of `connection`, made on first use; it stays valid until Forget (both run on the
  // connection's own strand).
  BodyState& For(std::uint64_t connection) {
    std::lock_guard lock(mutex_);
    return states_[connection];
  }
  // The state of `connection` when it has one.
  BodyState* Find(std::uint64_t connection) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(connection);
    return it == states_.end() ? nullptr : &it->second;
  }
  // Hands over the body of the message just read (request `request` of the connection) and
  // whether it was skipped.
  std::pair<std::string, bool> Take(std::uint64_t connection, std::uint64_t request) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(connection);
    if (it == states_.end()) return {};
    std::pair<std::string, bool> taken{std::move(it->second.body), it->second.skipped};
    it->second.body = {};
    it->second.skipped = false;
    it->second.last_request = request;
    return taken;
  }
  void Forget(std::uint64_t connection) {
    std::lock_guard lock(mutex_);
    states_.erase(connection);
  }

 private:
  BodyCap cap_;
  std::uint64_t ceiling_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, BodyState> states_;
};

// The connections open on one server, against its limit. Counted here rather than by the
// library's own limiter, whose count lives in the acceptor and is touched by connections that
// outlive it when the server is taken down.
class OpenConnections {
 public:
  explicit OpenConnections(std::size_t limit) : limit_(limit) {}
  void Opened(std::uint64_t connection) {
    std::lock_guard lock(mutex_);
    open_.insert(connection);
  }
  void Closed(std::uint64_t connection) {
    std::lock_guard lock(mutex_);
    open_.erase(connection);
  }
  bool Full() {
    std::lock_guard lock(mutex_);
    return open_.size() >= limit_;
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::unordered_set<std::uint64_t> open_;
};

// What the accept step of each running server needs, found by the address of its listening
// socket: the server's connection count and the timer that spaces its accept attempts while it is
// full or while accepting fails. The timer is made when the server is bound, so that a failing
// accept (when no descriptor is free, for example) makes nothing new: it needs no memory, and the
// sanitizers' runtime, which needs two free descriptors to look at an object of a kind it has not
// seen before, is never asked to.
class AcceptorRegistry {
 public:
  using Timer = restinio::asio_ns::steady_timer;

  static AcceptorRegistry& Instance() {
    static AcceptorRegistry registry;
    return registry;
  }
  void Add(restinio::asio_ns::ip::tcp::acceptor& acceptor, OpenConnections* count) {
    auto timer = std::make_unique<Timer>(acceptor.get_executor());
    std::lock_guard lock(mutex_);
    entries_[&acceptor] = Entry{count, std::move(timer)};
  }
  // Only once the server's I/O threads have ended: the timer's pending wait is dropped with it.
  void Remove(OpenConnections* count) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.second.count == count; });
  }
  bool Full(const void* acceptor) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(acceptor);
    return it != entries_.end() && it->second.count->Full();
  }
  // Calls `then` with no error after `delay` (with operation_aborted when the server stops
  // first). False when the server is not registered.
  template <typename Handler>
  bool After(const void* acceptor, std::chrono::milliseconds delay, Handler&& then) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(acceptor);
    if (it == entries_.end()) return false;
    it->second.retry->expires_after(delay);
    it->second.retry->async_wait(std::forward<Handler>(then));
    return true;
  }

 private:
  struct Entry {
    OpenConnections* count = nullptr;
    std::unique_ptr<Timer> retry;
  };
  std::mutex mutex_;
  std::map<const void*, Entry> entries_;
};

class ConnectionListener {
 public:
  ConnectionListener(InFlight* in_flight = nullptr, BodyGate* gate = nullptr, OpenConnections* open = nullptr)
      : in_flight_(in_flight), gate_(gate), open_(open) {}
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    try {
      if (restinio::holds_alternative<restinio::connection_state::accepted_t>(notice.cause())) {
        if (open_) open_->Opened(notice.connection_id());
        return;
      }
      if (!restinio::holds_alternative<restinio::connection_state::closed_t>(notice.cause())) return;
      if (open_) open_->Closed(notice.connection_id());
      if (in_flight_) in_flight_->ConnectionClosed(notice.connection_id());
      if (gate_) gate_->Forget(notice.connection_id());
    } catch (...) {
    }
  }
  BodyGate* Gate() const { return gate_; }

 private:
  InFlight* in_flight_;
  BodyGate* gate_;
  OpenConnections* open_;
};

// Our own method mapper type, so that the parser callbacks below replace the library's for this
// server only.
struct Methods : restinio::default_http_methods_t {};

struct Traits : public restinio::default_traits_t {
  using connection_state_listener_t = ConnectionListener;
  using http_methods_mapper_t = Methods;
};

// The connection whose input is being parsed on this thread, set around each parser run: the
// parser callbacks have no other way to reach the gate.
struct Parsing {
  BodyGate* gate = nullptr;
  BodyState* state = nullptr;
};
thread_local Parsing t_parsing;

// A streamed reply that fails after its first bytes must not end with the chunked terminator,
// or the client would take the cut body for a whole one: a chunk pointing at this marker tells
// the connection to close instead of writing.
const char kAbortConnection[] = "abort";
// Markers of a streamed reply written straight to a lent socket (see DirectSocket); a part
// carrying one of them is never written by the connection:
// - kLendSocket asks the connection to lend its socket: the part's notificator finds the lent
//   descriptor in t_lent_socket while it runs (-1 when the connection is closed or no descriptor
//   was free);
// - kTakeHead hands the reply's head (status line and headers), as the connection would have
//   written it, to the caller's thread in t_taken_head, at once;
// - kBodyWritten ends the reply whose body, terminator included, the borrower has written.
const char kLendSocket[] = "lend";
const char kTakeHead[] = "head";
const char kBodyWritten[] = "written";
thread_local int t_lent_socket = -1;
thread_local std::string t_taken_head;

// A write that moves not a byte for this long ends the connection.
constexpr std::chrono::minutes kWriteTimeLimit{10};
// How long a connection closing while its client may still be sending reads and drops input
// at most, in all and waiting for each next piece (checked once a second).
constexpr std::chrono::seconds kLingerTime{5};
constexpr std::chrono::seconds kLingerWait{2};
// A request body must have arrived whole this long after its head.
constexpr std::chrono::minutes kBodyTimeLimit{2};
// The longest request head (request line and header lines).
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;

std::atomic<bool> g_accept_failing{false};
void AcceptFailed(const std::error_code& error) {
  if (!g_accept_failing.exchange(true))
    LogLine("[http] accepting a connection failed (" + error.message() + "); trying again until it works");
}
void AcceptSucceeded() { g_accept_failing.store(false, std::memory_order_relaxed); }

Request HeadOf(const restinio::http_request_header_t& header, const http_parser& parser) {
  Request head;
  head.method = http_method_str(static_cast<http_method>(parser.method));
  head.path = std::string(header.path());
  head.query = std::string(header.query());
  for (const auto& field : header) head.headers.emplace_back(field.name(), field.value());
  return head;
}

restinio::impl::http_parser_ctx_t& ContextOf(http_parser* parser) {
  return *reinterpret_cast<restinio::impl::http_parser_ctx_t*>(parser->data);
}

// Decides on the body once the head is complete. Returning 1 tells the parser to skip the body.
int OnHeadersComplete(http_parser* parser) {
  auto& ctx = ContextOf(parser);
  ctx.m_leading_headers_completed = true;
  if (!t_parsing.state) return -1;
  BodyState& state = *t_parsing.state;
  state.body.clear();
  state.skipped = false;
  state.head_read = true;
  const bool declared = parser->content_length != ULLONG_MAX && parser->content_length > 0;
  const bool chunked = (parser->flags & F_CHUNKED) != 0;
  if (!declared && !chunked) return 0;
  state.cap = t_parsing.gate->CapFor(HeadOf(ctx.m_header, *parser));
  if ((declared && parser->content_length > state.cap) || (chunked && state.cap == 0)) {
    state.skipped = true;
    state.draining = true;  // the unread body still follows on the wire
    return 1;
  }
  try {
    if (declared) state.body.reserve(static_cast<std::size_t>(parser->content_length));
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int OnBody(http_parser*, const char* at, size_t length) {
  if (!t_parsing.state) return -1;
  BodyState& state = *t_parsing.state;
  if (state.skipped) return 0;  // a chunked body past its cap is read to its end and dropped
  if (state.body.size() + length > state.cap) {
    state.skipped = true;
    std::string().swap(state.body);
    return 0;
  }
  try {
    state.body.append(at, length);
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int OnMessageComplete(http_parser* parser) {
  const int result = restinio::impl::restinio_message_complete_cb<restinio::default_http_methods_t>(parser);
  // A skipped body ends the connection after the reply.
  if (t_parsing.state && t_parsing.state->skipped) ContextOf(parser).m_header.should_keep_alive(false);
  return result;
}

}  // namespace
}  // namespace morvanta::host

namespace restinio::impl {
using morvanta::host::Traits;

template <>
void connection_t<Traits>::close() noexcept;

// The library's parser callbacks, with the body kept in the connection's BodyState under its cap
// and chunk records (which grow with every chunk) not kept at all.
template <>
http_parser_settings create_parser_settings<morvanta::host::Methods>() noexcept {
  http_parser_settings settings = create_parser_settings<default_http_methods_t>();
  settings.on_headers_complete = [](http_parser* parser) { return morvanta::host::OnHeadersComplete(parser); };
  settings.on_body = [](http_parser* parser, const char* at, size_t length) {
    return morvanta::host::OnBody(parser, at, length);
  };
  settings.on_chunk_header = [](http_parser*) { return 0; };
  settings.on_message_complete = [](http_parser* parser) { return morvanta::host::OnMessageComplete(parser); };
  return settings;
}

// The library's parse step with the connection's body state made reachable to the callbacks,
// and a connection whose body was skipped unread dropping the rest of its input.
template <>
void connection_t<Traits>::consume_data(const char* data, std::size_t length) {
  auto* gate = m_settings->m_connection_state_listener->Gate();
  auto& state = gate->For(connection_id());
  if (state.lingering) {
    m_input.m_buf.consumed_bytes(length);  // a read that was under way as the lingering began
    return;
  }
  if (state.draining) {
    m_input.m_buf.consumed_bytes(length);
    consume_message();
    return;
  }
  auto& parser = m_input.m_parser;
  const morvanta::host::Parsing outer = morvanta::host::t_parsing;
  morvanta::host::t_parsing = {gate, &state};
  const auto parsed = http_parser_execute(&parser, &(m_settings->m_parser_settings), data, length);
  morvanta::host::t_parsing = outer;
  m_input.m_buf.consumed_bytes(parsed);
  if (HPE_OK != parser.http_errno && HPE_PAUSED != parser.http_errno) {
    if (!m_response_coordinator.empty()) {
      // Requests before the bad input are still being answered: their replies go out, the last
      // one closing the connection, and the rest of the input is dropped.
      state.draining = true;
      state.close_after_last = true;
      m_input.m_buf.consumed_bytes(m_input.m_buf.length());
      consume_message();
      return;
    }
    const auto error = HTTP_PARSER_ERRNO(&parser);
    if (error == HPE_HEADER_OVERFLOW && m_response_coordinator.empty() && !m_write_output_ctx.transmitting()) {
      // A head past the parser's limit is answered 431 and the connection closed: the reply is
      // written, the sending side shut, and what the client still sends is read and dropped (for
      // kLingerWait at most) so that the closing does not reset the connection before the client
      // has read the reply.
      static constexpr std::string_view kTooLarge =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      schedule_operation_timeout_callback(morvanta::host::kLingerWait, &connection_t::handle_read_timeout);
      struct Drop {
        connection_t* self;
        std::shared_ptr<tcp_connection_ctx_base_t> keep;
        std::shared_ptr<std::array<char, 16384>> sink;
        void Next() const {
          self->m_socket.async_read_some(asio_ns::buffer(*sink), asio_ns::bind_executor(self->get_executor(), *this));
        }
        void operator()(const asio_ns::error_code& error, std::size_t) const noexcept {
          if (error_is_operation_aborted(error)) return;  // closed meanwhile
          if (error) return self->close();               // the client has closed, or is gone
          try {
            Next();
          } catch (...) {
            self->close();
          }
        }
      };
      Drop drop{this, shared_from_this(), std::make_shared<std::array<char, 16384>>()};
      asio_ns::async_write(m_socket, asio_ns::buffer(kTooLarge.data(), kTooLarge.size()),
                           asio_ns::bind_executor(this->get_executor(), [drop](const asio_ns::error_code& write_error,
                                                                               std::size_t) noexcept {
                             if (error_is_operation_aborted(write_error)) return;
                             if (write_error) return drop.self->close();
                             asio_ns::error_code ignored;
                             drop.self->m_socket.shutdown(asio_ns::ip::tcp::socket::shutdown_send, ignored);
                             try {
                               drop.Next();
                             } catch (...) {
                               drop.self->close();
                             }
                           }));
      return;
    }
    trigger_error_and_close([&] {
      return fmt::format("[connection:{}] parser error {}: {}", connection_id(), http_errno_name(error),
                         http_errno_description(error));
    });
    return;
  }
  if (m_input.m_parser_ctx.m_message_complete) {
    state.head_read = false;
    if (state.draining) m_input.m_buf.consumed_bytes(m_input.m_buf.length());
    on_request_message_complete();
  } else {
    // The head's time limit is short (a client that sends nothing holds its connection only that
    // long); once the head is whole, its body gets the longer one.
    if (std::exchange(state.head_read, false) && m_response_coordinator.empty())
      schedule_operation_timeout_callback(morvanta::host::kBodyTimeLimit, &connection_t::handle_read_timeout);
    consume_message();
  }
}

// The library's hand-over of response parts to the connection's I/O thread, except that a part
// carrying the abort marker closes the connection without writing anything more, and the parts
// carrying the markers of a body written to a lent socket are handled as those markers say.
template <>
void connection_t<Traits>::write_response_parts(request_id_t request_id, response_output_flags_t flags,
                                                write_group_t wg) {
  bool abort = false, lend = false, written = false;
  for (const auto& item : wg.items()) {
    if (item.write_type() != writable_item_type_t::trivial_write_operation) continue;
    const void* data = item.buf().data();
    if (data == static_cast<const void*>(morvanta::host::kAbortConnection)) abort = true;
    if (data == static_cast<const void*>(morvanta::host::kLendSocket)) lend = true;
    if (data == static_cast<const void*>(morvanta::host::kBodyWritten)) written = true;
    if (data == static_cast<const void*>(morvanta::host::kTakeHead)) {
      // The head leads the first part the builder hands over; nothing goes to the connection.
      const auto& head = wg.items().front();
      morvanta::host::t_taken_head.assign(
          wg.status_line_size() > 0 && head.write_type() == writable_item_type_t::trivial_write_operation
              ? std::string_view(static_cast<const char*>(head.buf().data()), head.buf().size())
              : std::string_view());
      return;
    }
  }
  asio_ns::dispatch(this->get_executor(), [this, request_id, flags, abort, lend, written, actual_wg = std::move(wg),
                                           ctx = shared_from_this()]() mutable noexcept {
    if (lend) {
      // A descriptor of the borrower's own, so that the socket it writes to stays this one even
      // once the connection has closed its own.
      const int lent = m_socket.is_open() ? ::fcntl(m_socket.native_handle(), F_DUPFD_CLOEXEC, 0) : -1;
      morvanta::host::t_lent_socket = lent;
      try {
        actual_wg.invoke_after_write_notificator_if_exists(
            lent >= 0 ? asio_ns::error_code{}
                      : make_asio_compaible_error(asio_convertible_error_t::write_was_not_executed));
      } catch (...) {
      }
      if (morvanta::host::t_lent_socket >= 0) ::close(morvanta::host::t_lent_socket);  // not taken
      morvanta::host::t_lent_socket = -1;
      return;
    }
    if (written) actual_wg = write_group_t{writable_items_container_t{}};  // the reply ends, nothing to write
    if (const auto* state = m_settings->m_connection_state_listener->Gate()->Find(connection_id());
        state && state->close_after_last && request_id == state->last_request &&
        flags.m_response_parts == response_parts_attr_t::final_parts)
      flags.m_response_connection = response_connection_attr_t::connection_close;
    if (abort) {
      try {
        actual_wg.invoke_after_write_notificator_if_exists(
            make_asio_compaible_error(asio_convertible_error_t::write_was_not_executed));
      } catch (...) {
      }
      close();
      return;
    }
    try {
      write_response_parts_impl(request_id, flags, std::move(actual_wg));
    } catch (const std::exception& ex) {
      trigger_error_and_close(
          [&] { return fmt::format("[connection:{}] unable to handle response: {}", connection_id(), ex.what()); });
    }
  });
}

// A connection whose closing reply went out while its client may still be sending (a body skipped
// unread, input that is not a request) is not closed at once: closing a socket with unread input
// resets the connection, and a client still writing its request would get the reset instead of
// the reply. Its sending side is shut down instead (the client sees the reply end), and input is
// read and dropped until the client closes, until nothing has come for kLingerWait, or for
// kLingerTime in all; then the connection closes. Meanwhile it keeps its place among the open
// connections and holds no worker. Any other close, and the one that ends the lingering, closes
// at once.
template <>
void connection_t<Traits>::close() noexcept {
  using morvanta::host::kLingerTime;
  using morvanta::host::kLingerWait;
  auto* state = m_settings->m_connection_state_listener->Gate()->Find(connection_id());
  if (state && state->draining && !state->lingering && m_socket.is_open() && m_response_coordinator.closed() &&
      !m_write_output_ctx.transmitting()) {
    // Reads into the connection's input buffer, which nothing else uses any more, and drops
    // what came; each piece lets the lingering wait kLingerWait more, up to its end.
    struct Drop {
      connection_t* self;
      std::shared_ptr<tcp_connection_ctx_base_t> keep;
      void Next() const {
        self->m_socket.async_read_some(self->m_input.m_buf.make_asio_buffer(),
                                       asio_ns::bind_executor(self->get_executor(), *this));
      }
      void operator()(const asio_ns::error_code& error, std::size_t) const noexcept {
        if (error_is_operation_aborted(error)) return;  // closed meanwhile
        auto* state = self->m_settings->m_connection_state_listener->Gate()->Find(self->connection_id());
        if (error || !state) return self->close();  // the client has closed, or is gone
        try {
          self->schedule_operation_timeout_callback(
              std::min(std::chrono::steady_clock::now() + kLingerWait, state->linger_until),
              &connection_t::handle_read_timeout);
          Next();
        } catch (...) {
          self->close();
        }
      }
    };
    try {
      asio_ns::error_code error;
      m_socket.cancel(error);  // a read of the connection's own ends unfinished
      m_socket.shutdown(asio_ns::ip::tcp::socket::shutdown_send, error);
      if (!error) {
        state->lingering = true;
        const auto now = std::chrono::steady_clock::now();
        state->linger_until = now + kLingerTime;
        schedule_operation_timeout_callback(now + kLingerWait, &connection_t::handle_read_timeout);
        init_next_timeout_checking();
        Drop{this, shared_from_this()}.Next();
        return;
      }
    } catch (...) {
    }
  }
  // The library's own close.
  asio_ns::error_code ignored;
  m_socket.shutdown(asio_ns::ip::tcp::socket::shutdown_both, ignored);
  m_socket.close(ignored);
  cancel_timeout_checking();
  m_response_coordinator.reset();
  m_settings->call_state_listener_suppressing_exceptions([this]() noexcept {
    return connection_state::notice_t{this->connection_id(), this->m_remote_endpoint, connection_state::closed_t{}};
  });
}

// At most this many clients waiting in the listen queue are accepted in a row.
constexpr int kAcceptsInARow = 64;

// Accepting waits while the server holds as many connections as it may (the next client waits in
// the listen queue), and an accept that fails (EMFILE when no descriptor is free, for example) is
// tried again after a pause instead of ending the accept loop; one line tells of each run of
// failures.
//
// The listening socket is opened and closed on the server's open/close strand, so every accept is
// started, and every accept's end and retry handled, on that strand too: a close never meets an
// accept being started on another I/O thread, and an accept never starts on a closed socket.
template <>
void acceptor_t<Traits>::call_accept_now(std::size_t index) noexcept {
  auto& strand = get_open_close_operations_executor();
  if (!strand.running_in_this_thread()) {
    asio_ns::dispatch(strand, [index, ctx = this->shared_from_this()]() noexcept { ctx->call_accept_now(index); });
    return;
  }
  if (!m_acceptor.is_open()) return;  // the server has closed
  auto& registry = morvanta::host::AcceptorRegistry::Instance();
  // One accept is outstanding at a time, so the server's one timer serves every retry.
  auto again_after = [&registry](acceptor_t& self, std::size_t index, std::chrono::milliseconds delay) noexcept {
    try {
      if (registry.After(&self.m_acceptor, delay,
                         asio_ns::bind_executor(self.get_open_close_operations_executor(),
                                                [index, ctx = self.shared_from_this()](
                                                    const asio_ns::error_code& error) noexcept {
                                                  if (!error) ctx->call_accept_now(index);
                                                })))
        return;
    } catch (...) {
    }
    self.schedule_next_accept_attempt(index);
  };
  if (registry.Full(&m_acceptor)) {
    again_after(*this, index, std::chrono::milliseconds(50));
    return;
  }
  // Clients already waiting in the listen queue are taken here and now, a bounded number in a
  // row: taking each through its own asynchronous accept costs a hand-over between I/O threads,
  // and behind a burst of hundreds of connections the front end's next request would wait for
  // all of those hand-overs.
  for (int taken = 0; taken < kAcceptsInARow && !registry.Full(&m_acceptor); ++taken) {
    asio_ns::error_code error;
    m_acceptor.non_blocking(true, error);
    if (!error) m_acceptor.accept(this->socket(index).lowest_layer(), error);
    if (error == asio_ns::error::would_block || error == asio_ns::error::try_again) break;
    if (error) {
      morvanta::host::AcceptFailed(error);
      again_after(*this, index, std::chrono::milliseconds(100));
      return;
    }
    morvanta::host::AcceptSucceeded();
    try {
      accept_connection_for_socket_with_index(index);
    } catch (...) {  // that client is dropped; the others are still served
      asio_ns::error_code ignored;
      this->socket(index).lowest_layer().close(ignored);
    }
  }
  m_acceptor.async_accept(
      this->socket(index).lowest_layer(),
      asio_ns::bind_executor(strand, [index, again_after, ctx = this->shared_from_this()](const auto& ec) noexcept {
        if (!ec) {
          morvanta::host::AcceptSucceeded();
          ctx->accept_current_connection(index, ec);
          return;
        }
        if (ec == asio_ns::error::operation_aborted || !ctx->m_acceptor.is_open()) return;
        morvanta::host::AcceptFailed(ec);
        again_after(*ctx, index, std::chrono::milliseconds(100));
      }));
}

}  // namespace restinio::impl

namespace morvanta::host {
namespace {

// A thread of a pool waiting for work, woken on its own so that the pool can choose which one.
struct Sleeper {
  std::condition_variable ready;
  bool woken = false;
};

// Wakes the sleeper that went idle last (the back of `idle`, whose caches are still warm); false
// when none is idle. Called under the pool's lock, which the woken thread needs before it runs.
bool WakeLastIdle(std::vector<Sleeper*>& idle) {
  if (idle.empty()) return false;
  Sleeper* sleeper = idle.back();
  idle.pop_back();
  sleeper->woken = true;
  sleeper->ready.notify_one();
  return true;
}

// Runs the oldest of `jobs` with `lock` (the pool's) released meanwhile; false when none is queued.
bool RunQueuedJob(std::unique_lock<std::mutex>& lock, std::deque<std::function<void()>>& jobs) {
  if (jobs.empty()) return false;
  auto job = std::move(jobs.front());
  jobs.pop_front();
  lock.unlock();
  job();
  job = nullptr;  // what the job held goes before the lock is taken again
  lock.lock();
  return true;
}

// A fixed pool of worker threads fed from one queue. Jobs run in the order they came; a job goes
// to the worker that went idle last, whose stack and caches are still warm (a request on an
// otherwise quiet server keeps running on the same thread instead of on each worker in turn).
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) sleepers_.push_back(std::make_unique<Sleeper>());
    for (std::size_t i = 0; i < threads; ++i)
      threads_.emplace_back([this, sleeper = sleepers_[i].get()] { Loop(*sleeper); });
  }
  ~WorkerPool() { Stop(); }
  void Post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    WakeLastIdle(idle_);  // when every worker is busy, the first to finish takes it
  }
  // Lets the queued jobs run, then ends every thread.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      idle_.clear();
    }
    for (auto& sleeper : sleepers_) sleeper->ready.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void Loop(Sleeper& me) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (RunQueuedJob(lock, jobs_)) continue;
      if (stopping_) return;
      me.woken = false;
      idle_.push_back(&me);
      me.ready.wait(lock, [&] { return me.woken || stopping_; });
    }
  }
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<Sleeper*> idle_;  // the worker that went idle last at the back
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Requests that open streams run this much nicer than the I/O threads, the workers and the
// thread that makes their threads: a burst of hundreds of them starting at once then never keeps
// those (or the front end's own process) from the processor.
constexpr int kOpenerNiceness = 5;

// Makes the calling thread `by` nicer (on Linux, where niceness is a thread's own); failures are
// ignored (the thread then runs as before).
void LowerPriority(int by) {
#if defined(__linux__)
  const auto thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, thread);
  if (errno == 0) ::setpriority(PRIO_PROCESS, thread, std::min(19, now + by));
#else
  (void)by;
#endif
}

// Threads made as they are needed, for jobs that may wait long: requests that open streams (they
// wait on providers) and the copies of streamed replies (a stream lasts as long as its client
// keeps reading). Neither holds one of the fixed pool's workers. A thread whose job has ended
// waits a while for the next one (a player asks for a segment every few seconds) before it ends;
// a new job goes to the thread that went idle last, whose caches are still warm.
class ElasticThreads {
 public:
  // `niceness`: added to each thread's scheduling niceness as it starts (0: as the process).
  explicit ElasticThreads(int niceness = 0) : niceness_(niceness) {}
  ~ElasticThreads() { JoinAll(); }
  // False, with the job neither queued nor run, when no thread is idle and none can be made (the
  // system refuses one). True otherwise, also when the server has stopped (the job is then
  // dropped unrun, as the workers drop theirs).
  bool Run(std::function<void()>& job) {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    if (WakeFor(job)) return true;
    if (!MakeThread()) return false;
    jobs_.push_back({std::move(job), nullptr});  // the new thread waits for the lock before it looks
    return true;
  }
  // As Run, but no thread is made on the calling thread (an I/O thread, which making hundreds
  // of threads in a burst would hold up for every other connection): when none is idle, the
  // pool's own maker thread makes one. When none can be made, `refused` runs instead of `job`,
  // on the maker's thread.
  void Post(std::function<void()> job, std::function<void()> refused) {
    std::unique_lock lock(mutex_);
    if (closed_ || WakeFor(job)) return;
    if (!maker_.joinable()) {
      try {
        maker_ = std::thread([this] { MakeThreads(); });
      } catch (const std::exception&) {
        const bool made = MakeThread();
        if (made) jobs_.push_back({std::move(job), nullptr});
        lock.unlock();
        if (!made) refused();
        return;
      }
    }
    jobs_.push_back({std::move(job), std::move(refused)});
    ++wanted_;
    make_.notify_one();
  }
  // Runs the jobs still queued, waits for every thread and takes no job from then on; the jobs'
  // stop tokens must have fired. A job posted for a thread that was never made is dropped unrun.
  void JoinAll() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      make_.notify_all();
    }
    if (maker_.joinable()) maker_.join();  // before the threads are taken: it may add one
    std::list<Thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
      for (Sleeper* sleeper : idle_) sleeper->ready.notify_all();
      idle_.clear();
    }
    threads.clear();
    std::deque<Job> left;  // dropped once the lock is let go
    {
      std::lock_guard lock(mutex_);
      left.swap(jobs_);
    }
  }

 private:
  static constexpr std::chrono::seconds kIdle{30};
  struct Thread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  struct Job {
    std::function<void()> run;
    std::function<void()> refused;  // of a posted job, until a thread has been made for it
  };
  // Under the lock: queues `job` for the thread that went idle last and wakes it; false (the job
  // left as it was) when none is idle. Joins the threads that have ended.
  bool WakeFor(std::function<void()>& job) {
    std::erase_if(threads_, [](const Thread& thread) { return thread.done->load(); });
    if (idle_.empty()) return false;
    // Notified under the lock: the sleeper belongs to its thread, which may end as soon as it
    // can take the lock.
    jobs_.push_back({std::move(job), nullptr});
    WakeLastIdle(idle_);
    return true;
  }
  // One more thread, running Loop; none when the system refuses one.
  std::optional<Thread> NewThread() {
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      return Thread{done, std::jthread([this, done] { Loop(*done); })};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Under the lock: one more thread; false when the system refuses one.
  bool MakeThread() {
    std::optional<Thread> made = NewThread();
    if (made) threads_.push_back(std::move(*made));
    return made.has_value();
  }
  // The maker's loop: a thread for each posted job that found none idle, unless a thread that
  // ended its own job has taken it meanwhile; the newest such job is refused when none can be
  // made.
  void MakeThreads() {
    std::unique_lock lock(mutex_);
    for (;;) {
      make_.wait(lock, [&] { return wanted_ > 0 || closed_; });
      if (closed_) return;
      --wanted_;
      auto waiting = [this] {
        return std::find_if(jobs_.rbegin(), jobs_.rend(), [](const Job& job) { return job.refused != nullptr; });
      };
      if (waiting() == jobs_.rend()) continue;
      // The thread is made with the lock let go: making one may take long on a busy system, and
      // the I/O threads that post jobs must never wait for it.
      lock.unlock();
      std::optional<Thread> made = NewThread();
      lock.lock();
      // The new thread takes the oldest job (its refusal goes with it).
      if (made) {
        threads_.push_back(std::move(*made));
        continue;
      }
      const auto still_waiting = waiting();
      if (still_waiting == jobs_.rend()) continue;
      Job job = std::move(*still_waiting);
      jobs_.erase(std::next(still_waiting).base());
      lock.unlock();
      job.refused();
      job = {};  // what it held goes before the lock is taken again
      lock.lock();
    }
  }
  void Loop(std::atomic<bool>& done) {
    if (niceness_ != 0) LowerPriority(niceness_);
    Sleeper me;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front().run);
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job held goes before the lock is taken again
        lock.lock();
        continue;
      }
      if (closed_) break;
      me.woken = false;
      idle_.push_back(&me);
      const bool woken = me.ready.wait_for(lock, kIdle, [&] { return me.woken || closed_; });
      if (!woken) {
        std::erase(idle_, &me);
        break;
      }
    }
    std::erase(idle_, &me);  // none points at this thread's sleeper once it ends
    done.store(true);
  }
  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::vector<Sleeper*> idle_;  // the thread that went idle last at the back
  bool closed_ = false;
  std::list<Thread> threads_;
  std::condition_variable make_;  // a posted job wants a thread, or the pool closes
  std::size_t wanted_ = 0;        // posted jobs that found no thread idle
  std::thread maker_;
  const int niceness_;
};

// Threads for requests that wait on providers, made as they are needed up to a fixed number, with
// at most a few running for one account at a time: the requests of an account that no longer
// answers wait in its own queue, and the rest of the pool serves the other accounts. Jobs of one
// account run in the order they came; accounts take turns.
class AccountPool {
 public:
  AccountPool(std::size_t threads, std::size_t per_account)
      : most_threads_(std::max<std::size_t>(1, threads)), per_account_(std::max<std::size_t>(1, per_account)) {}
  ~AccountPool() { Stop(); }

  // Queues `job` for `account`: it runs once a thread is free and fewer than the per-account
  // number of jobs of the account are running.
  void Post(const std::string& account, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    Account& queue = accounts_[account];
    queue.jobs.push_back(std::move(job));
    ++queued_;
    if (idle_ > 0) {
      ready_.notify_one();
      return;
    }
    // A thread is made only for a job that may run now, not for one that waits for its account.
    if (queue.running + queue.jobs.size() <= per_account_ && threads_.size() < most_threads_) {
      try {
        threads_.emplace_back([this] { Loop(); });
      } catch (const std::exception&) {
        // The threads there are take the job once one is free.
      }
    }
  }
  // Lets the queued jobs run (their stop tokens have fired), then ends every thread.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    threads_.clear();
  }

 private:
  struct Account {
    std::deque<std::function<void()>> jobs;
    std::size_t running = 0;
  };
  // The next account that may run a job, after the one that ran last; none when none may.
  std::map<std::string, Account>::iterator Next() {
    auto start = accounts_.upper_bound(last_);
    for (int pass = 0; pass < 2; ++pass) {
      for (auto it = pass == 0 ? start : accounts_.begin(); it != (pass == 0 ? accounts_.end() : start); ++it)
        if (!it->second.jobs.empty() && it->second.running < per_account_) return it;
    }
    return accounts_.end();
  }
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto next = Next();
      if (next == accounts_.end()) {
        if (stopping_ && queued_ == 0) return;
        ++idle_;
        ready_.wait(lock);
        --idle_;
        continue;
      }
      last_ = next->first;
      auto job = std::move(next->second.jobs.front());
      next->second.jobs.pop_front();
      --queued_;
      ++next->second.running;
      const std::string account = next->first;
      lock.unlock();
      job();
      job = nullptr;  // what the job held goes before the lock is taken again
      lock.lock();
      auto it = accounts_.find(account);
      if (--it->second.running == 0 && it->second.jobs.empty()) accounts_.erase(it);
      ready_.notify_all();  // a job of this account may run now
    }
  }
  const std::size_t most_threads_;
  const std::size_t per_account_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::string, Account> accounts_;
  std::string last_;
  std::size_t queued_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Streams under way (opening or copying) against their ceiling: each holds a slot from the moment
// its request is let in until its copy ends or it turns out not to be a stream.
class StreamSlots {
 public:
  explicit StreamSlots(std::size_t ceiling) : ceiling_(ceiling) {}
  // A slot, or none when `ceiling` streams are under way.
  std::shared_ptr<void> Take() {
    std::size_t now = taken_.load();
    do {
      if (now >= ceiling_) return nullptr;
    } while (!taken_.compare_exchange_weak(now, now + 1));
    return std::shared_ptr<void>(this, [](StreamSlots* slots) { slots->taken_.fetch_sub(1); });
  }

 private:
  const std::size_t ceiling_;
  std::atomic<std::size_t> taken_{0};
};

// The reply to a stream that cannot start now: too many are under way or no thread can be made.
Reply Busy() {
  Reply reply = Reply::Status(503);
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

// Bytes pulled from a stream and written to the client at a time.
constexpr std::size_t kStreamPiece = 524288;
// At most this many of them in the first piece, which the reply's head waits for.
constexpr std::size_t kFirstPiece = 65536;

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

Request ToRequest(const restinio::request_handle_t& req, BodyGate& gate) {
  Request request;
  const auto& header = req->header();
  request.method = header.method().c_str();
  request.path = std::string(header.path());
  request.query = std::string(header.query());
  for (const auto& field : header) request.headers.emplace_back(field.name(), field.value());
  std::tie(request.body, request.body_skipped) = gate.Take(req->connection_id(), req->request_id());
  return request;
}

restinio::http_status_line_t StatusLine(int status) {
  return restinio::http_status_line_t{restinio::http_status_code_t{static_cast<std::uint16_t>(status)},
                                      std::string(ReasonPhrase(status))};
}

template <typename Response>
void AddHeaders(Response& response, const Reply& reply) {
  if (!reply.content_type.empty()) response.append_header(restinio::http_field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) response.append_header(name, value);
}

// One handed-over piece of a streamed reply, written or not yet; or a socket asked for, lent or
// not yet.
struct Written {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool done = false;
  bool ok = false;
  int lent = -1;  // the lent socket's descriptor, until taken

  ~Written() {
    if (lent >= 0) ::close(lent);
  }
  // False when the write failed or `stop` fired first.
  bool Wait(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    changed.wait(lock, stop, [&] { return done; });
    return done && ok;
  }
  // The lent socket; none when it could not be lent or `stop` fired first.
  std::unique_ptr<DirectSocket> TakeSocket(const std::stop_token& stop) {
    if (!Wait(stop)) return nullptr;
    std::lock_guard lock(mutex);
    if (lent < 0) return nullptr;
    return std::make_unique<DirectSocket>(std::exchange(lent, -1));
  }
};

using ChunkedResponse = restinio::response_builder_t<restinio::chunked_output_t>;

// Hands the pieces appended so far to the connection; the result tells when they are written.
std::shared_ptr<Written> Flush(ChunkedResponse& response) {
  auto written = std::make_shared<Written>();
  response.flush([written](const restinio::asio_ns::error_code& error) {
    std::lock_guard lock(written->mutex);
    written->done = true;
    written->ok = !error;
    written->changed.notify_all();
  });
  return written;
}

// Asks the connection of `req` to lend its socket once this reply's turn has come: when every
// reply before it on the connection is written. Until the borrower is done (kBodyWritten or the
// abort marker), the connection writes nothing more. Called before the reply's builder is made.
std::shared_ptr<Written> AskForSocket(const restinio::request_handle_t& req) {
  auto& connection = restinio::impl::access_req_connection(*req);
  if (!connection) return nullptr;
  auto loan = std::make_shared<Written>();
  const auto id = req->request_id();
  const restinio::response_output_flags_t flags{restinio::response_parts_attr_t::not_final_parts,
                                                restinio::response_connection_attr_t::connection_keepalive};
  // An empty part of this reply: the connection gets to it (and calls its notificator, on its own
  // thread) only once everything before it is written.
  restinio::write_group_t turn{restinio::writable_items_container_t{}};
  turn.after_write_notificator([loan, id, flags, weak = std::weak_ptr(connection)](
                                   const restinio::asio_ns::error_code& error) {
    auto owner = weak.lock();
    if (error || !owner) {
      std::lock_guard lock(loan->mutex);
      loan->done = true;
      loan->changed.notify_all();
      return;
    }
    restinio::writable_items_container_t marker;
    marker.emplace_back(restinio::const_buffer(kLendSocket, sizeof kLendSocket - 1));
    restinio::write_group_t lend{std::move(marker)};
    lend.after_write_notificator([loan](const restinio::asio_ns::error_code& lent_error) {
      std::lock_guard lock(loan->mutex);
      loan->done = true;
      loan->ok = !lent_error;
      if (!lent_error) loan->lent = std::exchange(t_lent_socket, -1);
      loan->changed.notify_all();
    });
    owner->write_response_parts(id, flags, std::move(lend));  // runs at once: this is the connection's thread
  });
  connection->write_response_parts(id, flags, std::move(turn));
  return loan;
}

// The reply's head as the connection would write it; the builder counts it as sent.
std::string TakeHead(ChunkedResponse& response) {
  t_taken_head.clear();
  response.append_chunk(restinio::const_buffer(kTakeHead, sizeof kTakeHead - 1));
  response.flush();
  return std::exchange(t_taken_head, {});
}

// One piece of a streamed reply: kStreamPiece bytes, `filled` of them read. A copy uses a few in
// turn, read straight into (never copied); the library holds a reference to the one it writes.
struct Piece {
  std::unique_ptr<char[]> bytes{new char[kStreamPiece]};
  std::size_t filled = 0;
  const char* data() const { return bytes.get(); }
  std::size_t size() const { return filled; }
  std::span<char> Room() { return {bytes.get(), kStreamPiece}; }
};

// Pieces a copy through the connection may have handed over and not yet seen written: the copy
// reads the next while the connection writes one.
constexpr std::size_t kPiecesInFlight = 2;

// A streamed reply written straight to the lent socket: the head with the first piece (already
// read into `piece`), then read a piece, write it as a chunk, read the next, so the stream is read
// only as fast as the client takes it; then the terminating chunk. False when the stream failed
// or the client is gone (`stop` cuts the socket, so a write waiting on a client that does not
// read ends at once).
bool CopyToSocket(DirectSocket& socket, std::string_view head, IReplyStream& stream, Piece& piece,
                  const std::stop_token& stop) {
  std::stop_callback cut(stop, [&socket] { socket.Cut(); });
  static constexpr std::string_view kLineEnd = "\r\n", kLastChunk = "0\r\n\r\n";
  std::array<char, 24> size_line{};
  while (piece.filled > 0) {
    const int length = std::snprintf(size_line.data(), size_line.size(), "%zx\r\n", piece.filled);
    const std::array<std::span<const char>, 4> chunk{
        std::span<const char>(head), std::span<const char>(size_line.data(), static_cast<std::size_t>(length)),
        std::span<const char>(piece.data(), piece.filled), std::span<const char>(kLineEnd)};
    if (!socket.WriteAll(chunk, kWriteTimeLimit)) return false;
    head = {};
    if (IReplySource* source = stream.Source()) {
      // The rest as one chunk, moved from the source's socket inside the kernel.
      const int64_t count = source->Remaining();
      const int size_length = std::snprintf(size_line.data(), size_line.size(), "%llx\r\n",
                                            static_cast<unsigned long long>(count));
      const std::array<std::span<const char>, 1> size{
          std::span<const char>(size_line.data(), static_cast<std::size_t>(size_length))};
      const bool whole = socket.WriteAll(size, kWriteTimeLimit) &&
                         socket.MoveFrom(source->Descriptor(), count, kWriteTimeLimit);
      source->Moved(whole);
      const std::array<std::span<const char>, 1> line_end{std::span<const char>(kLineEnd)};
      if (!whole || !socket.WriteAll(line_end, kWriteTimeLimit)) return false;
    }
    try {
      piece.filled = stream.Read(piece.Room(), stop);
    } catch (...) {
      return false;
    }
  }
  const std::array<std::span<const char>, 2> last{std::span<const char>(head), std::span<const char>(kLastChunk)};
  return socket.WriteAll(last, kWriteTimeLimit);
}

// Copies a streamed reply to the client, chunked: status and headers leave with the first piece.
// The connection's socket is lent to this thread (`loan`, asked for before the first read) so that
// a piece is read and sent without waking another thread. When it cannot be lent, the pieces go
// through the connection, read while earlier ones are being written, at most kPiecesInFlight
// pieces ahead of the client.
void CopyStream(const restinio::request_handle_t& req, const Reply& reply, const std::stop_token& stop,
                std::shared_ptr<Written> loan) {
  std::array<std::shared_ptr<Piece>, kPiecesInFlight> pieces;
  std::array<std::shared_ptr<Written>, kPiecesInFlight> written;  // the flush of each piece in flight
  std::size_t turn = 0;
  // The first piece is this thread's own, kept for its next copies unless the connection still
  // holds it, so that a copy does not fault in fresh pages for every stream.
  thread_local std::shared_ptr<Piece> own;
  if (!own || own.use_count() > 1) own = std::make_shared<Piece>();
  pieces[turn] = own;
  try {
    pieces[turn]->filled = reply.stream->Read(pieces[turn]->Room().first(kFirstPiece), stop);
  } catch (...) {
    // Nothing has been sent: answered like any unhandled failure.
    loan.reset();
    auto failed = req->create_response(StatusLine(500));
    failed.done();
    return;
  }
  auto socket = loan ? loan->TakeSocket(stop) : nullptr;
  loan.reset();
  auto response = req->create_response<restinio::chunked_output_t>(StatusLine(reply.status));
  AddHeaders(response, reply);
  // Waits until every piece handed over is written; false when one could not be.
  auto all_written = [&written, &stop] {
    bool ok = true;
    for (auto& flush : written) {
      if (flush && !flush->Wait(stop)) ok = false;
      flush.reset();
    }
    return ok;
  };
  // The bytes read before a failure still reach the client, then the connection is cut.
  auto abort = [&response, &all_written] {
    all_written();
    response.append_chunk(restinio::const_buffer(kAbortConnection, sizeof kAbortConnection - 1));
    response.flush();
  };
  if (socket) {
    const std::string head = TakeHead(response);
    const bool copied = !head.empty() && CopyToSocket(*socket, head, *reply.stream, *pieces[turn], stop);
    socket.reset();
    if (!copied) return abort();
    response.append_chunk(restinio::const_buffer(kBodyWritten, sizeof kBodyWritten - 1));
    response.done();
    return;
  }
  if (stop.stop_requested()) return abort();
  while (pieces[turn]->filled > 0) {
    response.append_chunk(pieces[turn]);
    written[turn] = Flush(response);
    turn = (turn + 1) % kPiecesInFlight;
    // The next piece is free again once its last flush has been written.
    bool failed = written[turn] && !written[turn]->Wait(stop);
    written[turn].reset();
    if (!pieces[turn]) pieces[turn] = std::make_shared<Piece>();
    if (!failed) {
      try {
        pieces[turn]->filled = reply.stream->Read(pieces[turn]->Room(), stop);
      } catch (...) {
        failed = true;
      }
    }
    if (failed) return abort();
  }
  if (!all_written()) return abort();
  response.done();
}

// Bytes of a file read and handed to the connection at a time, and how many such pieces a file
// reply may have handed over and not yet seen written: one is written while the next waits
// behind it, so the file is read only as fast as the client takes it. (Measured: larger pieces
// or more of them send no faster and cost more memory.)
constexpr std::size_t kFilePiece = 256 * 1024;
constexpr std::size_t kFilePiecesInFlight = 2;

// Sends a file reply's body piece by piece after its head, which carries the exact length. The
// first piece is read on the worker that made the reply; every following one on the
// connection's I/O thread, in the completion of a piece handed over before it. (A piece handed
// over from another thread is queued behind what the connection's thread is doing, so a second
// piece from the worker could arrive after a third one handed over from a completion.) A write
// that fails (the client has gone) sends nothing more: the connection, as it closes, drops the
// pieces still queued with their completions, and the last of those drops this object and the
// file with it.
class FileSend : public std::enable_shared_from_this<FileSend> {
 public:
  using Response = restinio::response_builder_t<restinio::user_controlled_output_t>;
  using Executor = restinio::asio_ns::io_context::executor_type;

  FileSend(FilePart part, Response response, Executor io)
      : part_(std::move(part)), response_(std::move(response)), io_(std::move(io)) {}

  void Start() {
    std::lock_guard lock(mutex_);
    Fill(1);
  }
  // Lets go of the connection: the server has stopped and nothing more will be written.
  void Release() {
    std::lock_guard lock(mutex_);
    response_.reset();
  }

 private:
  // Reads and hands over pieces until `most` are on their way or the part is all handed over.
  // Runs under the lock.
  void Fill(std::size_t most) {
    while (response_ && !cut_ && in_flight_ < most) {
      // The connection holds a reference to a piece while it writes it; once written, the
      // piece is read into again.
      auto& piece = pieces_[next_];
      if (!piece) piece = std::make_shared<std::string>();
      piece->resize(kFilePiece);
      piece->resize(part_.Read(*piece));
      if (piece->empty() && part_.left() > 0) return Cut();
      if (!piece->empty()) response_->append_body(piece);
      if (part_.left() == 0) {
        response_->done();
        response_.reset();
        return;
      }
      ++in_flight_;
      next_ = (next_ + 1) % kFilePiecesInFlight;
      response_->flush([self = shared_from_this()](const restinio::asio_ns::error_code& error) {
        // A failed write is left alone: the connection is closing and may call this from
        // within a call of ours.
        if (!error) self->Written();
      });
    }
  }
  // A piece has been written (on the connection's I/O thread): its room takes the next one.
  void Written() {
    std::lock_guard lock(mutex_);
    --in_flight_;
    Fill(kFilePiecesInFlight);
  }
  // The file cannot give the bytes the head announced: the connection is closed, so that the
  // client sees the body cut short rather than waiting for bytes that never come. Closed from
  // a call of its own, not from within the connection's call that may be under way.
  void Cut() {
    cut_ = true;
    restinio::asio_ns::post(io_, [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      if (!self->response_) return;
      self->response_->append_body(restinio::const_buffer(kAbortConnection, sizeof kAbortConnection - 1));
      self->response_->flush();
      self->response_.reset();
    });
  }

  std::mutex mutex_;
  FilePart part_;
  std::optional<Response> response_;  // none once everything is handed over, cut or let go
  Executor io_;
  std::array<std::shared_ptr<std::string>, kFilePiecesInFlight> pieces_;
  std::size_t next_ = 0;       // the piece read next
  std::size_t in_flight_ = 0;  // pieces handed over and not yet written
  bool cut_ = false;
};

// The file replies being sent, so that a stopping server can let go of the connections they
// hold: a client that stopped reading would otherwise keep its reply, and the reply its
// connection, for ever.
class FileSends {
 public:
  explicit FileSends(restinio::asio_ns::io_context& io) : io_(io) {}

  // Sends `part` as the body of `response`, whose head is complete.
  void Start(FilePart part, FileSend::Response response) {
    auto send = std::make_shared<FileSend>(std::move(part), std::move(response), io_.get_executor());
    {
      std::lock_guard lock(mutex_);
      std::erase_if(sends_, [](const std::weak_ptr<FileSend>& known) { return known.expired(); });
      sends_.push_back(send);
    }
    send->Start();
  }
  // Once the I/O threads have ended.
  void ReleaseAll() {
    std::vector<std::weak_ptr<FileSend>> sends;
    {
      std::lock_guard lock(mutex_);
      sends.swap(sends_);
    }
    for (auto& known : sends)
      if (auto send = known.lock()) send->Release();
  }

 private:
  restinio::asio_ns::io_context& io_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<FileSend>> sends_;
};

void Send(const restinio::request_handle_t& req, const Reply& reply, bool head, FileSends& file_sends) {
  const auto status = StatusLine(reply.status);
  auto add_headers = [&](auto& response) { AddHeaders(response, reply); };
  if (reply.file) {
    if (head) {
      struct stat info {};
      std::uint64_t size = ::stat(reply.file->c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
      if (reply.file_length) size = *reply.file_length;
      auto response = req->create_response<restinio::user_controlled_output_t>(status);
      add_headers(response);
      response.set_content_length(size);
      response.done();
      return;
    }
    auto part = FilePart::Open(*reply.file, reply.file_offset, reply.file_length);
    if (!part) {
      auto missing = req->create_response(restinio::status_not_found());
      missing.done();
      return;
    }
    auto response = req->create_response<restinio::user_controlled_output_t>(status);
    add_headers(response);
    response.set_content_length(part->size());
    file_sends.Start(std::move(*part), std::move(response));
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
  std::unique_ptr<BodyGate> gate;
  std::unique_ptr<OpenConnections> open_connections;
  restinio::asio_ns::io_context io;
  std::unique_ptr<restinio::http_server_t<Traits>> server;
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<AccountPool> provider_work;
  // Requests that open streams, and the copies of streamed replies: two sets of threads, so that
  // a copy never runs on a thread that has just exchanged a request with the provider. The kernel
  // wakes such a thread on the CPU of the provider's sender, where a copy would wait for the
  // whole segment to be sent before it could read any of it.
  ElasticThreads stream_openers{kOpenerNiceness};
  ElasticThreads stream_copies;
  std::unique_ptr<StreamSlots> stream_slots;
  FileSends file_sends{io};
  std::vector<std::thread> io_threads;
  std::atomic<int> bound_port{0};
  bool running = false;
  std::mutex stop_mutex;

  // Runs on the connection's I/O thread: the request is read off the connection and its stop
  // source registered before it is queued, so a client leaving while it waits cancels it.
  restinio::request_handling_status_t OnRequest(restinio::request_handle_t req) {
    auto source = in_flight.Add(req->connection_id());
    auto request = std::make_shared<Request>(ToRequest(req, *gate));
    request->cancel = source->get_token();
    if (OpensStream(*request)) {
      // A stream past the ceiling is turned away at once, one no thread can be made for as soon
      // as that is known.
      auto slot = stream_slots->Take();
      if (!slot) {
        Answer(req, *request, source, Busy());
      } else {
        stream_openers.Post([this, req, request, source, slot] { Work(req, *request, source, slot); },
                            [this, req, request, source] { Answer(req, *request, source, Busy()); });
      }
    } else if (auto account = ProviderAccount(*request)) {
      provider_work->Post(*account, [this, req = std::move(req), request = std::move(request),
                                     source = std::move(source)] { Work(req, *request, source, nullptr); });
    } else {
      workers->Post([this, req = std::move(req), request = std::move(request), source = std::move(source)] {
        Work(req, *request, source, nullptr);
      });
    }
    return restinio::request_accepted();
  }

  std::optional<std::string> ProviderAccount(const Request& request) const noexcept {
    if (!options.provider_account) return std::nullopt;
    try {
      return options.provider_account(request);
    } catch (...) {
      return std::nullopt;
    }
  }

  // Sends a reply made without the handler.
  void Answer(const restinio::request_handle_t& req, const Request& request,
              const std::shared_ptr<std::stop_source>& source, const Reply& reply) {
    in_flight.Remove(req->connection_id(), source);
    try {
      Send(req, reply, EqualsIgnoreCase(request.method, "HEAD"), file_sends);
    } catch (const std::exception& e) {
      LogLine(std::string("[startup] could not send a reply: ") + e.what());
    }
  }

  bool OpensStream(const Request& request) const noexcept {
    if (!options.streamed) return false;
    try {
      return options.streamed(request);
    } catch (...) {
      return false;
    }
  }

  // `slot`: the stream slot of a request that opens a stream, kept until its copy ends.
  void Work(const restinio::request_handle_t& req, const Request& request,
            const std::shared_ptr<std::stop_source>& source, const std::shared_ptr<void>& slot) {
    const auto connection = req->connection_id();
    Reply reply;
    try {
      reply = handler(request);
    } catch (const std::exception&) {
      reply = Reply::Status(500);  // the failure's text never reaches the client
    } catch (...) {
      reply = Reply::Status(500);
    }
    const bool head = EqualsIgnoreCase(request.method, "HEAD");
    if (reply.stream && !head) {
      // The request stays in flight (its stop token live) until the copy ends.
      std::function<void()> copy = [this, req, reply = std::move(reply), stop = request.cancel, connection, source,
                                     slot, loan = AskForSocket(req)]() mutable {
        try {
          CopyStream(req, reply, stop, std::move(loan));
        } catch (const std::exception& e) {
          LogLine(std::string("[startup] could not send a reply: ") + e.what());
        }
        in_flight.Remove(connection, source);
      };
      // No copy thread to be had: the copy runs on this thread instead.
      if (!stream_copies.Run(copy)) copy();
      return;
    }
    in_flight.Remove(connection, source);
    reply.stream.reset();
    try {
      Send(req, reply, head, file_sends);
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
  if (impl.options.port < 0 || impl.options.port > 65535)
    throw std::runtime_error("cannot listen on " + impl.options.address + ":" + std::to_string(impl.options.port) +
                             ": ports run from 0 to 65535");
  http_parser_set_max_header_size(kMaxHeadBytes);  // the parser's limit is one for the whole process
  impl.workers = std::make_unique<WorkerPool>(std::max<std::size_t>(1, impl.options.worker_threads));
  impl.provider_work = std::make_unique<AccountPool>(impl.options.provider_threads, impl.options.provider_threads_per_account);
  impl.gate = std::make_unique<BodyGate>(impl.options.body_cap, impl.options.max_body_bytes);
  DescriptorBudget budget{impl.options.max_connections, impl.options.max_streams};
  if (impl.options.max_connections == 0) {
    struct rlimit limit {};
    const std::size_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
                                 ? std::size_t{4096}
                                 : static_cast<std::size_t>(limit.rlim_cur);
    budget = BudgetDescriptors(soft, impl.options.max_streams);
  }
  impl.open_connections = std::make_unique<OpenConnections>(budget.connections);
  impl.stream_slots = std::make_unique<StreamSlots>(std::max<std::size_t>(1, budget.streams));
  restinio::server_settings_t<Traits> settings;
  settings.address(impl.options.address)
      .port(static_cast<std::uint16_t>(impl.options.port))
      .request_handler([&impl](restinio::request_handle_t req) { return impl.OnRequest(std::move(req)); })
      .max_pipelined_requests(4)
      // A reply's last small write (a chunked reply's terminator) goes out at once instead of
      // waiting for the client's delayed acknowledgement of the write before it.
      .socket_options_setter([](restinio::socket_options_t& options) {
        options.set_option(restinio::asio_ns::ip::tcp::no_delay{true});
      })
      .handle_request_timeout(std::chrono::hours(24))
      .read_next_http_message_timelimit(impl.options.head_time_limit)
      .write_http_response_timelimit(kWriteTimeLimit)
      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_body_size(impl.options.max_body_bytes))
      .connection_state_listener(std::make_shared<ConnectionListener>(&impl.in_flight, impl.gate.get(), impl.open_connections.get()))
      .acceptor_post_bind_hook([&impl](restinio::asio_ns::ip::tcp::acceptor& acceptor) {
        AcceptorRegistry::Instance().Add(acceptor, impl.open_connections.get());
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
    AcceptorRegistry::Instance().Remove(impl.open_connections.get());
    impl.workers->Stop();
    impl.provider_work->Stop();
    throw std::runtime_error("cannot listen on " + impl.options.address + ":" + std::to_string(impl.options.port) +
                             ": " + e.what());
  }
  impl.running = true;
}

DescriptorBudget BudgetDescriptors(std::size_t soft_limit, std::size_t stream_ceiling) {
  constexpr std::size_t kReserve = 128;
  constexpr std::size_t kPerStream = 5;  // besides the stream's connection
  constexpr std::size_t kLeast = 16;
  const std::size_t available = soft_limit > kReserve + kLeast ? soft_limit - kReserve : kLeast;
  DescriptorBudget budget;
  budget.streams = std::max<std::size_t>(1, std::min(stream_ceiling, available / 2 / (kPerStream + 1)));
  budget.connections = std::max(kLeast, available - std::min(available, budget.streams * kPerStream));
  return budget;
}

std::uint64_t SoftLimitToAsk(std::uint64_t hard, bool hard_unlimited, bool macos, std::uint64_t open_max) {
  if (macos && (hard_unlimited || hard > open_max)) return open_max;
  return hard;
}

std::size_t RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
#if defined(__APPLE__)
  constexpr bool kMacos = true;
  constexpr std::uint64_t kOpenMax = OPEN_MAX;
#else
  constexpr bool kMacos = false;
  constexpr std::uint64_t kOpenMax = 0;
#endif
  const auto wanted = static_cast<rlim_t>(
      SoftLimitToAsk(static_cast<std::uint64_t>(limit.rlim_max), limit.rlim_max == RLIM_INFINITY, kMacos, kOpenMax));
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    struct rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(limit.rlim_cur);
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
  impl.provider_work->Stop();
  impl.stream_openers.JoinAll();  // before the copies: an opener may start one
  impl.stream_copies.JoinAll();
  impl.io.stop();
  for (auto& t : impl.io_threads) t.join();
  impl.io_threads.clear();
  impl.file_sends.ReleaseAll();
  AcceptorRegistry::Instance().Remove(impl.open_connections.get());
}

}  // namespace morvanta::host
