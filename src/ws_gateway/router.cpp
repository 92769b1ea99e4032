#include "ws_gateway/router.hpp"

#include <strings.h>

namespace korvane::ws_gateway {

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

HttpResponse HttpResponse::json(std::string body) {
  HttpResponse response;
  response.set_header("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

HttpResponse HttpResponse::empty(int status) {
  HttpResponse response;
  response.status = status;
  return response;
}

void HttpResponse::set_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void Router::add(std::string path, std::string method, HttpHandler handler) {
  routes_[std::move(path)][std::move(method)] = std::move(handler);
}

void Router::set_fallback(HttpHandler handler) { fallback_ = std::move(handler); }

bool Router::knows_path(std::string_view path) const { return fallback_ || routes_.contains(path); }

HttpResponse Router::route(const HttpRequest& request) const {
  const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
  if (auto found = routes_.find(request.path); found != routes_.end()) {
    if (auto handler = found->second.find(method); handler != found->second.end()) return handler->second(request);
    return HttpResponse::empty(405);
  }
  if (fallback_) return method == "GET" ? fallback_(request) : HttpResponse::empty(405);
  return HttpResponse::empty(404);
}

}  // namespace korvane::ws_gateway
