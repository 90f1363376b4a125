/*
 * Converts between bytes and base-58 text by long arithmetic: each input symbol multiplies the
 * number gathered so far by the input's base and is added as the carry. Leading zeros add nothing
 * to that number, so both directions count them first and put them back at the end. The work grows
 * with the square of the length.
 */
#include "platform/base/base58.hpp"

#include <algorithm>
#include <array>

namespace ombrik {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> make_digits() {
  std::array<int8_t, 256> digits{};
  // -1 marks characters outside the alphabet; base58_decode rejects negative entries.
  digits.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    digits[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return digits;
}
constexpr auto kDigits = make_digits();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0)
    ++zeros;

  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 137 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    // Bytes 01 00: digits {1}, then 256 leaves 24 and carries 4, giving {24, 4}, written "5R".
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    // Stops at zero, so the top digit is never 0 and adds no extra '1'.
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }

  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1')
    ++ones;

  // Bytes, least significant first; log(58)/log(256) < 0.74.
  std::vector<std::uint8_t> bytes;
  bytes.reserve((text.size() - ones) * 74 / 100 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    int digit = kDigits[static_cast<unsigned char>(text[i])];
    if (digit < 0)
      return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    // "5R" goes back: 4 * 58 + 24 = 256 stores 0 and carries 1.
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }

  // Empty text gives an empty vector, not nullopt.
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace ombrik
