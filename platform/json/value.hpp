// JSON values as trees, for documents whose shape is only known at run time: bodies built on the
// fly, command arguments, outside documents read field by field.
//
// A Value is an nlohmann::json whose objects keep their keys in ascending byte order, so that
// write_value writes them sorted. Numbers keep their kind: non-negative integers as unsigned,
// negative ones as signed, the others as floating point.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/json/error.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace ombrik::json {

using Value = nlohmann::json;

// A whole document as a Value, with the reader's rules (a key repeated in one object fails with
// "duplicate field", only white space after the value, the depth limit).
Result<Value> parse_value(std::string_view input);

// Writes `value` at the writer's current place, objects with their keys in ascending byte order.
void write_value(Writer& writer, const Value& value);
// `value` as a whole document.
std::string to_text(const Value& value, Style style = Style::kCompact);

// Typed views of a Value, failing without a place as the reader does: "invalid type: integer `3`,
// expected a string", "invalid value: integer `-1`, expected u64", "invalid type: floating point
// `1.5`, expected u64".
Result<std::string> get_string(const Value& value);
Result<bool> get_bool(const Value& value);
Result<std::uint64_t> get_u64(const Value& value);

// How a value is named in type errors: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x", sequence, map.
std::string describe(const Value& value);

}  // namespace ombrik::json
