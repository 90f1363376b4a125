/*
 * Builds the backend's texts from three constant tables, one per language, and keeps a pointer to
 * the one in use. Fixed texts are plain views, while texts with a number or a name are functions
 * that return a new string. set_lang_table moves the pointer and current_lang reads it, both under
 * one mutex, and the tables themselves never change. format_size takes its table as a parameter,
 * so it touches no shared state.
 */
#include "desktop/i18n/lang.hpp"

#include <fmt/format.h>

#include <mutex>

namespace ombrik::desktop {

namespace {

// Only exactly 1 is singular here, so 0 gives "0 guests" and 21 gives "21 guests".
std::string plural_s(std::uint64_t n) {
  return n == 1 ? "" : "s";
}
// French takes the singular for 0 and 1.
std::string plural_fr(std::uint64_t n) {
  return n >= 2 ? "s" : "";
}

// The initializers must keep the field order of LangTable, as C++ requires for designated
// initializers. A field left out would still compile as an empty text or a null function pointer,
// and calling the latter would crash, so a new field needs an entry in all three tables. The
// lambdas must stay without captures, or they no longer convert to the function pointers the
// struct holds.
const LangTable kEnglish{
    .lang_code = "en",
    .tray_open = "Open Ombrik Share",
    .tray_quit = "Quit (stops sharing)",
    .units = {"B", "KB", "MB", "GB", "TB"},
    .decimal_separator = ".",
    .tooltip_invites =
        [](std::uint64_t n) {
          return fmt::format("Ombrik Share: {} active invitation{}", n, plural_s(n));
        },
    .tooltip_guests =
        [](std::uint64_t n) {
          return fmt::format("Ombrik Share: {} guest{} connected", n, plural_s(n));
        },
    .notify_opened =
        [](std::string_view guest, std::string_view share) {
          return fmt::format("{} opened “{}”", guest, share);
        },
    .notify_disconnected =
        [](std::string_view guest, std::string_view size) {
          // `size` arrives as finished text, such as "1.5 KB", so the caller has to format it with
          // the same table for the sentence to stay in one language.
          return fmt::format("{} disconnected, {} sent", guest, size);
        },
    .notify_updated =
        [](std::string_view version) {
          return fmt::format("Update {} installed, restarting as soon as no guest is connected",
                             version);
        },
    .err_no_instance = "set the instance address first",
    .err_bad_address = "invalid address, for example: share.example.org",
    .err_service_unreachable = "the family service cannot be reached",
    .notify_family_browsing =
        [](std::string_view member) {
          return fmt::format("{} (family) is browsing your shares", member);
        },
    .notify_received =
        [](std::string_view file, std::string_view member) {
          return fmt::format("“{}” received from {}", file, member);
        },
    .err_group_stopped = "The family group is stopped or this computer has left it.",
    .err_join_input = "paste the invitation link, or type the family code and the invitation code",
    .err_no_file_list = "no file list received yet from this computer",
    .err_file_name = "file name refused",
    .err_cancelled = "cancelled",
    .chat_line = [](std::string_view sender,
                    std::string_view text) { return fmt::format("{}: {}", sender, text); },
    .err_message = "empty or too long message",
    .err_no_recipient = "nobody to send this message to",
};

// French puts a space before the colon and inside the quotation marks, and counts bytes in "o"
// (octets) instead of "B". These differences are part of the texts and must survive an edit.
const LangTable kFrench{
    .lang_code = "fr",
    .tray_open = "Ouvrir Ombrik Share",
    .tray_quit = "Quitter (arrête les partages)",
    .units = {"o", "Ko", "Mo", "Go", "To"},
    .decimal_separator = ",",
    .tooltip_invites =
        [](std::uint64_t n) {
          // The noun and the adjective agree with the count, so one suffix is used twice: 2 gives
          // "2 invitations actives", 0 gives "0 invitation active".
          auto s = plural_fr(n);
          return fmt::format("Ombrik Share : {} invitation{} active{}", n, s, s);
        },
    .tooltip_guests =
        [](std::uint64_t n) {
          auto s = plural_fr(n);
          return fmt::format("Ombrik Share : {} invité{} connecté{}", n, s, s);
        },
    .notify_opened =
        [](std::string_view guest, std::string_view share) {
          return fmt::format("{} a ouvert « {} »", guest, share);
        },
    .notify_disconnected =
        [](std::string_view guest, std::string_view size) {
          return fmt::format("{} s'est déconnecté, {} envoyés", guest, size);
        },
    .notify_updated =
        [](std::string_view version) {
          return fmt::format(
              "Mise à jour {} installée, redémarrage dès qu'aucun invité n'est connecté", version);
        },
    .err_no_instance = "réglez d'abord l'adresse de l'instance",
    .err_bad_address = "adresse invalide, par exemple : share.example.org",
    .err_service_unreachable = "le service familial est injoignable",
    .notify_family_browsing =
        [](std::string_view member) {
          return fmt::format("{} (famille) parcourt vos partages", member);
        },
    .notify_received =
        [](std::string_view file, std::string_view member) {
          return fmt::format("« {} » reçu de {}", file, member);
        },
    .err_group_stopped = "Le groupe familial est arrêté, ou cet ordinateur l'a quitté.",
    .err_join_input =
        "collez le lien d'invitation, ou saisissez le code familial et le code d'invitation",
    .err_no_file_list = "aucune liste de fichiers reçue de cet ordinateur pour l'instant",
    .err_file_name = "nom de fichier refusé",
    .err_cancelled = "annulé",
    .chat_line = [](std::string_view sender,
                    std::string_view text) { return fmt::format("{} : {}", sender, text); },
    .err_message = "message vide ou trop long",
    .err_no_recipient = "personne à qui envoyer ce message",
};

// Shares the English unit names but takes the decimal comma, so 1536 bytes read "1,5 KB".
const LangTable kSpanish{
    .lang_code = "es",
    .tray_open = "Abrir Ombrik Share",
    .tray_quit = "Salir (detiene el uso compartido)",
    .units = {"B", "KB", "MB", "GB", "TB"},
    .decimal_separator = ",",
    .tooltip_invites =
        [](std::uint64_t n) {
          // The singular is a separate sentence because a suffix is not enough: "invitación" loses
          // its accent in "invitaciones". The literal is wrapped in std::string because both
          // returns must deduce the same type as fmt::format gives. Zero takes the plural.
          if (n == 1)
            return std::string("Ombrik Share: 1 invitación activa");
          return fmt::format("Ombrik Share: {} invitaciones activas", n);
        },
    .tooltip_guests =
        [](std::uint64_t n) {
          if (n == 1)
            return std::string("Ombrik Share: 1 invitado conectado");
          return fmt::format("Ombrik Share: {} invitados conectados", n);
        },
    .notify_opened =
        [](std::string_view guest, std::string_view share) {
          return fmt::format("{} ha abierto «{}»", guest, share);
        },
    .notify_disconnected =
        [](std::string_view guest, std::string_view size) {
          return fmt::format("{} se ha desconectado, {} enviados", guest, size);
        },
    .notify_updated =
        [](std::string_view version) {
          return fmt::format(
              "Actualización {} instalada, se reiniciará en cuanto no haya invitados conectados",
              version);
        },
    .err_no_instance = "configura primero la dirección de la instancia",
    .err_bad_address = "dirección no válida, por ejemplo: share.example.org",
    .err_service_unreachable = "no se puede contactar con el servicio familiar",
    .notify_family_browsing =
        [](std::string_view member) {
          return fmt::format("{} (familia) está viendo tus carpetas", member);
        },
    .notify_received =
        [](std::string_view file, std::string_view member) {
          return fmt::format("«{}» recibido de {}", file, member);
        },
    .err_group_stopped = "El grupo familiar está detenido o este ordenador lo ha dejado.",
    .err_join_input =
        "pega el enlace de invitación o escribe el código familiar y el código de invitación",
    .err_no_file_list = "todavía no se ha recibido ninguna lista de archivos de este ordenador",
    .err_file_name = "nombre de archivo rechazado",
    .err_cancelled = "cancelado",
    .chat_line = [](std::string_view sender,
                    std::string_view text) { return fmt::format("{}: {}", sender, text); },
    .err_message = "mensaje vacío o demasiado largo",
    .err_no_recipient = "nadie a quien enviar este mensaje",
};

// Guards the pointer below, not the tables, which are constant and can be read without a lock.
std::mutex current_mu;
// Points at one of the three tables and is never null, so readers dereference it without a check.
const LangTable* current = &kEnglish;

}  // namespace

const LangTable& english() {
  return kEnglish;
}
const LangTable& french() {
  return kFrench;
}
const LangTable& spanish() {
  return kSpanish;
}

// The lock covers only the reading of the pointer; the reference stays valid after it is released.
// Two calls may return different tables if the language changes in between, so code that builds
// one text from several fields should keep a single reference.
const LangTable& current_lang() {
  std::lock_guard lock(current_mu);
  return *current;
}

// Comparison and replacement happen under one lock, so with concurrent callers each change is
// reported by exactly the call that made it. The result tells whether the table changed, not
// whether the code was known: "de" gives false while English is current, and true while Spanish
// is.
bool set_lang_table(std::string_view code) {
  const LangTable* chosen = code == "fr" ? &kFrench : code == "es" ? &kSpanish : &kEnglish;
  std::lock_guard lock(current_mu);
  bool changed = chosen != current;
  current = chosen;
  return changed;
}

std::string format_size(std::uint64_t bytes, const LangTable& lang) {
  // Byte counts stay whole numbers without a decimal: 1023 gives "1023 B".
  if (bytes < 1024)
    return fmt::format("{} {}", bytes, lang.units[0]);
  // The first division is already done here, so `unit` starts at 1, the kilobyte entry.
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 1;
  // The second condition stops at the last unit, so larger sizes just grow in TB: 1024 to the
  // fifth power gives 1024.0 TB. For 3,456,789 bytes the value goes from about 3375.8 to about
  // 3.297 in one pass, which prints as "3.3 MB".
  while (value >= 1024.0 && unit + 1 < lang.units.size()) {
    value /= 1024.0;
    ++unit;
  }
  // fmt prints the exact binary value rounded to one decimal, ties to even.
  auto text = fmt::format("{:.1f}", value);
  // fmt writes a point whatever the system's locale, so the separator depends on the table alone.
  auto point = text.find('.');
  if (point != std::string::npos)
    text.replace(point, 1, lang.decimal_separator);
  return fmt::format("{} {}", text, lang.units[unit]);
}

}  // namespace ombrik::desktop
