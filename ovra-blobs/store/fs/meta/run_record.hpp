// The run record: kept under the key "run" of "meta-0" while the store is open, written at
// start-up and removed at a clean shutdown. Found at start-up, it says that the previous run did
// not end cleanly; its boot identity tells whether the machine went down since, its `synced`
// whether that run synced its files. From these the start-up decides whether entries must be
// checked again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ovra_blobs {

inline constexpr std::string_view kRunRecordKey = "run";

struct RunRecord {
  // The machine's boot identity when the store was opened.
  std::optional<std::string> boot_id;
  // Whether that run synced the per-hash files it wrote.
  bool synced = false;
  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

// Variant 0 (one LEB128 byte), a presence byte and, when present, the boot id as a LEB128 length
// and UTF-8 bytes, then `synced` as 0x00 or 0x01: 00 01 04 31 32 33 34 00 for "1234" unsynced.
std::vector<std::uint8_t> encode_run_record(const RunRecord& record);
// None when the value ends early, the variant is not 0, a marker byte is neither 0 nor 1, the
// length is malformed or longer than the rest, or the text is not UTF-8. Bytes after `synced`
// are ignored.
std::optional<RunRecord> decode_run_record(std::span<const std::uint8_t> bytes);

// What the stored record says about the previous run.
enum class RunState : std::uint8_t {
  CheckEntries = 0,       // a record that does not decode, or an unsynced run of another boot
  PreviousRunSynced = 1,  // a synced run; the boot identities do not prove the same boot
  Clean = 2,              // no record: the previous run shut down cleanly
  SameBoot = 3,           // both boot identities present and equal: the machine kept running
};

// The classification of `stored` (the value under "run", none when absent) at a start with the
// boot identity `current`.
RunState classify_run(const std::optional<std::vector<std::uint8_t>>& stored,
                      const std::optional<std::string>& current);

// Reads the machine's boot identity; none counts as unknown.
using BootIdReader = std::function<std::optional<std::string>()>;
// The text of /proc/sys/kernel/random/boot_id without surrounding white space; none when the
// file cannot be read or holds only white space.
std::optional<std::string> read_boot_id();

}  // namespace ovra_blobs
