/*
 * Builds Value trees from the reader's input, writes them out through a Writer, and checks single
 * values against a wanted type. Reader::value calls itself for elements and members, and
 * parse_value runs it over a whole document. write_value recurses over the tree in the same way,
 * with to_text supplying the Writer and taking its text. The typed getters share describe, so they
 * name an unexpected value alike.
 */
#include "platform/json/value.hpp"

#include "platform/base/error.hpp"
#include "platform/json/messages.hpp"
#include "platform/json/text.hpp"

namespace ombrik::json {

// Chooses the kind by the first character after white space, which is only looked at and not
// consumed. Branches that need it gone call eat() themselves, while a number's first digit must
// still be there for parse_integer.
Result<Value> Reader::value() {
  const int c = skip_white_space();
  if (c < 0)
    return std::unexpected(peek_error("EOF while parsing a value"));
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      eat();
      // The first letter has been eaten, so only the rest of the word remains to be matched.
      const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (auto r = parse_ident(rest); !r)
        return std::unexpected(std::move(r.error()));
      if (c == 'n')
        return Value(nullptr);
      return Value(c == 't');
    }
    case '"': {
      eat();
      std::string s;
      if (auto r = parse_string(s); !r)
        return std::unexpected(std::move(r.error()));
      return Value(std::move(s));
    }
    case '[': {
      Value out = Value::array();
      // The callback reads one element and nothing else; brackets and commas are left to array().
      auto r = array([&]() -> Result<void> {
        auto element = value();
        if (!element)
          return std::unexpected(std::move(element.error()));
        out.push_back(std::move(*element));
        return {};
      });
      if (!r)
        return std::unexpected(std::move(r.error()));
      return out;
    }
    case '{': {
      // Once enter() has succeeded, leave() must follow on every path. That is why `entries` is
      // checked only after leave() and end_object() have run.
      if (auto r = enter(); !r)
        return std::unexpected(std::move(r.error()));
      eat();
      Value out = Value::object();
      auto entries = for_each_key([&](const std::string& key) -> Result<void> {
        // Checked before the colon and the value are read, so a repeated key fails at the key
        // itself: {"a":1,"a":1} reports column 10, its closing quote.
        if (out.contains(key))
          return failure(messages::duplicate_field(key));
        if (auto r = object_colon(); !r)
          return r;
        auto element = value();
        if (!element)
          return std::unexpected(std::move(element.error()));
        out.emplace(key, std::move(*element));
        return {};
      });
      leave();
      auto closed = end_object();
      // A member's failure takes precedence over one from end_object(), which may fail merely
      // because reading stopped in the middle of the object.
      if (!entries)
        return std::unexpected(place(std::move(entries.error())));
      if (!closed)
        return std::unexpected(std::move(closed.error()));
      return out;
    }
    default:
      break;
  }
  Result<Number> n;
  // The minus sign is consumed here, and the argument tells parse_integer whether the number is
  // positive.
  if (c == '-') {
    eat();
    n = parse_integer(false);
  } else if (c >= '0' && c <= '9') {
    n = parse_integer(true);
  } else {
    return std::unexpected(peek_error("expected value"));
  }
  if (!n)
    return std::unexpected(std::move(n.error()));
  // nlohmann::json picks its number kind from the C++ type it is given, so each kind is returned
  // from its own field to keep it.
  switch (n->kind) {
    case Number::kUnsigned:
      return Value(n->u);
    case Number::kSigned:
      return Value(n->i);
    case Number::kFloat:
      break;
  }
  return Value(n->f);
}

Result<Value> parse_value(std::string_view input) {
  return read_document(input, [](Reader& r) { return r.value(); });
}

void write_value(Writer& writer, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      writer.null();
      return;
    case Value::value_t::boolean:
      writer.boolean(value.get<bool>());
      return;
    // The unsigned kind needs its own call: 2^64-1 fetched as int64_t would not keep its value.
    case Value::value_t::number_unsigned:
      writer.u64(value.get<std::uint64_t>());
      return;
    case Value::value_t::number_integer:
      writer.i64(value.get<std::int64_t>());
      return;
    case Value::value_t::number_float:
      writer.f64(value.get<double>());
      return;
    case Value::value_t::string:
      // get_ref borrows the stored string, where get would copy it.
      writer.string(value.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      writer.begin_array();
      for (const auto& element : value)
        write_value(writer, element);
      writer.end_array();
      return;
    case Value::value_t::object:
      writer.begin_object();
      // The order comes from the object's own sorted storage; nothing is sorted here.
      for (const auto& [key, element] : value.items()) {
        writer.key(key);
        write_value(writer, element);
      }
      writer.end_object();
      return;
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a missing kind.
  fatal("json::write_value: a binary or discarded value");
}

std::string to_text(const Value& value, Style style) {
  Writer writer(style);
  write_value(writer, value);
  return std::move(writer).take();
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return messages::integer(value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return messages::integer(value.get<std::int64_t>());
    case Value::value_t::number_float:
      return messages::floating(value.get<double>());
    case Value::value_t::string:
      // Quoting with debug_quote keeps the message on one line even if the string holds line feeds
      // or control characters.
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      break;
  }
  return "discarded value";
}

Result<std::string> get_string(const Value& value) {
  // The kind is tested first because get<std::string>() throws on any other kind, while callers
  // expect a Result.
  if (!value.is_string())
    return failure(messages::invalid_type(describe(value), "a string"));
  return value.get<std::string>();
}

Result<bool> get_bool(const Value& value) {
  if (!value.is_boolean())
    return failure(messages::invalid_type(describe(value), "a boolean"));
  return value.get<bool>();
}

Result<std::uint64_t> get_u64(const Value& value) {
  // Must come before the signed test, since is_number_integer() also holds for unsigned values and
  // those above 2^63-1 do not fit int64_t.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>();
  // Parsing stores non-negative integers as unsigned, but a tree built in code from an int holds 5
  // as signed; it is accepted too.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  // Only negative integers get this far, so the type is right and the value is at fault.
  if (value.is_number_integer())
    return failure(messages::invalid_value(describe(value), "u64"));
  return failure(messages::invalid_type(describe(value), "u64"));
}

}  // namespace ombrik::json
