// Tells the console which message type a topic carries. Best effort: a
// failed post is logged at warning level (target
// "korvane::runtime::topic_type_register"); no endpoint (an unknown
// transport) posts and logs nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::runtime::topic_type_register {

inline constexpr std::string_view kLogTarget = "korvane::runtime::topic_type_register";

// Posts TopicTypeRegister {topic, type_name} to "/korvane/topic_type/register"
// at the control-plane endpoint of (service_frontend, host, transport), on the
// calling thread.
void register_topic_type(const std::optional<std::string>& service_frontend, std::string_view host,
                         std::string_view transport, const std::string& topic, const std::string& type_name);

}  // namespace korvane::runtime::topic_type_register
