// The broker's usage text, printed as it is for "--help" or "-h". It ends
// with one line end; the column layout is part of the text.
#pragma once

#include <string_view>

namespace korvane::broker::parse_config {

std::string_view usage_text();

}  // namespace korvane::broker::parse_config
