/*
 * Supplies the GET options and a bounded body sink for libcurl transfers. on_write recovers the
 * CappedBody from curl's user pointer and reports a refused append as zero bytes taken, which
 * makes curl abort.
 */
#include "discovery/http_get.hpp"

#include <mutex>

namespace korvane::discovery::http {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void set_get_options(CURL* easy, const std::string& url, long max_redirects) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
}

bool CappedBody::append(const char* data, std::size_t n) {
  // With cap 10 and 8 bytes held, 2 more fit but 3 are refused whole.
  if (text.size() + n > cap) {
    too_large = true;
    return false;
  }
  // An exception must not unwind through curl's C frames.
  try {
    text.append(data, n);
  } catch (...) {
    return false;
  }
  return true;
}

std::size_t CappedBody::on_write(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t n = size * count;
  return static_cast<CappedBody*>(user)->append(data, n) ? n : 0;
}

}  // namespace korvane::discovery::http
