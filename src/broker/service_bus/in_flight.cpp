/*
 * Keeps each outstanding request under one string built from client and request id, so that
 * insert, find and remove meet at the same entry. Losing a worker has no such key and scans the
 * whole table.
 */
#include "broker/service_bus/in_flight.hpp"

namespace korvane::broker::service_bus {

std::string InFlightTable::key(std::string_view client, std::string_view request_id) {
  std::string k;
  k.reserve(client.size() + 1 + request_id.size());
  k.append(client);
  k.push_back('\0');
  k.append(request_id);
  return k;
}

void InFlightTable::insert(InFlightEntry entry) {
  // The key is built first, because the entry's strings are moved away in the next step.
  std::string k = key(entry.client, entry.request_id);
  entries_.insert_or_assign(std::move(k), std::move(entry));
}

std::optional<InFlightEntry> InFlightTable::remove(std::string_view client, std::string_view request_id) {
  auto it = entries_.find(key(client, request_id));
  if (it == entries_.end()) return std::nullopt;
  InFlightEntry entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

const InFlightEntry* InFlightTable::find(std::string_view client, std::string_view request_id) const {
  auto it = entries_.find(key(client, request_id));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<InFlightEntry> InFlightTable::evict_worker(std::string_view worker) {
  // Keys are collected before any entry is taken out, since extracting the current element would
  // invalidate the loop's iterator.
  std::vector<std::string> keys;
  for (const auto& [k, entry] : entries_) {
    if (entry.worker == worker) keys.push_back(k);
  }
  std::vector<InFlightEntry> evicted;
  evicted.reserve(keys.size());
  for (const std::string& k : keys) {
    auto node = entries_.extract(k);
    evicted.push_back(std::move(node.mapped()));
  }
  return evicted;
}

}  // namespace korvane::broker::service_bus
