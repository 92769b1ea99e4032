// TankEndpoints: the broker's bound TCP endpoints in their connect form,
// which the simulation's node connects to. The tank needs no action
// frontend: it serves actions and calls none.
#pragma once

#include <string>

namespace korvane::tank {

struct TankEndpoints {
  std::string message_xsub;
  std::string message_xpub;
  std::string service_frontend;
  std::string service_backend;
  std::string action_backend;

  bool operator==(const TankEndpoints&) const = default;
};

}  // namespace korvane::tank
