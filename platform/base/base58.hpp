// Base58 text with the alphabet
// "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// each leading zero byte is written as a leading "1".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrik {

std::string base58_encode(std::span<const std::uint8_t> bytes);

// The bytes of `text`, or nothing when a character is outside the alphabet.
std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text);

}  // namespace ombrik
