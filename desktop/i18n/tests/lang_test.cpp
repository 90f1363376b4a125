/*
 * Pins the wording and number formats of the three language tables and the switching between them.
 * Most tests walk a table of expected texts and ask english(), french() and spanish() directly, so
 * they do not depend on which language is current. Only the last test changes the process-wide
 * table, and its steps build on each other. The expectations are literal copies of the texts, so
 * rewording an entry checked here means changing it in both places.
 */
#include "desktop/i18n/lang.hpp"

#include <gtest/gtest.h>

namespace ombrik::desktop {
namespace {

// The rows sit on the edges of the algorithm: the last plain byte count and the first KB, two
// ties, the step from KB to MB, and sizes beyond the last unit.
TEST(FormatSize, GoldenTable) {
  struct Case {
    std::uint64_t bytes;
    const char* en;
    const char* fr;
    const char* es;
  };
  // The 64-bit type matters: 1024 to the fourth power is 2^40, which would overflow if the
  // products were computed in a 32-bit int.
  constexpr std::uint64_t kKi = 1024;
  const Case cases[] = {
      {0, "0 B", "0 o", "0 B"},
      {512, "512 B", "512 o", "512 B"},
      {1023, "1023 B", "1023 o", "1023 B"},
      {1024, "1.0 KB", "1,0 Ko", "1,0 KB"},
      {1280, "1.2 KB", "1,2 Ko", "1,2 KB"},  // 1.25: the tie goes to the even digit
      {1536, "1.5 KB", "1,5 Ko", "1,5 KB"},
      {1792, "1.8 KB", "1,8 Ko", "1,8 KB"},  // 1.75
      {1'048'575, "1024.0 KB", "1024,0 Ko", "1024,0 KB"},
      {1'048'576, "1.0 MB", "1,0 Mo", "1,0 MB"},
      {3'456'789, "3.3 MB", "3,3 Mo", "3,3 MB"},
      {kKi * kKi * kKi, "1.0 GB", "1,0 Go", "1,0 GB"},
      {kKi * kKi * kKi * kKi, "1.0 TB", "1,0 To", "1,0 TB"},
      {kKi * kKi * kKi * kKi * kKi, "1024.0 TB", "1024,0 To", "1024,0 TB"},
      {5 * kKi * kKi * kKi * kKi * kKi, "5120.0 TB", "5120,0 To", "5120,0 TB"},
  };
  for (const auto& c : cases) {
    // The streamed byte count names the failing row, since the same line runs for every case.
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(format_size(c.bytes, english()), c.en) << c.bytes;
    EXPECT_EQ(format_size(c.bytes, french()), c.fr) << c.bytes;
    EXPECT_EQ(format_size(c.bytes, spanish()), c.es) << c.bytes;
  }
}

// Each count separates a rule: 0 is singular in French but plural in English and Spanish, 1 is
// singular in all three, 2 is plural in all three, and 21 shows that a final digit 1 does not make
// a singular.
TEST(Tooltips, PluralsGoldenTable) {
  struct Case {
    std::uint64_t n;
    const char* invites_en;
    const char* invites_fr;
    const char* invites_es;
    const char* guests_en;
    const char* guests_fr;
    const char* guests_es;
  };
  const Case cases[] = {
      {0, "Ombrik Share: 0 active invitations", "Ombrik Share : 0 invitation active",
       "Ombrik Share: 0 invitaciones activas", "Ombrik Share: 0 guests connected",
       "Ombrik Share : 0 invité connecté", "Ombrik Share: 0 invitados conectados"},
      {1, "Ombrik Share: 1 active invitation", "Ombrik Share : 1 invitation active",
       "Ombrik Share: 1 invitación activa", "Ombrik Share: 1 guest connected",
       "Ombrik Share : 1 invité connecté", "Ombrik Share: 1 invitado conectado"},
      {2, "Ombrik Share: 2 active invitations", "Ombrik Share : 2 invitations actives",
       "Ombrik Share: 2 invitaciones activas", "Ombrik Share: 2 guests connected",
       "Ombrik Share : 2 invités connectés", "Ombrik Share: 2 invitados conectados"},
      {21, "Ombrik Share: 21 active invitations", "Ombrik Share : 21 invitations actives",
       "Ombrik Share: 21 invitaciones activas", "Ombrik Share: 21 guests connected",
       "Ombrik Share : 21 invités connectés", "Ombrik Share: 21 invitados conectados"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(english().tooltip_invites(c.n), c.invites_en);
    EXPECT_EQ(french().tooltip_invites(c.n), c.invites_fr);
    EXPECT_EQ(spanish().tooltip_invites(c.n), c.invites_es);
    EXPECT_EQ(english().tooltip_guests(c.n), c.guests_en);
    EXPECT_EQ(french().tooltip_guests(c.n), c.guests_fr);
    EXPECT_EQ(spanish().tooltip_guests(c.n), c.guests_es);
  }
}

// Calls each text function with fixed arguments, which also pins their order: swapping guest and
// share, or file and member, would change the result.
TEST(Texts, FunctionsGoldenTable) {
  struct Case {
    // A reference, so each row reads the real table instead of a copy; the tables outlive the
    // test.
    const LangTable& lang;
    const char* opened;
    const char* disconnected;
    const char* updated;
    const char* browsing;
    const char* received;
    const char* chat;
  };
  const Case cases[] = {
      {english(), "Grandma opened “Holiday”", "Grandma disconnected, 1.5 KB sent",
       "Update 1.2.0 installed, restarting as soon as no guest is connected",
       "Lea (family) is browsing your shares", "“a.jpg” received from Lea", "Lea: hello"},
      {french(), "Grandma a ouvert « Holiday »", "Grandma s'est déconnecté, 1,5 Ko envoyés",
       "Mise à jour 1.2.0 installée, redémarrage dès qu'aucun invité n'est connecté",
       "Lea (famille) parcourt vos partages", "« a.jpg » reçu de Lea", "Lea : hello"},
      {spanish(), "Grandma ha abierto «Holiday»", "Grandma se ha desconectado, 1,5 KB enviados",
       "Actualización 1.2.0 instalada, se reiniciará en cuanto no haya invitados conectados",
       "Lea (familia) está viendo tus carpetas", "«a.jpg» recibido de Lea", "Lea: hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.lang.notify_opened("Grandma", "Holiday"), c.opened);
    // Uses the row's own table for the size as well, as a caller has to, so the French sentence
    // must contain "1,5 Ko" and the English one "1.5 KB".
    EXPECT_EQ(c.lang.notify_disconnected("Grandma", format_size(1536, c.lang)), c.disconnected);
    EXPECT_EQ(c.lang.notify_updated("1.2.0"), c.updated);
    EXPECT_EQ(c.lang.notify_family_browsing("Lea"), c.browsing);
    EXPECT_EQ(c.lang.notify_received("a.jpg", "Lea"), c.received);
    EXPECT_EQ(c.lang.chat_line("Lea", "hello"), c.chat);
  }
  // An empty sender is not treated specially: the separator stays in front of the text.
  EXPECT_EQ(english().chat_line("", "hi"), ": hi");
}

// Covers texts without parameters, where a mix-up between two fields of the same type would
// compile unnoticed.
TEST(Texts, FixedTextsGoldenTable) {
  struct Case {
    const LangTable& lang;
    const char* code;
    const char* open;
    const char* quit;
    const char* no_instance;
    const char* stopped;
    const char* join;
    const char* no_list;
    const char* file_name;
    const char* cancelled;
    const char* message;
    const char* recipient;
  };
  const Case cases[] = {
      {english(), "en", "Open Ombrik Share", "Quit (stops sharing)",
       "set the instance address first",
       "The family group is stopped or this computer has left it.",
       "paste the invitation link, or type the family code and the invitation code",
       "no file list received yet from this computer", "file name refused", "cancelled",
       "empty or too long message", "nobody to send this message to"},
      {french(), "fr", "Ouvrir Ombrik Share", "Quitter (arrête les partages)",
       "réglez d'abord l'adresse de l'instance",
       "Le groupe familial est arrêté, ou cet ordinateur l'a quitté.",
       "collez le lien d'invitation, ou saisissez le code familial et le code d'invitation",
       "aucune liste de fichiers reçue de cet ordinateur pour l'instant", "nom de fichier refusé",
       "annulé", "message vide ou trop long", "personne à qui envoyer ce message"},
      {spanish(), "es", "Abrir Ombrik Share", "Salir (detiene el uso compartido)",
       "configura primero la dirección de la instancia",
       "El grupo familiar está detenido o este ordenador lo ha dejado.",
       "pega el enlace de invitación o escribe el código familiar y el código de invitación",
       "todavía no se ha recibido ninguna lista de archivos de este ordenador",
       "nombre de archivo rechazado", "cancelado", "mensaje vacío o demasiado largo",
       "nadie a quien enviar este mensaje"},
  };
  for (const auto& c : cases) {
    // The table's side is a std::string_view, so this compares characters, not pointers, and needs
    // no conversion of the expected literal.
    EXPECT_EQ(c.lang.lang_code, c.code);
    EXPECT_EQ(c.lang.tray_open, c.open);
    EXPECT_EQ(c.lang.tray_quit, c.quit);
    EXPECT_EQ(c.lang.err_no_instance, c.no_instance);
    EXPECT_EQ(c.lang.err_group_stopped, c.stopped);
    EXPECT_EQ(c.lang.err_join_input, c.join);
    EXPECT_EQ(c.lang.err_no_file_list, c.no_list);
    EXPECT_EQ(c.lang.err_file_name, c.file_name);
    EXPECT_EQ(c.lang.err_cancelled, c.cancelled);
    EXPECT_EQ(c.lang.err_message, c.message);
    EXPECT_EQ(c.lang.err_no_recipient, c.recipient);
  }
  // Only the lead-in is compared, so the sample address after it can change without touching the
  // test. The French one includes the space before the colon.
  EXPECT_TRUE(english().err_bad_address.starts_with("invalid address, for example: "));
  EXPECT_TRUE(french().err_bad_address.starts_with("adresse invalide, par exemple : "));
  EXPECT_TRUE(spanish().err_bad_address.starts_with("dirección no válida, por ejemplo: "));
}

// Each step starts from the table the previous one left, so the order of the rows is part of the
// test. "de" reports a change because Spanish was current and the fallback is English; "FR",
// "fr-FR" and the empty code then report none, since English is already in place.
TEST(SetLangTable, ExactCodesAndChangeReports) {
  struct Step {
    const char* code;
    bool changed;
    const char* now;
  };
  // The process starts in English.
  const Step steps[] = {{"en", false, "en"},    {"fr", true, "fr"}, {"fr", false, "fr"},
                        {"es", true, "es"},     {"de", true, "en"}, {"FR", false, "en"},
                        {"fr-FR", false, "en"}, {"", false, "en"},  {"es", true, "es"},
                        {"en", true, "en"}};
  // ASSERT ends the test here if another table is current, because the expected change reports
  // hold only from an English start. The last step returns to English, so the test can be repeated
  // in the same process.
  ASSERT_EQ(current_lang().lang_code, "en");
  for (const auto& s : steps) {
    // The switch has to come before the check below, which reads the state it leaves.
    EXPECT_EQ(set_lang_table(s.code), s.changed) << s.code;
    EXPECT_EQ(current_lang().lang_code, s.now) << s.code;
  }
}

}  // namespace
}  // namespace ombrik::desktop
