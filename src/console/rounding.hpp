// How the console shows rates, on the bus and in JSON alike.
#pragma once

#include <cstdint>

namespace korvane::console {

// round(x * 1000) / 1000, halves away from zero, for a finite x above 0;
// 0 for anything else.
double round3(double x);

// Nearest whole number, halves away from zero; 0 for a negative value or
// NaN, the largest value beyond range.
std::uint64_t byte_rate(double x);

}  // namespace korvane::console
