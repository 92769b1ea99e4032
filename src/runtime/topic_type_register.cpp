/*
 * Builds the request, resolves the endpoint and posts once; there is no retry and the caller gets
 * no result.
 */
#include "runtime/topic_type_register.hpp"

#include "common/log.hpp"
#include "generated/codec.hpp"
#include "korvane_interfaces/msg/v1/control_plane.pb.h"
#include "runtime/control_plane.hpp"

namespace korvane::runtime::topic_type_register {

void register_topic_type(const std::optional<std::string>& service_frontend, std::string_view host,
                         std::string_view transport, const std::string& topic, const std::string& type_name) {
  korvane_interfaces::msg::v1::TopicTypeRegister request;
  request.set_topic(topic);
  request.set_type_name(type_name);
  const auto endpoint = control_plane::control_plane_endpoint(service_frontend, host, transport);
  if (!endpoint) return;
  // A value here means failure and carries its reason, the reverse of the endpoint above, where a
  // value is what lets the post go ahead.
  const auto failure =
      control_plane::post(*endpoint, control_plane::kTopicTypeRegisterService, generated::encode(request));
  if (failure) {
    KORVANE_WARN(kLogTarget, "topic type register {} -> {} failed ({}): {}", topic, type_name, *endpoint, *failure);
  }
}

}  // namespace korvane::runtime::topic_type_register
