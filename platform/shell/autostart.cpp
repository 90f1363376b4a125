/*
 * Turns starting at login on or off for one program by writing or removing a desktop entry, and
 * tells whether that entry is in force. The file is the only record: enabled() parses it afresh on
 * each call. set_enabled() writes the Exec value with exec_value() and enabled() reads it back
 * with exec_program(), so a change to the escaping in one needs the matching change in the other.
 */
#include "platform/shell/autostart.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/base/state_file.hpp"
#include "platform/shell/shell.hpp"

namespace ombrik::shell {

namespace {

// The Exec value for `program`: quoted, with the characters the desktop entry format reserves
// inside quotes escaped, then every backslash doubled as string values need.
std::string exec_value(const std::string& program) {
  // Two passes, in this order: /opt/a$b first becomes "/opt/a\$b" in quotes, then "/opt/a\\$b"
  // once the backslash is doubled.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

// The program that an Exec value starts: its first word, unquoted and unescaped.
std::string exec_program(const std::string& value) {
  // Undo the string escapes first (\\ \s \n \t \r).
  std::string text;
  // A backslash at the very end has nothing to escape and is kept as it is.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char next = value[++i];
      text += next == 's'   ? ' '
              : next == 'n' ? '\n'
              : next == 't' ? '\t'
              : next == 'r' ? '\r'
                            : next;
    } else {
      text += value[i];
    }
  }
  // In a quoted word a backslash makes the next character literal, so an escaped quote does not
  // end the word.
  std::string program;
  if (!text.empty() && text.front() == '"') {
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        program += text[++i];
      } else if (text[i] == '"') {
        return program;
      } else {
        program += text[i];
      }
    }
    return {};  // no closing quote
  }
  auto end = text.find_first_of(" \t");
  return text.substr(0, end);
}

std::string trim(std::string text) {
  auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos)
    return {};
  auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

Autostart::Autostart(std::string id, std::filesystem::path program)
    : id_(std::move(id)),
      program_(std::move(program)),
      file_(config_home() / "autostart" / (id_ + ".desktop")) {}

// A missing file means disabled, not an error; a file that cannot be read is an error.
Result<bool> Autostart::enabled() const {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec))
    return false;
  std::ifstream in(file_);
  if (!in)
    return fail("reading " + file_.string());
  bool in_entry = false;
  bool hidden = false;
  std::string exec;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line.front() == '#')
      continue;
    if (line.front() == '[') {
      // Keys count in this group alone, so an Exec line in another group is ignored.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry)
      continue;
    auto eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    auto key = trim(line.substr(0, eq));
    auto value = trim(line.substr(eq + 1));
    if (key == "Hidden")
      hidden = value == "true";
    else if (key == "Exec")
      exec = value;
  }
  if (in.bad())
    return fail("reading " + file_.string());
  // An entry that starts another path, say after the program was moved, counts as disabled.
  return !hidden && exec_program(exec) == program_.string();
}

Result<> Autostart::set_enabled(bool enabled) const {
  std::error_code ec;
  if (!enabled) {
    // remove() returns false without an error when the file is absent, so disabling twice
    // succeeds.
    if (!std::filesystem::remove(file_, ec) && ec)
      return std::unexpected(Error("removing " + file_.string(), Error(ec.message())));
    return {};
  }
  // The directory may not exist yet, and the save below needs it.
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec)
    return std::unexpected(Error("creating " + file_.parent_path().string(), Error(ec.message())));
  std::string entry = "[Desktop Entry]\nType=Application\nName=Ombrik Share\nExec=" +
                      exec_value(program_.string()) +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return save_state_file(file_, id_ + ".desktop.tmp", entry);
}

}  // namespace ombrik::shell
