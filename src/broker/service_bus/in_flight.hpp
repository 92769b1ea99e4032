// InFlightTable: the requests a broker loop has handed to a local worker and
// not yet seen answered, keyed by client identity, a zero byte and request id.
// It supplies the client's envelope for the reply, names the worker a reply
// must come from, and lists the requests to fail when a worker is lost.
// Owned and used by one loop thread; no locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::broker::service_bus {

struct InFlightEntry {
  std::string client;
  std::string worker;
  std::string service;
  std::string request_id;
  bool is_req = false;

  bool operator==(const InFlightEntry&) const = default;
};

class InFlightTable {
 public:
  static std::string key(std::string_view client, std::string_view request_id);

  // Replaces (and drops) an entry stored under the same key.
  void insert(InFlightEntry entry);
  std::optional<InFlightEntry> remove(std::string_view client, std::string_view request_id);
  // The entry stored under the key, left in place; nullptr when there is none.
  const InFlightEntry* find(std::string_view client, std::string_view request_id) const;
  // Every entry forwarded to `worker`, removed; the order is unspecified.
  std::vector<InFlightEntry> evict_worker(std::string_view worker);

  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, InFlightEntry> entries_;
};

}  // namespace korvane::broker::service_bus
