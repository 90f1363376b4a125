// The texts of the reader's type and record errors, shared by the reader and the value getters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombrik::json::messages {

// How a found value is named: "integer `5`", "integer `-5`", "floating point `1.5`".
std::string integer(std::uint64_t value);
std::string integer(std::int64_t value);
std::string floating(double value);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `{}`", "duplicate field `{}`"
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`", or
// "unknown variant `x`, there are no variants".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace ombrik::json::messages
