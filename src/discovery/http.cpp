/*
 * Runs one curl GET for a broker's discovery document, parses the answer and reduces it to the
 * broker's identity, addresses and checked ports. wait() calls fetch_discover(), which drives the
 * request through a curl multi handle in run() so that silence from the server can be timed. The
 * callbacks that curl invokes inside that loop record progress in one Transfer. run() reads it to
 * judge idleness, and fetch_discover() reads it to tell a failed request from a failed decode.
 * Curl must be initialised before the handles are created, and configure() must come before run().
 */
#include "discovery/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "common/text.hpp"
#include "discovery/http_get.hpp"

namespace korvane::discovery {

using errors::BusError;

DiscoverOpts DiscoverOpts::for_host(std::string_view host) {
  const std::string_view h = host == "localhost" ? std::string_view("127.0.0.1") : host;
  return DiscoverOpts{fmt::format("http://{}:{}", h, kDefaultApiPort), std::nullopt, std::chrono::seconds(3)};
}

namespace {

// A discovery document is a few hundred bytes; anything far larger is not one
// and must not be buffered without bound.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

constexpr std::string_view kRequestHint = "(is the broker API listening? default --api-listen 0.0.0.0:15570)";

// For failures before an answer to decode has begun, and for HTTP error statuses; the hint is
// added because the usual question then is whether the API is reachable.
BusError request_failed(std::string_view url, std::string_view why) {
  return BusError::protocol(fmt::format("discover GET {} failed: {} {}", url, why, kRequestHint));
}

BusError decode_failed(std::string_view url, std::string_view why) {
  return BusError::protocol(fmt::format("discover decode {}: {}", url, why));
}

// The cast truncates, so 0.5 ms would become 0, which curl takes as "use the default connect
// time-out"; the lower bound turns zero, negative and sub-millisecond values into 1. The upper
// bound matters where long has 32 bits.
long clamp_ms(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, LONG_MAX));
}

// What the transfer callbacks observe. The read time-out counts from the
// last sign of life once a connection is up; curl's own connect time-out
// covers the time before.
struct Transfer {
  // Borrowed from CurlHandles; on_header needs it to ask for the status code.
  CURL* easy = nullptr;
  http::CappedBody body{kMaxBodyBytes};
  // Stays false while connecting, when last_data holds no real time yet; run() must not compute
  // idleness before it is set.
  bool connected = false;
  bool in_body = false;  // the headers of the answer to decode are complete
  std::chrono::steady_clock::time_point last_data;

  void saw_data() { last_data = std::chrono::steady_clock::now(); }
};

// Curl calls this once a connection is ready and before it sends a request, also for the request
// that follows a redirect. It starts the read time-out and clears in_body for the new answer. Any
// other return value would abort the transfer.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->in_body = false;
  t->saw_data();
  return CURL_PREREQFUNC_OK;
}

// Curl delivers one complete header line per call, and the blank line marks the end of a header
// block. A 302 therefore leaves in_body false while a 200 sets it. Returning less than the full
// size would make curl abort.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->saw_data();
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx answer and a redirect are followed by the answer that
    // carries the document.
    t->in_body = status >= 200 && (status < 300 || status >= 400);
  }
  return size * count;
}

// The result of CappedBody goes back to curl unchanged, since a count other than the one offered
// is how a write callback stops a transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->saw_data();
  return http::CappedBody::on_write(data, size, count, &t->body);
}

// Owns both curl handles and is not copyable, because a copy would free them twice. Either one may
// be null after construction, so the caller checks before use.
struct CurlHandles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();

  CurlHandles() = default;
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  ~CurlHandles() {
    // The easy handle has to leave the multi handle before either is freed.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// Curl keeps the pointers to the Transfer and the error buffer rather than copies, so both must
// stay in place while run() drives the handle.
void configure(CURL* easy, const std::string& url, Transfer& t, char* error_buffer, std::chrono::nanoseconds timeout) {
  http::set_get_options(easy, url, 5L);
  // Makes a status of 400 or above end the transfer with CURLE_HTTP_RETURNED_ERROR, so an error
  // page is not parsed as a document.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(timeout));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
}

// Drives the transfer until it ends or no data came for `timeout`; returns
// curl's result, or nothing on that read time-out.
std::optional<CURLcode> run(CurlHandles& h, Transfer& t, std::chrono::nanoseconds timeout) {
  curl_multi_add_handle(h.multi, h.easy);
  for (;;) {
    int running = 0;
    // Does not block; the callbacks run inside this call on this thread, so Transfer needs no lock
    // and is up to date for the idle check below.
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    auto wait = std::chrono::nanoseconds(std::chrono::seconds(1));
    if (t.connected) {
      // Compared as elapsed time so that a huge time-out cannot overflow.
      const auto idle = std::chrono::steady_clock::now() - t.last_data;
      // Checked after the perform call, so data that has just arrived counts first.
      if (idle >= timeout) return std::nullopt;
      // Sleeps no longer than the time left: with a 3 s time-out and 2.4 s idle, the wait is 0.6 s
      // instead of the full second.
      wait = std::min(wait, timeout - idle);
    }
    // Rounded up, as a remainder of 0.4 ms cut to 0 would make the loop spin. The wait is at most
    // 1000 ms, so it fits an int.
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  int pending = 0;
  // Only one easy handle was added, so the first DONE message carries its result.
  for (CURLMsg* m = curl_multi_info_read(h.multi, &pending); m != nullptr; m = curl_multi_info_read(h.multi, &pending)) {
    if (m->msg == CURLMSG_DONE) return m->data.result;
  }
  return CURLE_FAILED_INIT;
}

// Needs the handle still alive, since the status and the URL are read from it. The URL is the one
// reached after redirects, which may differ from the one requested.
std::string describe(CURL* easy, CURLcode code, const char* error_buffer) {
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    const char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    return fmt::format("HTTP status {} for url {}", status, effective != nullptr ? effective : "");
  }
  // The buffer starts zeroed, so an empty string means curl left no detail and its general text
  // for the code has to do.
  if (error_buffer[0] != '\0') return fmt::format("{}: {}", curl_easy_strerror(code), error_buffer);
  return curl_easy_strerror(code);
}

}  // namespace

namespace http {

namespace {

// Unicode White_Space characters in UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

}  // namespace

// Repeats passes over the table until one removes nothing, because a single pass depends on table
// order: in " \tx" the tab is tried before the space, so it goes only in the second pass. Whole
// byte sequences are compared, so no character is cut in half. The result is a view into the
// caller's text.
std::string_view trim_white_space(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::string_view ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        trimmed = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        trimmed = true;
      }
    }
  }
  return s;
}

std::string normalize_api_base(std::string_view address) {
  std::string_view base = trim_white_space(address);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.starts_with("http://") || base.starts_with("https://")) return std::string(base);
  return fmt::format("http://{}", base);
}

std::expected<DiscoverResponse, BusError> fetch_discover(std::string_view api_address,
                                                         std::chrono::nanoseconds timeout) {
  const std::string url = normalize_api_base(api_address) + "/api/v1/discover";
  // Must run before CurlHandles is constructed, as its member initialisers already call into curl.
  http::init_curl_once();
  CurlHandles h;
  if (h.easy == nullptr || h.multi == nullptr) return std::unexpected(request_failed(url, "cannot create an HTTP client"));

  Transfer t;
  t.easy = h.easy;
  char error_buffer[CURL_ERROR_SIZE] = {};
  configure(h.easy, url, t, error_buffer, timeout);
  const std::optional<CURLcode> code = run(h, t, timeout);

  // No result code means the read time-out struck; in_body tells whether it came while waiting for
  // an answer or in the middle of its body.
  if (!code) {
    const std::string why = fmt::format("operation timed out: no data from the server for {}",
                                        common::duration_debug(timeout));
    return std::unexpected(t.in_body ? decode_failed(url, why) : request_failed(url, why));
  }
  // An HTTP error status is left out even if in_body was set by its headers, because it is
  // reported as a failed request below.
  if (*code != CURLE_OK && *code != CURLE_HTTP_RETURNED_ERROR && t.in_body) {
    // When the cap stops the transfer, curl can only report a write error, so the flag supplies
    // the real reason.
    const std::string why = t.body.too_large ? fmt::format("response body exceeds {} bytes", kMaxBodyBytes)
                                             : describe(h.easy, *code, error_buffer);
    return std::unexpected(decode_failed(url, fmt::format("Failed to read JSON: {}", why)));
  }
  if (*code != CURLE_OK) return std::unexpected(request_failed(url, describe(h.easy, *code, error_buffer)));

  auto doc = read_discover_json(t.body.text);
  if (!doc) return std::unexpected(decode_failed(url, fmt::format("Failed to read JSON: {}", doc.error())));
  return std::move(*doc);
}

// The identity check comes before the ports, so the wrong broker is reported as such even if its
// endpoints are bad too.
std::expected<BrokerAnnouncement, BusError> wait(DiscoverOpts options) {
  auto doc = fetch_discover(options.api_url, options.timeout);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (options.broker_id && *options.broker_id != doc->broker_id) {
    return std::unexpected(BusError::protocol(fmt::format("discover broker_id mismatch: got {}, want {}",
                                                          common::debug_quote(doc->broker_id),
                                                          common::debug_quote(*options.broker_id))));
  }
  // Points at strings inside doc, so nothing may be moved out of it before the loop is done. This
  // order also fixes the order of tcp_ports.
  const std::pair<std::string_view, const std::string*> endpoints[6] = {
      {"messageXsub", &doc->message_xsub},         {"messageXpub", &doc->message_xpub},
      {"serviceFrontend", &doc->service_frontend}, {"serviceBackend", &doc->service_backend},
      {"actionFrontend", &doc->action_frontend},   {"actionBackend", &doc->action_backend},
  };
  std::array<std::uint32_t, 6> ports{};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    auto port = require_port(*endpoints[i].second, endpoints[i].first);
    if (!port) return std::unexpected(std::move(port.error()));
    ports[i] = *port;
  }
  BrokerAnnouncement a;
  a.broker_id = std::move(doc->broker_id);
  a.advertise_host = std::move(doc->advertise_host);
  a.ipc_dir = std::move(doc->ipc_dir);
  a.inproc_prefix = std::move(doc->inproc_prefix);
  // Without a console URL the API URL is copied instead, so this line must stay ahead of the move
  // of api_url.
  a.console_url = doc->console_url ? std::move(doc->console_url) : doc->api_url;
  a.api_url = std::move(doc->api_url);
  a.tcp_ports = ports;
  a.domain_id = doc->domain_id;
  return a;
}

std::expected<std::uint16_t, BusError> require_port(std::string_view endpoint, std::string_view key) {
  const std::optional<std::uint16_t> port = net::tcp_port_from_bind(endpoint);
  if (!port) return std::unexpected(BusError::protocol(fmt::format("discover {} missing tcp port: {}", key, endpoint)));
  if (*port == 0) {
    return std::unexpected(BusError::protocol(fmt::format("discover {} has unresolved port 0: {}", key, endpoint)));
  }
  return *port;
}

std::string rewrite_bind_host(std::string_view endpoint, std::string_view host) {
  for (std::string_view wildcard : {"tcp://0.0.0.0:", "tcp://*:", "tcp://[::]:"}) {
    if (endpoint.starts_with(wildcard)) return fmt::format("tcp://{}:{}", host, endpoint.substr(wildcard.size()));
  }
  return std::string(endpoint);
}

}  // namespace http

namespace net {

std::optional<std::uint16_t> tcp_port_from_bind(std::string_view endpoint) {
  constexpr std::string_view kScheme = "tcp://";
  if (!endpoint.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = endpoint.substr(kScheme.size());
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is sought after the last bracket: in
  // "[::1]:5555" the bracket is at index 4 and the port starts at 6.
  if (const auto bracket = rest.rfind(']'); bracket != std::string_view::npos) {
    if (bracket + 1 >= rest.size() || rest[bracket + 1] != ':') return std::nullopt;
    port = rest.substr(bracket + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    port = rest.substr(colon + 1);
  }
  // One leading plus sign is accepted; a second one fails the digit check.
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value never exceeds 655359 and cannot wrap, however long the
    // text. "65535" passes, "65536" does not, and leading zeros are harmless.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace net

}  // namespace korvane::discovery
