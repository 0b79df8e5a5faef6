#include "host/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "host/body_decoder.h"
#include "host/cancellation.h"
#include "host/http_client_peers.h"
#include "host/http_client_text.h"
#include "host/safe_url.h"
#include "host/url.h"

namespace morvanta::host {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

// Bytes of a streamed body held back while nobody reads (while the headers are awaited) before
// the transfer pauses until the reader comes. A reader's own buffer is filled straight from the
// transfer, and the transfer pauses once that buffer is full.
constexpr std::size_t kStreamBuffer = 64 << 10;
// Bytes libcurl reads from a connection at a time (its own default is 16 KiB). A streamed copy's
// piece fills from one or two reads; each transfer holds this much, so a stream costs about the
// copy's piece and this.
constexpr long kReceiveBuffer = 256 << 10;
// Coded bytes of a compressed body taken from the transfer at a time to be decoded.
constexpr std::size_t kCodedPiece = 64 << 10;
// Decoded bytes a whole-body read of a compressed body adds at a time.
constexpr std::size_t kDecodedPiece = 256 << 10;
// Pooled transfer slots kept idle, each with its own cache of keep-alive connections.
constexpr std::size_t kIdleSlots = 16;
constexpr long kMaxRedirects = 50;
constexpr const char* kProtocols = "http,https";
constexpr const char* kEncodings = "gzip, deflate, br";

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not start");
  });
}

Deadline Earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl follows every 3xx answer that carries a Location header.
bool IsRedirect(int status) { return status >= 300 && status <= 399; }

// Connections kept after a body read straight from them: at most this many, each for at most this
// long (one that the server has closed meanwhile is found out before it is used).
constexpr std::size_t kKeptSockets = 16;
constexpr std::chrono::seconds kKeptFor{60};
// Places remembered as plain (HttpConnectionPool::Plain) at most; the memory starts again after.
constexpr std::size_t kPlainOrigins = 256;

// A kept connection that has nothing to read and has not been closed by the server.
bool Quiet(int socket) {
  pollfd probe{socket, POLLIN | POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) == 0;
}

// Scheme, host and port: where kept connections are filed. Empty for an address that is not
// absolute.
std::string OriginOf(std::string_view address) {
  const auto url = ParseAbsoluteUrl(address);
  if (!url) return {};
  return url->scheme + "://" + url->host + ":" + std::to_string(url->EffectivePort());
}

// The declared Content-Length; none when absent or unreadable.
std::optional<int64_t> DeclaredLength(const HeaderList& headers) {
  const auto text = JoinedHeader(headers, "Content-Length");
  if (!text) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
  return value;
}

// A body of declared length sent as it is (neither chunked nor compressed): its bytes on the
// connection are exactly the body, so it can be read straight from the connection.
std::optional<int64_t> StraightBodyLength(const HeaderList& headers) {
  const auto encoding = JoinedHeader(headers, "Content-Encoding");
  if (JoinedHeader(headers, "Transfer-Encoding") || (encoding && !EqualsIgnoreCase(TrimBlanks(*encoding), "identity")))
    return std::nullopt;
  return DeclaredLength(headers);
}

// The body is sent in a content coding (not "identity").
bool Encoded(const HeaderList& headers) {
  const auto encoding = JoinedHeader(headers, "Content-Encoding");
  return encoding && !TrimBlanks(*encoding).empty() && !EqualsIgnoreCase(TrimBlanks(*encoding), "identity");
}

// The server keeps the connection open after this response.
bool KeepsOpen(const HeaderList& headers) {
  const auto connection = JoinedHeader(headers, "Connection");
  return !connection || connection->find("close") == std::string::npos;
}

std::string Seconds(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

// One libcurl multi handle with its one easy handle. The multi handle keeps the keep-alive
// connections of the transfers run through it; a slot is used by one request at a time.
struct HttpSlot {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::string origin;  // scheme, host and port of the last request, to reuse its connection
};

class HttpConnectionPool {
 public:
  HttpConnectionPool() {
    EnsureCurl();
    share_.reset(curl_share_init());
    if (!share_) throw std::runtime_error("libcurl could not make a share handle");
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &HttpConnectionPool::Lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &HttpConnectionPool::Unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  CURLSH* share() const { return share_.get(); }

  // An idle slot, preferably one that last talked to `origin`; a new one when none is idle.
  std::unique_ptr<HttpSlot> Take(const std::string& origin) {
    {
      std::lock_guard lock(mutex_);
      auto match = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& slot) { return slot->origin == origin; });
      if (match == idle_.rend() && !idle_.empty()) match = idle_.rbegin();
      if (match != idle_.rend()) {
        auto slot = std::move(*match);
        idle_.erase(std::next(match).base());
        return slot;
      }
    }
    auto slot = std::make_unique<HttpSlot>();
    slot->multi.reset(curl_multi_init());
    slot->easy.reset(curl_easy_init());
    if (!slot->multi || !slot->easy) throw std::runtime_error("libcurl could not make a transfer handle");
    return slot;
  }

  ~HttpConnectionPool() {
    for (const auto& kept : kept_) ::close(kept.socket);
  }

  // A kept connection of `origin` that is still open, taken out of the pool; -1 when there is none.
  int TakeSocket(const std::string& origin) {
    std::lock_guard lock(mutex_);
    const auto now = SteadyClock::now();
    for (auto it = kept_.end(); it != kept_.begin();) {
      --it;
      if (it->origin != origin) continue;
      const int socket = it->socket;
      const bool usable = now - it->since < kKeptFor && Quiet(socket);
      it = kept_.erase(it);
      if (usable) return socket;
      ::close(socket);
    }
    return -1;
  }

  // Places whose streamed answers are not read straight from their connections (they redirect,
  // or their bodies are chunked or compressed): their streamed requests go through the library
  // and its own kept connections, like any other.
  bool Plain(const std::string& origin) {
    std::lock_guard lock(mutex_);
    return plain_.contains(origin);
  }
  void MarkPlain(const std::string& origin) {
    std::lock_guard lock(mutex_);
    if (plain_.size() >= kPlainOrigins) plain_.clear();
    plain_.insert(origin);
  }

  // Keeps the connection `socket` of `origin`, at the end of a response, for a later request.
  void KeepSocket(const std::string& origin, int socket) {
    Kept kept{origin, socket, SteadyClock::now()};
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const Kept& old) {
      if (kept.since - old.since < kKeptFor) return false;
      ::close(old.socket);
      return true;
    });
    if (kept_.size() >= kKeptSockets) {
      ::close(kept_.front().socket);
      kept_.erase(kept_.begin());
    }
    kept_.push_back(std::move(kept));
  }

  void Give(std::unique_ptr<HttpSlot> slot) {
    std::unique_ptr<HttpSlot> dropped;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(slot));
    if (idle_.size() > kIdleSlots) {
      dropped = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpConnectionPool*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpConnectionPool*>(user)->locks_[Index(data)].unlock();
  }
  static std::size_t Index(curl_lock_data data) {
    return std::min<std::size_t>(static_cast<std::size_t>(data), kLocks - 1);
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  struct Kept {
    std::string origin;
    int socket;
    SteadyClock::time_point since;
  };
  std::mutex mutex_;
  std::vector<std::unique_ptr<HttpSlot>> idle_;
  std::vector<Kept> kept_;  // the most recently kept at the back
  std::unordered_set<std::string> plain_;
};

std::shared_ptr<HttpConnectionPool> NewHttpConnectionPool() { return std::make_shared<HttpConnectionPool>(); }

// A numeric address and a port as one IPv6 socket address (an IPv4 address in its mapped form);
// none when the text is not a numeric address.
static std::optional<sockaddr_in6> SocketAddressOf(const char* numeric, int port) {
  sockaddr_in6 out{};
  out.sin6_family = AF_INET6;
  out.sin6_port = htons(static_cast<uint16_t>(port));
  std::string text(numeric);
  text = text.substr(0, text.find('%'));
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out.sin6_addr.s6_addr[10] = 0xff;
    out.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&out.sin6_addr.s6_addr[12], &v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &out.sin6_addr) == 1) return out;
  return std::nullopt;
}

// One exchange, from sending until the response is released.
struct HttpTransfer {
  std::shared_ptr<HttpConnectionPool> pool;
  std::unique_ptr<HttpSlot> slot;
  bool added = false;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  std::string log_url;  // the asked address in its log form
  bool follow_redirects = true;
  bool refuse_this_machine = false;  // PeerPolicy::kNotThisMachine
  std::shared_ptr<ProviderPeers> provider_peers;  // the places on this machine still allowed
  std::string account_address;  // HttpRequest::account_address
  bool peer_refused = false;  // the peer policy refused a connection of this exchange
  // HttpClientOptions::body_sockets: every connection of the exchange is opened (or taken from
  // the kept ones) and closed (or kept) here, never cached by the library. `origin` is the place
  // kept connections are filed under; `sockets` the connections the library holds now; `raw` the
  // body of an exchange made on a kept connection without the library (then there is no slot).
  bool body_sockets = false;
  std::string origin;
  std::vector<int> sockets;
  std::unique_ptr<HttpBodySocket> raw;
  bool body_taken = false;
  std::size_t delivered = 0;  // body bytes handed out of the transfer so far
  std::optional<std::size_t> max_body;  // HttpRequest::max_body
  bool too_long = false;                // the body went past max_body: the transfer was stopped
  bool decompress = false;              // HttpClientOptions::decompress
  // The body's content coding undone as it is read (the library hands the coded bytes over):
  // the decoder once the headers have been looked at, the coded bytes taken from the transfer
  // and not yet decoded, and the decoded bytes handed out so far.
  std::optional<std::unique_ptr<BodyDecoder>> decoder;
  std::string coded;
  std::size_t coded_pos = 0;
  std::size_t decoded = 0;
  // ReadUpTo in progress: once more than this many bytes are held, the transfer is stopped.
  std::optional<std::size_t> hold_at_most;
  std::array<char, CURL_ERROR_SIZE> error_text{};

  std::optional<std::chrono::milliseconds> timeout, budget;
  std::optional<std::chrono::seconds> stall_limit;
  Deadline timeout_deadline, budget_deadline;

  // The response as it arrives.
  int status = 0;
  HeaderList headers;
  bool headers_done = false;
  std::string final_url;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string body;  // held back: arrived while no reader's buffer had room
  std::size_t body_pos = 0;
  bool paused = false;
  std::size_t pause_above = kStreamBuffer;
  // The buffer of the Read in progress, filled first, and how much of it is filled.
  std::span<char> direct;
  std::size_t direct_used = 0;

  // What the transfer in progress answers to (read by the progress callback).
  const std::stop_token* stop = nullptr;
  Deadline pump_deadline;

  ~HttpTransfer() { ReleaseSlot(); }

  // Ends the exchange; an unfinished one closes its connection.
  void ReleaseSlot() {
    if (!slot) return;
    if (added) curl_multi_remove_handle(slot->multi.get(), slot->easy.get());
    added = false;
    curl_easy_reset(slot->easy.get());
    pool->Give(std::move(slot));
  }

  bool HasLocation() const {
    return std::any_of(headers.begin(), headers.end(),
                       [](const auto& header) { return EqualsIgnoreCase(header.first, "Location"); });
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<HttpTransfer*>(user);
    const size_t length = size * count;
    if (t.headers_done) return length;  // trailers
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      t.headers.clear();
      t.status = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        auto code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t.status);
      }
      return length;
    }
    line = TrimBlanks(line);
    if (line.empty()) {
      const bool interim = t.status >= 100 && t.status < 200;
      const bool followed = t.follow_redirects && IsRedirect(t.status) && t.HasLocation();
      if (!interim && !followed) t.headers_done = true;
      return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    t.headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))), std::string(TrimBlanks(line.substr(colon + 1))));
    return length;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<HttpTransfer*>(user);
    const std::size_t length = size * count;
    // Returning less than `length` ends the transfer at once. The bytes counted are those that
    // came (a compressed body's coded bytes; its decoded ones are counted as they are decoded).
    if (t.max_body && length > *t.max_body - std::min(*t.max_body, t.delivered)) {
      t.too_long = true;
      return 0;
    }
    if (t.hold_at_most && t.body.size() - t.body_pos > *t.hold_at_most) return 0;
    if (!t.direct.empty()) {
      // A reader waits: its buffer first, what does not fit is held back for its next Read, and
      // once its buffer is full the transfer waits for that Read.
      const std::size_t room = t.direct.size() - t.direct_used;
      if (room == 0) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      const std::size_t taken = std::min(room, length);
      std::memcpy(t.direct.data() + t.direct_used, data, taken);
      t.direct_used += taken;
      if (taken < length) t.body.append(data + taken, length - taken);
      t.delivered += length;
      return length;
    }
    if (t.body.size() - t.body_pos >= t.pause_above) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.body.append(data, length);
    t.delivered += length;
    return length;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<HttpTransfer*>(user);
    if (t.stop && t.stop->stop_requested()) return 1;
    if (t.pump_deadline && SteadyClock::now() >= *t.pump_deadline) return 1;
    return 0;
  }

  // On a new connection. PeerPolicy::kNotThisMachine: the socket is never made for a refused
  // address (the connection then tries the name's next address, if any). Body sockets: the
  // exchange notes the connections it opens.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto& t = *static_cast<HttpTransfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && t.Refuses(&address->addr)) {
      t.peer_refused = true;
      return CURL_SOCKET_BAD;
    }
    const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket >= 0 && t.body_sockets) t.sockets.push_back(socket);
    return socket;
  }

  // Every connection the library lets go of. One whose response has been read exactly to its end
  // (a declared length, neither chunked nor compressed) and that the server keeps open is kept
  // for a later request; any other is closed.
  static int OnCloseSocket(void* user, curl_socket_t socket) {
    auto& t = *static_cast<HttpTransfer*>(user);
    std::erase(t.sockets, socket);
    char* address = nullptr;
    if (t.EndsCleanly() && curl_easy_getinfo(t.slot->easy.get(), CURLINFO_EFFECTIVE_URL, &address) == CURLE_OK &&
        address != nullptr) {
      if (auto origin = OriginOf(address); !origin.empty()) {
        t.pool->KeepSocket(origin, socket);
        return 0;
      }
    }
    return ::close(socket);
  }

  // The response has been read exactly to its end, its connection can carry another request.
  bool EndsCleanly() const {
    if (body_taken || !headers_done || status < 200 || !slot) return false;
    long version = 0;
    if (curl_easy_getinfo(slot->easy.get(), CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        version != CURL_HTTP_VERSION_1_1)
      return false;
    const auto length = StraightBodyLength(headers);
    return length && *length == static_cast<int64_t>(delivered) && KeepsOpen(headers);
  }

  // Whether the peer policy refuses the peer `address`.
  bool Refuses(const sockaddr* address) const {
    if (!refuse_this_machine) return false;
    if (provider_peers) return !provider_peers->Allows(address, account_address);
    return IsThisMachinePeer(address) && (account_address.empty() || !IsPlaceOf(address, account_address));
  }

  // PeerPolicy::kNotThisMachine, before each request on a new or reused connection (a kept-alive
  // connection may have been opened by a client with another policy).
  static int OnPrerequest(void* user, char* primary_ip, char*, int primary_port, int) {
    auto& t = *static_cast<HttpTransfer*>(user);
    const auto peer = primary_ip != nullptr ? SocketAddressOf(primary_ip, primary_port) : std::nullopt;
    const bool refused = !peer || t.Refuses(reinterpret_cast<const sockaddr*>(&*peer));
    if (refused) {
      t.peer_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  [[noreturn]] void ThrowTooLong() const {
    throw HttpError(HttpFailure::Network,
                    "The reply from " + log_url + " is longer than " + std::to_string(*max_body) + " bytes");
  }

  [[noreturn]] void ThrowTimedOut() const {
    const auto now = SteadyClock::now();
    if (budget_deadline && now >= *budget_deadline && (!timeout_deadline || *budget_deadline <= *timeout_deadline))
      throw HttpError(HttpFailure::TimedOut, "The request to " + log_url + " ran out of its " + Seconds(*budget) + " budget");
    throw HttpError(HttpFailure::TimedOut,
                    "No answer from " + log_url + " within " + (timeout ? Seconds(*timeout) : std::string("the time allowed")));
  }

  // Throws what a finished, failed transfer means.
  [[noreturn]] void ThrowFailure(const std::stop_token& token) const {
    if (too_long) ThrowTooLong();
    if (peer_refused && (result == CURLE_ABORTED_BY_CALLBACK || result == CURLE_COULDNT_CONNECT))
      throw HttpError(HttpFailure::RefusedPeer, "The request to " + log_url + " was not sent: it would reach this machine");
    switch (result) {
      case CURLE_ABORTED_BY_CALLBACK:
        if (token.stop_requested()) throw OperationCancelled();
        ThrowTimedOut();
      case CURLE_OPERATION_TIMEDOUT: {
        // Our own deadlines end transfers through the progress callback; libcurl's own
        // time-out is the stall limit (or its connect time-out).
        const auto now = SteadyClock::now();
        if ((timeout_deadline && now >= *timeout_deadline) || (budget_deadline && now >= *budget_deadline))
          ThrowTimedOut();
        throw HttpError(HttpFailure::TimedOut, "The transfer from " + log_url + " stalled");
      }
      case CURLE_UNSUPPORTED_PROTOCOL:
        throw HttpError(HttpFailure::UnsupportedScheme,
                        "The request to " + log_url + " was sent to an address that is not http or https");
      case CURLE_URL_MALFORMAT:
        throw HttpError(HttpFailure::BadAddress, "The address " + log_url + " is malformed");
      default: {
        std::string message = "The request to " + log_url + " failed: " + curl_easy_strerror(result);
        if (error_text[0] != '\0') message += " (" + SafeUrl::ScrubText(error_text.data()) + ")";
        throw HttpError(HttpFailure::Network, message);
      }
    }
  }

  // Drives the transfer until `done` holds or the transfer ends. Throws OperationCancelled when
  // `token` fires and TimedOut at `deadline`.
  void Pump(const std::stop_token& token, Deadline deadline, const std::function<bool()>& done) {
    CURLM* multi = slot->multi.get();
    std::stop_callback wake(token, [multi] { curl_multi_wakeup(multi); });
    stop = &token;
    pump_deadline = deadline;
    struct Reset {
      HttpTransfer& t;
      ~Reset() {
        t.stop = nullptr;
        t.pump_deadline.reset();
      }
    } reset{*this};
    while (true) {
      int running = 0;
      const CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK)
        throw HttpError(HttpFailure::Network, "The request to " + log_url + " failed: " + curl_multi_strerror(code));
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          finished = true;
          result = message->data.result;
        }
      }
      if (finished || done()) return;
      if (token.stop_requested()) throw OperationCancelled();
      int wait_ms = 1000;
      if (deadline) {
        const auto now = SteadyClock::now();
        if (now >= *deadline) ThrowTimedOut();
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, remaining));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  void Resume() {
    if (!paused) return;
    paused = false;
    curl_easy_pause(slot->easy.get(), CURLPAUSE_CONT);
  }
};

namespace {

// The exchange of `request` to `origin`: its pool, log form (`log_url`), deadlines and stall limit.
std::unique_ptr<HttpTransfer> NewTransfer(const std::shared_ptr<HttpConnectionPool>& pool,
                                          const HttpClientOptions& options, const HttpRequest& request,
                                          const std::string& origin, std::string log_url) {
  auto transfer = std::make_unique<HttpTransfer>();
  transfer->pool = pool;
  transfer->log_url = std::move(log_url);
  transfer->origin = origin;
  transfer->stall_limit = options.stall_limit;
  transfer->timeout = options.timeout;
  transfer->budget = request.budget;
  transfer->max_body = request.max_body;
  transfer->decompress = options.decompress;
  const auto now = SteadyClock::now();
  if (options.timeout) transfer->timeout_deadline = now + *options.timeout;
  if (request.budget) transfer->budget_deadline = now + *request.budget;
  return transfer;
}

}  // namespace

HttpResponse::HttpResponse(std::unique_ptr<HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return transfer_->status; }
const std::string& HttpResponse::final_url() const { return transfer_->final_url; }
const HeaderList& HttpResponse::headers() const { return transfer_->headers; }

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  return JoinedHeader(transfer_->headers, name);
}

std::optional<int64_t> HttpResponse::content_length() const { return DeclaredLength(transfer_->headers); }

namespace {

// The body's decoder, looked up on its first read; null when the body comes as it is.
BodyDecoder* DecoderOf(HttpTransfer& t) {
  if (!t.decoder) {
    const auto coding = JoinedHeader(t.headers, "Content-Encoding");
    try {
      t.decoder = t.decompress && Encoded(t.headers) ? BodyDecoder::For(*coding) : nullptr;
    } catch (const BodyDecodingError& error) {
      throw HttpError(HttpFailure::Network, "The reply from " + t.log_url + " cannot be read: " + error.what());
    }
  }
  return t.decoder->get();
}

// Up to `buffer.size()` bytes of the body as they came; 0 at its end.
std::size_t ReadCoded(HttpTransfer& t, std::span<char> buffer, const std::stop_token& stop, Deadline deadline) {
  if (buffer.empty()) return 0;
  if (t.body_pos < t.body.size()) {
    // Bytes held back come first.
    const std::size_t count = std::min(buffer.size(), t.body.size() - t.body_pos);
    std::memcpy(buffer.data(), t.body.data() + t.body_pos, count);
    t.body_pos += count;
    if (t.body_pos == t.body.size()) {
      t.body.clear();
      t.body_pos = 0;
    }
    return count;
  }
  t.body.clear();
  t.body_pos = 0;
  // The transfer writes straight into `buffer` (a paused one as soon as it resumes).
  t.direct = buffer;
  t.direct_used = 0;
  struct Reset {
    HttpTransfer& t;
    ~Reset() {
      t.direct = {};
      t.direct_used = 0;
    }
  } reset{t};
  while (t.direct_used == 0) {
    if (t.paused) {
      t.Resume();
      continue;
    }
    if (t.finished) {
      if (t.result != CURLE_OK) t.ThrowFailure(stop);
      return 0;
    }
    t.Pump(stop, deadline, [&t] { return t.direct_used > 0; });
  }
  return t.direct_used;
}

// Up to `buffer.size()` decoded bytes of a coded body; 0 at its end. Coded bytes are taken from
// the transfer only as the decoder needs them, and never more is decoded than the request's
// limit and one byte (which fails the read).
std::size_t ReadDecoded(HttpTransfer& t, BodyDecoder& decoder, std::span<char> buffer, const std::stop_token& stop,
                        Deadline deadline) {
  if (buffer.empty()) return 0;
  if (t.max_body) buffer = buffer.first(std::min(buffer.size(), *t.max_body - t.decoded + 1));
  for (;;) {
    std::string_view input(t.coded.data() + t.coded_pos, t.coded.size() - t.coded_pos);
    const std::size_t offered = input.size();
    std::size_t written = 0;
    try {
      written = decoder.Decode(input, buffer);
    } catch (const BodyDecodingError& error) {
      throw HttpError(HttpFailure::Network, "The reply from " + t.log_url + " cannot be read: " + error.what());
    }
    t.coded_pos = t.coded.size() - input.size();
    if (written > 0) {
      t.decoded += written;
      if (t.max_body && t.decoded > *t.max_body) t.ThrowTooLong();
      return written;
    }
    if (decoder.finished()) return 0;  // bytes after the coded stream are not part of the body
    if (!input.empty()) {
      if (input.size() < offered) continue;
      throw HttpError(HttpFailure::Network, "The reply from " + t.log_url + " cannot be read: its coding stalls");
    }
    t.coded.resize(kCodedPiece);
    t.coded_pos = 0;
    const std::size_t got = ReadCoded(t, std::span<char>(t.coded.data(), t.coded.size()), stop, deadline);
    t.coded.resize(got);
    if (got == 0) {
      // An empty body (a HEAD or 304 reply that names its coding) has nothing to decode; a body
      // that ends inside its coded stream was cut short, and what it decoded to so far is not the
      // reply.
      if (t.delivered == 0) return 0;
      throw HttpError(HttpFailure::Network, "The reply from " + t.log_url + " cannot be read: it ends before its coding does");
    }
  }
}

// The rest of a coded body, decoded, while `more(out)` holds.
std::string ReadDecodedWhile(HttpTransfer& t, BodyDecoder& decoder, const std::stop_token& stop, Deadline deadline,
                             const std::function<bool(const std::string&)>& more) {
  std::string out;
  while (more(out)) {
    const std::size_t size = out.size();
    // Room grows by doubling, but never past what the limit lets the body reach: once doubling
    // would come near that, the room goes there at once (a body at its limit is never copied
    // into room for twice as much).
    if (out.capacity() < size + kDecodedPiece) {
      const std::size_t most = t.max_body ? *t.max_body - std::min(*t.max_body, t.decoded) + size + 1
                                          : std::numeric_limits<std::size_t>::max();
      const std::size_t doubled = 2 * out.capacity();
      out.reserve(doubled + kDecodedPiece >= most ? most : std::max(doubled, size + kDecodedPiece));
    }
    const std::size_t piece = std::min(kDecodedPiece, out.capacity() - size);
    out.resize(size + piece);
    const std::size_t got = ReadDecoded(t, decoder, std::span<char>(out.data() + size, piece), stop, deadline);
    out.resize(size + got);
    if (got == 0) break;
  }
  return out;
}

}  // namespace

std::size_t HttpResponse::Read(std::span<char> buffer, std::stop_token stop) {
  if (!transfer_ || transfer_->body_taken) throw std::logic_error("The response's body has been released");
  auto& t = *transfer_;
  if (t.raw) return t.raw->Read(buffer, stop);
  if (BodyDecoder* decoder = DecoderOf(t)) return ReadDecoded(t, *decoder, buffer, stop, t.timeout_deadline);
  return ReadCoded(t, buffer, stop, t.timeout_deadline);
}

std::string HttpResponse::ReadAll(std::stop_token stop) {
  if (!transfer_ || transfer_->body_taken) throw std::logic_error("The response's body has been released");
  auto& t = *transfer_;
  if (t.raw) return ReadUpTo(std::numeric_limits<std::size_t>::max(), stop);
  if (BodyDecoder* decoder = DecoderOf(t))
    return ReadDecodedWhile(t, *decoder, stop, Earliest(t.timeout_deadline, t.budget_deadline),
                            [](const std::string&) { return true; });
  t.pause_above = std::numeric_limits<std::size_t>::max();
  t.Resume();
  if (!t.finished) t.Pump(stop, Earliest(t.timeout_deadline, t.budget_deadline), [] { return false; });
  if (t.result != CURLE_OK) t.ThrowFailure(stop);
  std::string out = t.body_pos == 0 ? std::move(t.body) : t.body.substr(t.body_pos);
  t.body.clear();
  t.body_pos = 0;
  return out;
}

std::string HttpResponse::ReadUpTo(std::size_t limit, std::stop_token stop) {
  if (!transfer_ || transfer_->body_taken) throw std::logic_error("The response's body has been released");
  auto& t = *transfer_;
  if (t.raw) {
    t.raw->deadline_ = Earliest(t.timeout_deadline, t.budget_deadline);
    std::string out;
    std::array<char, 65536> buffer;
    while (out.size() <= limit) {
      const std::size_t count = t.raw->Read(buffer, stop);
      if (count == 0) break;
      out.append(buffer.data(), count);
    }
    t.raw->deadline_ = t.timeout_deadline;
    return out;
  }
  if (BodyDecoder* decoder = DecoderOf(t))
    return ReadDecodedWhile(t, *decoder, stop, Earliest(t.timeout_deadline, t.budget_deadline),
                            [limit](const std::string& out) { return out.size() <= limit; });
  t.pause_above = std::numeric_limits<std::size_t>::max();
  t.Resume();
  auto over = [&t, limit] { return t.body.size() - t.body_pos > limit; };
  t.hold_at_most = limit;
  struct Reset {
    HttpTransfer& t;
    ~Reset() { t.hold_at_most.reset(); }
  } reset{t};
  if (!t.finished && !over()) t.Pump(stop, Earliest(t.timeout_deadline, t.budget_deadline), over);
  if (!over() && t.result != CURLE_OK) t.ThrowFailure(stop);
  std::string out = t.body_pos == 0 ? std::move(t.body) : t.body.substr(t.body_pos);
  t.body.clear();
  t.body_pos = 0;
  return out;
}

std::unique_ptr<HttpBodySocket> HttpResponse::TakeBody() {
  if (!transfer_ || transfer_->body_taken) throw std::logic_error("The response's body has been released");
  auto& t = *transfer_;
  if (t.raw) {
    t.body_taken = true;
    return std::move(t.raw);
  }
  if (!t.body_sockets || t.finished || t.delivered > t.body.size() - t.body_pos) return nullptr;
  CURL* easy = t.slot->easy.get();
  long version = 0;
  char* scheme = nullptr;
  long local_port = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version != CURL_HTTP_VERSION_1_1 ||
      curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr ||
      !EqualsIgnoreCase(scheme, "http") || curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK ||
      OriginOf(t.final_url) != t.origin) {
    t.pool->MarkPlain(t.origin);
    return nullptr;
  }
  // The connection of this response: of the ones the exchange holds, the one on its local port.
  int socket = -1;
  for (const int held : t.sockets) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(held, reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
    const int port = local.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                     : local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                   : -1;
    if (port == local_port) socket = held;
  }
  const auto length = StraightBodyLength(t.headers);
  if (socket < 0 || !length) {
    t.pool->MarkPlain(t.origin);
    return nullptr;
  }
  // Whatever the transfer has read and holds back comes out of it first; it reads nothing more.
  t.pause_above = std::numeric_limits<std::size_t>::max();
  t.Resume();
  const auto remaining = *length - static_cast<int64_t>(t.delivered);
  if (t.finished || remaining < 0) return nullptr;
  const int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  auto body = HttpBodySocket::Over(t, own, t.body.substr(t.body_pos), remaining, KeepsOpen(t.headers));
  t.body.clear();
  t.body_pos = 0;
  t.body_taken = true;
  // The exchange ends unfinished: the library lets its own descriptor of the connection go, and
  // this body's descriptor keeps the connection open.
  t.ReleaseSlot();
  return body;
}

std::unique_ptr<HttpBodySocket> HttpBodySocket::Over(const HttpTransfer& transfer, int socket, std::string held,
                                                     int64_t remaining, bool reusable) {
  std::unique_ptr<HttpBodySocket> body(new HttpBodySocket);
  body->pool_ = transfer.pool;
  body->origin_ = transfer.origin;
  body->log_url_ = transfer.log_url;
  body->socket_ = socket;
  body->held_ = std::move(held);
  body->remaining_ = remaining;
  body->reusable_ = reusable;
  body->deadline_ = transfer.timeout_deadline;
  body->stall_limit_ = transfer.stall_limit;
  return body;
}

HttpBodySocket::~HttpBodySocket() {
  if (socket_ < 0) return;
  if (!failed_ && reusable_ && remaining_ == 0 && held_pos_ == held_.size() && !origin_.empty() && pool_)
    pool_->KeepSocket(origin_, socket_);
  else
    ::close(socket_);
}

IReplySource* HttpBodySocket::Source() {
  return held_pos_ == held_.size() && remaining_ > 0 && !failed_ ? this : nullptr;
}

void HttpBodySocket::Moved(bool whole) {
  if (whole)
    remaining_ = 0;
  else
    failed_ = true;
}

std::size_t HttpBodySocket::Read(std::span<char> buffer, std::stop_token stop) {
  if (buffer.empty()) return 0;
  if (held_pos_ < held_.size()) {
    const std::size_t count = std::min(buffer.size(), held_.size() - held_pos_);
    std::memcpy(buffer.data(), held_.data() + held_pos_, count);
    held_pos_ += count;
    if (held_pos_ == held_.size()) {
      held_.clear();
      held_pos_ = 0;
    }
    return count;
  }
  if (remaining_ == 0) return 0;
  if (failed_)
    throw HttpError(HttpFailure::Network, "The request to " + log_url_ + " failed: the body was left unread");
  // A stop shuts the connection down, which ends a wait for it at once.
  std::stop_callback cut(stop, [socket = socket_] { ::shutdown(socket, SHUT_RDWR); });
  std::size_t filled = 0;
  while (filled < buffer.size() && remaining_ > 0) {
    const std::size_t want = std::min<std::size_t>(buffer.size() - filled, static_cast<std::size_t>(remaining_));
    const ssize_t got = ::recv(socket_, buffer.data() + filled, want, MSG_DONTWAIT);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      remaining_ -= got;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (filled > 0) break;  // what is there goes out now
      int wait_ms = -1;
      bool by_deadline = false;
      if (stall_limit_) wait_ms = static_cast<int>(std::chrono::milliseconds(*stall_limit_).count());
      if (deadline_) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now()).count();
        if (wait_ms < 0 || left <= wait_ms) {
          wait_ms = static_cast<int>(std::max<int64_t>(0, left));
          by_deadline = true;
        }
      }
      pollfd ready{socket_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, wait_ms);
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        failed_ = true;
        if (stop.stop_requested()) throw OperationCancelled();
        throw HttpError(HttpFailure::TimedOut, by_deadline ? "No answer from " + log_url_ + " within the time allowed"
                                                           : "The transfer from " + log_url_ + " stalled");
      }
      continue;
    }
    failed_ = true;
    if (stop.stop_requested()) throw OperationCancelled();
    throw HttpError(HttpFailure::Network,
                    "The request to " + log_url_ + " failed: " +
                        (got == 0 ? std::string("the body was cut short") : std::string(std::strerror(errno))));
  }
  if (stop.stop_requested()) {
    failed_ = true;  // the stop may have shut the connection down
    if (remaining_ > 0) throw OperationCancelled();
  }
  return filled;
}

std::string HttpResponse::ReadText(std::stop_token stop) {
  auto bytes = ReadAll(stop);
  auto type = content_type();
  return DecodeBodyText(bytes, type ? std::optional<std::string_view>(*type) : std::nullopt);
}

HttpClient::HttpClient(std::shared_ptr<HttpConnectionPool> pool, HttpClientOptions options)
    : pool_(std::move(pool)), options_(std::move(options)) {}

HttpResponse HttpClient::Send(const HttpRequest& request, std::stop_token stop) const {
  if (OwnsConnections(request))
    if (auto response = SendOnKeptConnection(request, stop)) return std::move(*response);
  return SendThroughLibrary(request, stop);
}

bool HttpClient::OwnsConnections(const HttpRequest& request) const {
  return options_.body_sockets && request.streamed && !request.max_body;
}

HttpResponse HttpClient::SendThroughLibrary(const HttpRequest& request, const std::stop_token& stop) const {
  const std::string log_url = SafeUrl::ForLog(request.url);
  const auto url = ParseAbsoluteUrl(request.url);
  if (!url) throw HttpError(HttpFailure::BadAddress, "The address " + log_url + " is not an absolute address");
  if (url->scheme != "http" && url->scheme != "https")
    throw HttpError(HttpFailure::UnsupportedScheme, "Only http and https addresses are fetched, not " + url->scheme + ":");
  ThrowIfStopped(stop);

  const std::string origin = OriginOf(request.url);
  auto transfer = NewTransfer(pool_, options_, request, origin, log_url);
  transfer->slot = pool_->Take(origin);
  transfer->slot->origin = origin;
  transfer->follow_redirects = options_.follow_redirects;
  transfer->refuse_this_machine = options_.peers == PeerPolicy::kNotThisMachine;
  transfer->provider_peers = options_.provider_peers;
  transfer->account_address = request.account_address;
  transfer->body_sockets = OwnsConnections(request) && !pool_->Plain(origin);

  auto add_header = [&](const std::string& name, const std::string& value) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* head = curl_slist_append(transfer->header_list.get(), line.c_str());
    if (!head) throw std::bad_alloc();
    if (!transfer->header_list) transfer->header_list.reset(head);
  };
  for (const auto& [name, value] : options_.default_headers) {
    const bool overridden = std::any_of(request.headers.begin(), request.headers.end(),
                                        [&](const auto& header) { return EqualsIgnoreCase(header.first, name); });
    if (!overridden) add_header(name, value);
  }
  for (const auto& [name, value] : request.headers) add_header(name, value);

  CURL* easy = transfer->slot->easy.get();
  HttpTransfer* raw = transfer.get();
  curl_easy_setopt(easy, CURLOPT_SHARE, pool_->share());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (options_.decompress) {
    // The codings are asked for, but undone here as the body is read (HttpResponse::Read), so
    // that a body is never decoded further ahead of its reader than the reader asks for.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, kEncodings);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (transfer->header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list.get());
  if (options_.stall_limit) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_limit->count()));
  }
  for (const auto& entry : options_.connect_to) {
    curl_slist* head = curl_slist_append(transfer->connect_to.get(), entry.c_str());
    if (!head) throw std::bad_alloc();
    if (!transfer->connect_to) transfer->connect_to.reset(head);
  }
  if (transfer->connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer->connect_to.get());
  if (options_.peers == PeerPolicy::kNotThisMachine || transfer->body_sockets) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &HttpTransfer::OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, raw);
  }
  if (transfer->body_sockets) {
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &HttpTransfer::OnCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, raw);
    // Connections are kept here, not in the library's cache (see HttpTransfer::sockets).
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (options_.peers == PeerPolicy::kNotThisMachine) {
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &HttpTransfer::OnPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, raw);
  }
  std::string range;
  if (request.range) {
    range = std::to_string(request.range->from) + "-" + (request.range->to ? std::to_string(*request.range->to) : "");
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, raw);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, raw);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, raw);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, raw->error_text.data());

  if (curl_multi_add_handle(transfer->slot->multi.get(), easy) != CURLM_OK)
    throw HttpError(HttpFailure::Network, "The request to " + log_url + " could not be started");
  transfer->added = true;

  HttpResponse response(std::move(transfer));
  auto& t = *response.transfer_;
  t.Pump(stop, Earliest(t.timeout_deadline, t.budget_deadline), [&t] { return t.headers_done; });
  if (!t.headers_done) {
    if (t.result != CURLE_OK) t.ThrowFailure(stop);
    t.headers_done = true;
  }
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  t.final_url = effective ? effective : request.url;
  return response;
}

namespace {

// Bytes of a response head read at most.
constexpr std::size_t kMaxHead = 64 << 10;

// Writes or reads on a kept connection within `deadline`; a stop shuts the connection down.
class KeptExchange {
 public:
  KeptExchange(int socket, Deadline deadline, const std::stop_token& stop)
      : socket_(socket), deadline_(deadline), stop_(stop), cut_(stop, [socket] { ::shutdown(socket, SHUT_RDWR); }) {}

  // False when the connection failed or was closed; throws when the deadline passed or the stop
  // fired.
  bool SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }
  // Appends what arrives to `into`; false at the end of the connection or when it failed.
  bool Receive(std::string& into) {
    std::array<char, 16384> buffer;
    for (;;) {
      const ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(got));
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLIN)) return false;
        continue;
      }
      ThrowIfStopped(stop_);
      return false;
    }
  }

 private:
  bool Wait(short events) {
    int wait_ms = -1;
    if (deadline_) {
      wait_ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now()).count()));
    }
    pollfd ready{socket_, events, 0};
    const int polled = ::poll(&ready, 1, wait_ms);
    ThrowIfStopped(stop_);
    if (polled == 0) throw Expired();
    return polled > 0 || errno == EINTR;
  }

 public:
  struct Expired {};

 private:
  int socket_;
  Deadline deadline_;
  const std::stop_token& stop_;
  std::stop_callback<std::function<void()>> cut_;
};

// No byte that could end a request line or a header line early.
bool Printable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

}  // namespace

std::optional<HttpResponse> HttpClient::SendOnKeptConnection(const HttpRequest& request,
                                                              const std::stop_token& stop) const {
  const auto url = ParseAbsoluteUrl(request.url);
  if (!url || url->scheme != "http" || !url->user_info.empty() || !Printable(url->host) || !Printable(url->path) ||
      !Printable(url->query))
    return std::nullopt;
  auto unsafe = [](const auto& header) {
    return header.first.find_first_of("\r\n:") != std::string::npos ||
           header.second.find_first_of("\r\n") != std::string::npos;
  };
  if (std::any_of(request.headers.begin(), request.headers.end(), unsafe) ||
      std::any_of(options_.default_headers.begin(), options_.default_headers.end(), unsafe))
    return std::nullopt;
  const std::string origin = OriginOf(request.url);
  if (pool_->Plain(origin)) return std::nullopt;
  ThrowIfStopped(stop);
  // The request as the library would write it.
  std::string head = "GET " + (url->path.empty() ? std::string("/") : url->path) +
                     (url->query.empty() ? std::string() : "?" + url->query) + " HTTP/1.1\r\nHost: " + url->host +
                     (url->default_port ? std::string() : ":" + std::to_string(url->EffectivePort())) + "\r\n";
  auto add_header = [&](const std::string& name, const std::string& value) {
    head += name + ":" + (value.empty() ? "" : " " + value) + "\r\n";
  };
  for (const auto& [name, value] : options_.default_headers) {
    const bool overridden = std::any_of(request.headers.begin(), request.headers.end(),
                                        [&](const auto& header) { return EqualsIgnoreCase(header.first, name); });
    if (!overridden) add_header(name, value);
  }
  for (const auto& [name, value] : request.headers) add_header(name, value);
  if (request.range)
    add_header("Range", "bytes=" + std::to_string(request.range->from) + "-" +
                            (request.range->to ? std::to_string(*request.range->to) : ""));
  head += "Accept: */*\r\n\r\n";

  // The response this exchange becomes; its deadlines and log form serve the exchange too.
  auto transfer = NewTransfer(pool_, options_, request, origin, SafeUrl::ForLog(request.url));
  transfer->final_url = request.url;
  // An answer that is not read here: the place's streamed requests go through the library from now
  // on, and this one is asked again through it.
  auto mark_plain = [&] {
    pool_->MarkPlain(origin);
    return std::nullopt;
  };

  for (;;) {
    const int socket = pool_->TakeSocket(origin);
    if (socket < 0) return std::nullopt;
    struct ClosedUnlessTaken {
      int socket;
      ~ClosedUnlessTaken() {
        if (socket >= 0) ::close(socket);
      }
    } owned{socket};
    if (options_.peers == PeerPolicy::kNotThisMachine) {
      // A kept connection may have been opened for a client with another policy: its peer is
      // judged again before anything is sent on it.
      sockaddr_storage peer{};
      socklen_t peer_size = sizeof peer;
      transfer->refuse_this_machine = true;
      transfer->provider_peers = options_.provider_peers;
      transfer->account_address = request.account_address;
      if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
          transfer->Refuses(reinterpret_cast<const sockaddr*>(&peer)))
        throw HttpError(HttpFailure::RefusedPeer,
                        "The request to " + transfer->log_url + " was not sent: it would reach this machine");
    }
    std::string received;
    std::size_t end = std::string::npos;
    int status = 0;
    HeaderList headers;
    try {
      KeptExchange exchange(socket, Earliest(transfer->timeout_deadline, transfer->budget_deadline), stop);
      if (!exchange.SendAll(head)) continue;  // the server had closed it: the next one, or a new one
      bool answered = false;
      for (;;) {
        while ((end = received.find("\r\n\r\n")) == std::string::npos) {
          if (received.size() > kMaxHead || !exchange.Receive(received)) break;
          answered = true;
        }
        if (end == std::string::npos) break;
        // The status line, then the header lines.
        std::string_view block(received.data(), end);
        const auto line_end = block.find("\r\n");
        const std::string_view status_line = block.substr(0, line_end);
        if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12 ||
            std::from_chars(status_line.data() + 9, status_line.data() + 12, status).ec != std::errc())
          return mark_plain();
        headers.clear();
        if (line_end != std::string_view::npos) {
          std::string_view rest = block.substr(line_end + 2);
          while (!rest.empty()) {
            const auto next = rest.find("\r\n");
            const std::string_view line = rest.substr(0, next);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) return mark_plain();
            headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                                 std::string(TrimBlanks(line.substr(colon + 1))));
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 2);
          }
        }
        if (status >= 100 && status < 200) {  // an interim answer: the final one follows
          received.erase(0, end + 4);
          continue;
        }
        break;
      }
      if (end == std::string::npos) {
        if (!answered) continue;  // closed before answering: the server had let it go
        return mark_plain();
      }
    } catch (const KeptExchange::Expired&) {
      transfer->ThrowTimedOut();
    }
    // Only a body of declared length, sent as it is, is read here; any other answer (a redirect to
    // follow, a chunked or compressed body) is asked again through the library.
    const auto length = StraightBodyLength(headers);
    if (!length || (options_.follow_redirects && IsRedirect(status) && JoinedHeader(headers, "Location")))
      return mark_plain();
    std::string held = received.substr(end + 4);
    bool reusable = KeepsOpen(headers);
    if (static_cast<int64_t>(held.size()) > *length) {  // more than declared: the connection is spoilt
      held.resize(static_cast<std::size_t>(*length));
      reusable = false;
    }
    const int64_t remaining = *length - static_cast<int64_t>(held.size());
    auto body = HttpBodySocket::Over(*transfer, std::exchange(owned.socket, -1), std::move(held), remaining, reusable);
    transfer->status = status;
    transfer->headers = std::move(headers);
    transfer->headers_done = true;
    transfer->raw = std::move(body);
    return HttpResponse(std::move(transfer));
  }
}

}  // namespace morvanta::host
