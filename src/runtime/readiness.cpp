#include "runtime/readiness.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "common/time.hpp"
#include "discovery/http.hpp"
#include "discovery/http_get.hpp"

namespace korvane::runtime::console_ready {

namespace {

using Clock = std::chrono::steady_clock;

// Each request of a wait gets the time left, but never less than this, so
// that the last check (and the only one of a wait with a time-out of 0) is a
// real one; the wait overruns its time-out by at most this much.
constexpr std::chrono::milliseconds kMinRequestBudget{100};

// A list of a few hundred names is a few kilobytes; anything far larger is
// not such a list and must not be buffered without bound.
constexpr std::size_t kMaxBodyBytes = 16 << 20;

std::string_view path_of(ReadyKind kind) {
  return kind == ReadyKind::Services ? "/api/v1/services" : "/api/v1/actions";
}

std::string_view envelope_key(ReadyKind kind) { return kind == ReadyKind::Services ? "services" : "actions"; }

std::string base_of(std::optional<std::string_view> api_base) {
  std::string_view trimmed = api_base ? discovery::http::trim_white_space(*api_base) : std::string_view();
  if (trimmed.empty()) trimmed = kDefaultApiBase;
  std::string base = discovery::http::normalize_api_base(trimmed);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// ---------------------------------------------------------------------------
// HTTP

long timeout_ms(std::chrono::nanoseconds d) {
  // curl reads 0 as "no limit", so the shortest bound is 1 ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, LONG_MAX));
}

// The body of a successful GET, or nothing.
std::optional<std::string> http_get(const std::string& url, std::optional<std::chrono::nanoseconds> timeout) {
  discovery::http::init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::nullopt;
  discovery::http::CappedBody body(kMaxBodyBytes);
  CURL* e = easy.get();
  discovery::http::set_get_options(e, url, 10L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discovery::http::CappedBody::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  if (timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms(*timeout));
  if (curl_easy_perform(e) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::nullopt;
  // Read as text the way the system's HTTP client reads any body: bytes that
  // are not UTF-8 become U+FFFD rather than failing the whole list.
  return common::utf8_lossy(body.text);
}

// ---------------------------------------------------------------------------
// The envelope: {"services": [{"name": "...", "workers": N}, ...]} (or
// "actions"). Read as a stream of events so that a repeated member is caught,
// which a parsed tree would silently collapse; members nobody asked for are
// skipped whatever they hold.

struct NamedWorkers {
  std::string name;
  std::uint64_t workers = 0;
};

class EnvelopeReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit EnvelopeReader(std::string_view key) : key_(key) {}

  bool complete() const { return seen_list_ && depth_ == 0; }
  std::vector<NamedWorkers>& entries() { return entries_; }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t value) override {
    if (expect_ == Expect::Workers) {
      entry_.workers = value;
      expect_ = Expect::Any;
      return true;
    }
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (expect_ == Expect::Name) {
      entry_.name = std::move(value);
      expect_ = Expect::Any;
      return true;
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }

  bool start_object(std::size_t) override {
    if (expect_ != Expect::Any) return false;
    if (depth_ == 0) {
      place_ = Place::Envelope;
    } else if (place_ == Place::List && depth_ == 2) {
      place_ = Place::Entry;
      entry_ = {};
      has_name_ = has_workers_ = false;
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (place_ == Place::Entry && depth_ == 2) {
      if (!has_name_ || !has_workers_) return false;
      entries_.push_back(std::move(entry_));
      place_ = Place::List;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || in_list() || expect_ == Expect::Name || expect_ == Expect::Workers) return false;
    if (expect_ == Expect::List) {
      place_ = Place::List;
      expect_ = Expect::Any;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (place_ == Place::List && depth_ == 1) place_ = Place::Envelope;
    return true;
  }
  bool key(string_t& key) override {
    if (place_ == Place::Envelope && depth_ == 1 && key == key_) {
      if (seen_list_) return false;
      seen_list_ = true;
      expect_ = Expect::List;
    } else if (place_ == Place::Entry && depth_ == 3 && key == "name") {
      if (has_name_) return false;
      has_name_ = true;
      expect_ = Expect::Name;
    } else if (place_ == Place::Entry && depth_ == 3 && key == "workers") {
      if (has_workers_) return false;
      has_workers_ = true;
      expect_ = Expect::Workers;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Place { Envelope, List, Entry };
  // What the value after the last key must be; Any for a member nobody reads.
  enum class Expect { Any, List, Name, Workers };

  // A scalar is fine anywhere except where a list, a name or a count belongs,
  // or as the whole document or a list entry.
  bool scalar() const { return depth_ != 0 && expect_ == Expect::Any && !in_list(); }
  // Directly inside the list, where only entry objects belong.
  bool in_list() const { return place_ == Place::List && depth_ == 2; }

  std::string key_;
  Place place_ = Place::Envelope;
  Expect expect_ = Expect::Any;
  int depth_ = 0;
  bool seen_list_ = false;
  bool has_name_ = false;
  bool has_workers_ = false;
  NamedWorkers entry_;
  std::vector<NamedWorkers> entries_;
};

std::optional<std::vector<NamedWorkers>> read_envelope(const std::string& body, ReadyKind kind) {
  EnvelopeReader reader(envelope_key(kind));
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body, &reader);
  } catch (...) {
    return std::nullopt;
  }
  if (!ok || !reader.complete()) return std::nullopt;
  return std::move(reader.entries());
}

std::string_view without_one_slash(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

bool names_match(std::string_view a, std::string_view b) {
  return a == b || without_one_slash(a) == without_one_slash(b);
}

}  // namespace

std::string ready_url(std::optional<std::string_view> api_base, ReadyKind kind) {
  return base_of(api_base) + std::string(path_of(kind));
}

std::optional<std::uint64_t> fetch_workers(std::optional<std::string_view> api_base, ReadyKind kind,
                                           std::string_view name,
                                           std::optional<std::chrono::nanoseconds> request_timeout) {
  auto body = http_get(ready_url(api_base, kind), request_timeout);
  if (!body) return std::nullopt;
  auto entries = read_envelope(*body, kind);
  if (!entries) return std::nullopt;
  for (const NamedWorkers& entry : *entries) {
    if (names_match(entry.name, name)) return entry.workers;
  }
  return std::nullopt;
}

bool is_ready(std::optional<std::string_view> api_base, ReadyKind kind, std::string_view name) {
  const auto workers = fetch_workers(api_base, kind, name);
  return workers && *workers != 0;
}

bool wait_until_ready(std::optional<std::string_view> api_base, ReadyKind kind, std::string_view name,
                      std::optional<std::chrono::nanoseconds> timeout) {
  const std::string base = base_of(api_base);
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    const auto left = std::max(*timeout, std::chrono::nanoseconds::zero());
    deadline = common::saturating_add(Clock::now(), std::chrono::duration_cast<Clock::duration>(left));
  }
  for (;;) {
    std::optional<std::chrono::nanoseconds> request_timeout;
    if (deadline) request_timeout = std::max<std::chrono::nanoseconds>(*deadline - Clock::now(), kMinRequestBudget);
    const auto workers = fetch_workers(base, kind, name, request_timeout);
    if (workers && *workers != 0) return true;
    if (!deadline) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    const auto now = Clock::now();
    if (now >= *deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kPollInterval, *deadline - now));
  }
}

}  // namespace korvane::runtime::console_ready
