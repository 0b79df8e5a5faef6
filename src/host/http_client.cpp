#include "host/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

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
  std::mutex mutex_;
  std::vector<std::unique_ptr<HttpSlot>> idle_;
};

std::shared_ptr<HttpConnectionPool> NewHttpConnectionPool() { return std::make_shared<HttpConnectionPool>(); }

// One exchange, from sending until the response is released.
struct HttpTransfer {
  std::shared_ptr<HttpConnectionPool> pool;
  std::unique_ptr<HttpSlot> slot;
  bool added = false;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  std::string log_url;  // the asked address in its log form
  bool follow_redirects = true;
  bool peer_refused = false;  // the peer policy refused a connection of this exchange
  std::array<char, CURL_ERROR_SIZE> error_text{};

  std::optional<std::chrono::milliseconds> timeout, budget;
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

  ~HttpTransfer() {
    if (!slot) return;
    if (added) curl_multi_remove_handle(slot->multi.get(), slot->easy.get());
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
      return length;
    }
    if (t.body.size() - t.body_pos >= t.pause_above) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.body.append(data, length);
    return length;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<HttpTransfer*>(user);
    if (t.stop && t.stop->stop_requested()) return 1;
    if (t.pump_deadline && SteadyClock::now() >= *t.pump_deadline) return 1;
    return 0;
  }

  // PeerPolicy::kNotThisMachine, on a new connection: the socket is never made for a refused
  // address (the connection then tries the name's next address, if any).
  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto& t = *static_cast<HttpTransfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && IsThisMachinePeer(&address->addr)) {
      t.peer_refused = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // PeerPolicy::kNotThisMachine, before each request on a new or reused connection (a kept-alive
  // connection may have been opened by a client with another policy).
  static int OnPrerequest(void* user, char* primary_ip, char*, int, int) {
    auto& t = *static_cast<HttpTransfer*>(user);
    if (primary_ip == nullptr || IsThisMachinePeer(primary_ip)) {
      t.peer_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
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

std::optional<int64_t> HttpResponse::content_length() const {
  auto text = Header("Content-Length");
  if (!text) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
  return value;
}

std::size_t HttpResponse::Read(std::span<char> buffer, std::stop_token stop) {
  if (!transfer_) throw std::logic_error("The response has been released");
  auto& t = *transfer_;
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
    t.Pump(stop, t.timeout_deadline, [&t] { return t.direct_used > 0; });
  }
  return t.direct_used;
}

std::string HttpResponse::ReadAll(std::stop_token stop) {
  if (!transfer_) throw std::logic_error("The response has been released");
  auto& t = *transfer_;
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
  if (!transfer_) throw std::logic_error("The response has been released");
  auto& t = *transfer_;
  t.pause_above = std::numeric_limits<std::size_t>::max();
  t.Resume();
  auto over = [&t, limit] { return t.body.size() - t.body_pos > limit; };
  if (!t.finished && !over()) t.Pump(stop, Earliest(t.timeout_deadline, t.budget_deadline), over);
  if (!over() && t.result != CURLE_OK) t.ThrowFailure(stop);
  std::string out = t.body_pos == 0 ? std::move(t.body) : t.body.substr(t.body_pos);
  t.body.clear();
  t.body_pos = 0;
  return out;
}

std::string HttpResponse::ReadText(std::stop_token stop) {
  auto bytes = ReadAll(stop);
  auto type = content_type();
  return DecodeBodyText(bytes, type ? std::optional<std::string_view>(*type) : std::nullopt);
}

HttpClient::HttpClient(std::shared_ptr<HttpConnectionPool> pool, HttpClientOptions options)
    : pool_(std::move(pool)), options_(std::move(options)) {}

HttpResponse HttpClient::Send(const HttpRequest& request, std::stop_token stop) const {
  const std::string log_url = SafeUrl::ForLog(request.url);
  const auto url = ParseAbsoluteUrl(request.url);
  if (!url) throw HttpError(HttpFailure::BadAddress, "The address " + log_url + " is not an absolute address");
  if (url->scheme != "http" && url->scheme != "https")
    throw HttpError(HttpFailure::UnsupportedScheme, "Only http and https addresses are fetched, not " + url->scheme + ":");
  ThrowIfStopped(stop);

  const std::string origin = url->scheme + "://" + url->host + ":" + std::to_string(url->EffectivePort());
  auto transfer = std::make_unique<HttpTransfer>();
  transfer->pool = pool_;
  transfer->slot = pool_->Take(origin);
  transfer->slot->origin = origin;
  transfer->log_url = log_url;
  transfer->follow_redirects = options_.follow_redirects;
  transfer->timeout = options_.timeout;
  transfer->budget = request.budget;
  const auto now = SteadyClock::now();
  if (options_.timeout) transfer->timeout_deadline = now + *options_.timeout;
  if (request.budget) transfer->budget_deadline = now + *request.budget;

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
  if (options_.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, kEncodings);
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
  if (options_.peers == PeerPolicy::kNotThisMachine) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &HttpTransfer::OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, raw);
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

}  // namespace morvanta::host
