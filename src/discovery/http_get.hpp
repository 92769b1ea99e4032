// The parts of a libcurl GET that the broker API's clients (the discovery
// fetch and the readiness checks) have in common. Each client keeps its own
// time-outs, redirect limit, body cap and error texts; these pieces hold no
// state of their own and may be used on any number of threads.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace korvane::discovery::http {

// curl's process-wide set-up, done once however many threads ask.
void init_curl_once();

// A GET of `url` without signals, http and https only (redirect targets too),
// following at most `max_redirects` redirects.
void set_get_options(CURL* easy, const std::string& url, long max_redirects);

// A response body kept up to `cap` bytes: a longer answer is not the one
// asked for and must not be buffered without bound.
struct CappedBody {
  explicit CappedBody(std::size_t cap) : cap(cap) {}

  // False when the transfer must stop: the body would pass the cap (then
  // `too_large` is set) or the memory for it ran out.
  bool append(const char* data, std::size_t n);

  // A CURLOPT_WRITEFUNCTION whose CURLOPT_WRITEDATA is a CappedBody.
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user);

  std::size_t cap;
  std::string text;
  bool too_large = false;
};

}  // namespace korvane::discovery::http
