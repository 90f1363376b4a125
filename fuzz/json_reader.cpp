// Feeds arbitrary bytes to the JSON reader: as a value tree, skipped, and as a small record with
// every kind of field. Whatever it accepts must write out and read back the same; whatever it
// refuses must come with a place.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace {

using namespace ombrik::json;

// Reads each input three ways: into a value tree, skipped without building one, and as a record
// through read_record. A tree that parses is written in both styles, parsed again and compared
// with the first by same(). A broken expectation aborts the process, which is how the fuzzer sees
// it.
void check(bool condition) {
  if (!condition)
    std::abort();
}

// Equal trees; floating point numbers may differ in their last bits after a round trip.
bool same(const Value& a, const Value& b) {
  if (a.type() != b.type())
    return false;
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    // The tolerance is relative: near 2000 it allows a gap of 2e-12. x == y comes first because
    // equal infinities subtract to NaN, which would fail the second test.
    return x == y || std::fabs(x - y) <= 1e-15 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.is_array()) {
    if (a.size() != b.size())
      return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i]))
        return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size())
      return false;
    // Only ia is tested against its end; the equal sizes checked above keep ib in range.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same(ia.value(), ib.value()))
        return false;
    return true;
  }
  return a == b;
}

// The position in this table is the number read_record switches on: "s" is 0, "v" is 5, and "r",
// at 7, takes the default branch. Reordering the table means moving the cases too.
constexpr Field kFields[] = {{"s"},        {"b", false}, {"n", false}, {"o", false},
                             {"l", false}, {"v", false}, {"h", false}, {"r", false, "rr"}};
constexpr std::string_view kNames[] = {"waiting", "running", "done", "failed"};

Result<void> read_record(Reader& r, std::size_t depth) {
  return r.object("struct R", kFields, [&](std::size_t field) -> Result<void> {
    switch (field) {
      case 0:
        return r.string().has_value() ? Result<void>() : failure("string");
      case 1: {
        auto v = r.boolean();
        if (!v)
          return std::unexpected(v.error());
        return {};
      }
      case 2: {
        auto v = r.u64();
        if (!v)
          return std::unexpected(v.error());
        return {};
      }
      case 3: {
        auto v = r.optional_string();
        if (!v)
          return std::unexpected(v.error());
        return {};
      }
      case 4: {
        auto v = r.string_list();
        if (!v)
          return std::unexpected(v.error());
        return {};
      }
      case 5: {
        auto v = r.variant(kNames);
        if (!v)
          return std::unexpected(v.error());
        return {};
      }
      case 6:
        return r.tuple(4, "an array of length 4", [&](std::size_t) -> Result<void> {
          auto v = r.u8();
          if (!v)
            return std::unexpected(v.error());
          return {};
        });
      default:
        // The top record has depth 0, so depths 0 to 8 descend into "r" and a record at depth 9
        // skips it. This bounds the recursion whatever the input's nesting.
        if (depth > 8)
          return r.skip();
        return r.array([&]() { return read_record(r, depth + 1); });
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto value = parse_value(input);
  auto skipped = read_document(input, [](Reader& r) { return r.skip(); });
  if (value) {
    // The demand runs one way: skip may accept text that parse_value refuses.
    check(skipped.has_value());
    for (Style style : {Style::kCompact, Style::kPretty}) {
      const std::string text = to_text(*value, style);
      auto back = parse_value(text);
      check(back.has_value() && same(*back, *value));
    }
  } else {
    check(value.error().line >= 1);
  }
  if (!skipped)
    check(skipped.error().line >= 1);

  auto record = read_document(input, [](Reader& r) { return read_record(r, 0); });
  // Valid JSON of another shape is refused here, so this result is not compared with the tree's.
  if (!record)
    check(record.error().line >= 1 && !record.error().text().empty());
  return 0;
}
