/*
 * Writes the run record as bytes and reads it back, and judges from a stored record what the
 * previous run left behind. classify_run decodes the stored bytes and compares their boot identity
 * with the current one, which read_boot_id supplies; a record that fails to decode gets the
 * cautious answer, CheckEntries.
 */
#include "ovra-blobs/store/fs/meta/run_record.hpp"

#include <fstream>
#include <sstream>

#include "platform/base/leb128.hpp"
#include "platform/base/unicode.hpp"

namespace ovra_blobs {

std::vector<std::uint8_t> encode_run_record(const RunRecord& record) {
  std::vector<std::uint8_t> out;
  out.push_back(0x00);
  if (record.boot_id) {
    out.push_back(0x01);
    ombrik::leb128::write_u64(out, record.boot_id->size());
    out.insert(out.end(), record.boot_id->begin(), record.boot_id->end());
  } else {
    out.push_back(0x00);
  }
  out.push_back(record.synced ? 0x01 : 0x00);
  return out;
}

std::optional<RunRecord> decode_run_record(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  auto variant = ombrik::leb128::read_u32(bytes, pos);
  if (!variant || *variant != 0 || pos >= bytes.size())
    return std::nullopt;
  RunRecord record;
  const std::uint8_t present = bytes[pos++];
  if (present > 1)
    return std::nullopt;
  if (present == 1) {
    auto length = ombrik::leb128::read_u64(bytes, pos);
    // Compared by subtraction because pos + *length could wrap for a stored length near 2^64 and
    // pass the test.
    if (!length || *length > bytes.size() - pos)
      return std::nullopt;
    auto text = bytes.subspan(pos, static_cast<std::size_t>(*length));
    if (!ombrik::unicode::is_valid_utf8(text))
      return std::nullopt;
    record.boot_id.emplace(text.begin(), text.end());
    pos += text.size();
  }
  // For 00 01 04 31 32 33 34 00, pos is 3 after the length and 7 after the text, so bytes[7] is
  // `synced`; without that last byte the record is refused here.
  if (pos >= bytes.size() || bytes[pos] > 1)
    return std::nullopt;
  record.synced = bytes[pos] == 1;
  return record;
}

RunState classify_run(const std::optional<std::vector<std::uint8_t>>& stored,
                      const std::optional<std::string>& current) {
  if (!stored)
    return RunState::Clean;
  auto record = decode_run_record(*stored);
  if (!record)
    return RunState::CheckEntries;
  // Two unknown identities must not count as equal. Tested before `synced`, so an unsynced run of
  // the same boot still gives SameBoot.
  if (record->boot_id && current && *record->boot_id == *current)
    return RunState::SameBoot;
  return record->synced ? RunState::PreviousRunSynced : RunState::CheckEntries;
}

std::optional<std::string> read_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  // An empty file inserts nothing and leaves the text empty, which the search below turns into
  // none.
  text << in.rdbuf();
  const std::string all = text.str();
  const auto first = all.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return std::nullopt;
  const auto last = all.find_last_not_of(" \t\r\n");
  return all.substr(first, last - first + 1);
}

}  // namespace ovra_blobs
