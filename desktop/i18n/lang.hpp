// The backend's own texts in English, French and Spanish: tray menu, size units, tooltips,
// notifications and the error texts that commands answer. One table is current for the whole
// process; it starts as English and is changed by the page's language (set_lang_table).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrik::desktop {

// One language. The tables are constant data that live as long as the program.
struct LangTable {
  std::string_view lang_code;  // also the Accept-Language of the family directory requests
  std::string_view tray_open;
  std::string_view tray_quit;
  std::array<std::string_view, 5> units;  // byte units, smallest first
  std::string_view decimal_separator;
  std::string (*tooltip_invites)(std::uint64_t count);
  std::string (*tooltip_guests)(std::uint64_t count);
  std::string (*notify_opened)(std::string_view guest, std::string_view share);
  std::string (*notify_disconnected)(std::string_view guest, std::string_view size);
  std::string (*notify_updated)(std::string_view version);
  std::string_view err_no_instance;
  std::string_view err_bad_address;
  std::string_view err_service_unreachable;
  std::string (*notify_family_browsing)(std::string_view member);
  std::string (*notify_received)(std::string_view file, std::string_view member);
  std::string_view err_group_stopped;
  std::string_view err_join_input;
  std::string_view err_no_file_list;
  std::string_view err_file_name;
  std::string_view err_cancelled;
  std::string (*chat_line)(std::string_view sender, std::string_view text);
  std::string_view err_message;
  std::string_view err_no_recipient;
};

const LangTable& english();
const LangTable& french();
const LangTable& spanish();

// The current table; safe from any thread, valid for the whole run.
const LangTable& current_lang();

// Makes the table of `code` current: exactly "fr" French, exactly "es" Spanish, anything else
// English. True when the current table changed.
bool set_lang_table(std::string_view code);

// `bytes` as "512 B", "1.5 KB" … up to TB, with the table's units and decimal separator: one
// decimal, rounded half to even, the unit chosen before rounding (1,048,575 gives 1024.0 KB).
std::string format_size(std::uint64_t bytes, const LangTable& lang);
inline std::string format_size(std::uint64_t bytes) {
  return format_size(bytes, current_lang());
}

}  // namespace ombrik::desktop
