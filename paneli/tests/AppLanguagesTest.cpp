// Languages of the application object over catalogs made by msgfmt.

#include <gtest/gtest.h>

#include <filesystem>

#include "AppProbeSupport.h"
#include "strxtest/RunTool.h"

using paneli_test::ProbeRun;
using paneli_test::UIApp;
namespace fs = std::filesystem;

namespace {

const char* kGermanCatalog =
    "msgid \"\"\n"
    "msgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
    "msgid \"Language changed\"\n"
    "msgstr \"Sprache ge\xc3\xa4ndert\"\n\n"
    "msgid \"The new language setting will become active the next time the program is started.\"\n"
    "msgstr \"Die neue Spracheinstellung gilt ab dem n\xc3\xa4" "chsten Programmstart.\"\n\n"
    "msgid \"Select language\"\n"
    "msgstr \"Sprache w\xc3\xa4hlen\"\n";

class UIAppLanguages : public UIApp {
 protected:
  // A catalog for the domain "app" at that place below the language folder.
  void catalog(const std::string& place, const char* po = kGermanCatalog) {
    const std::string mo = file("App/lang/" + place);
    fs::create_directories(fs::path(mo).parent_path());
    paneli_test::writeFile(file("app.po"), po);
    ASSERT_EQ(strxtest::runTool("msgfmt -o " + strxtest::shellQuote(mo) + " " + strxtest::shellQuote(file("app.po")))
                  .exitCode,
              0);
  }
  void storeLanguage(const std::string& name) {
    fs::create_directories(home());
    paneli_test::writeFile(home() + "/.App", "startupLocaleID=" + name + "\n");
  }
  // The supported languages as " name name ...".
  static std::string supported(const ProbeRun& r) {
    const size_t at = r.out.find("supported:");
    return at == std::string::npos ? "" : r.out.substr(at + 10, r.out.find('\n', at) - at - 10) + " ";
  }
};

}  // namespace

TEST_F(UIAppLanguages, OfferedLanguagesFollowTheInstalledCatalogs) {
  const struct {
    const char* catalog;
    std::vector<const char*> offered;
    std::vector<const char*> notOffered;
  } cases[] = {
      // A main variant passes through its language part; other countries do not.
      {"de/app.mo", {"de_DE", "en_GB"}, {"de_AT", "de_CH", "en_US"}},
      {"en/LC_MESSAGES/app.mo", {"en_US", "en_GB"}, {"en_AU", "en_CA", "de_DE"}},
      {"de_AT/app.mo", {"de_AT", "en_GB"}, {"de_DE", "de_CH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.catalog);
    fs::remove_all(file("App/lang"));
    catalog(c.catalog);
    ProbeRun r = run("languages", "", installProbe());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string list = supported(r);
    for (const char* name : c.offered) EXPECT_NE(list.find(std::string(" ") + name + " "), std::string::npos) << name << list;
    for (const char* name : c.notOffered) EXPECT_EQ(list.find(std::string(" ") + name + " "), std::string::npos) << name << list;
  }
}

TEST_F(UIAppLanguages, StoredChoiceSetsTheLocaleAndItsTexts) {
  catalog("de/app.mo");
  fs::create_directories(file("App/lang/en"));
  paneli_test::writeFile(file("App/lang/en/help.html"), "help");
  for (const char* stored : {"de-DE", "de_DE"}) {
    SCOPED_TRACE(stored);
    storeLanguage(stored);
    ProbeRun r = run("languages", "", installProbe());
    EXPECT_TRUE(r.says("startup language: de_DE")) << r.out;
    EXPECT_TRUE(r.says("locale: de-de")) << r.out;
    EXPECT_TRUE(r.says("go url: &loc=de-de")) << r.out;
    EXPECT_TRUE(r.says("translated: Sprache ge\xc3\xa4ndert")) << r.out;
    // pt_BR and de_DE fall back to the "en" folder.
    const std::string en = windowsPath(file("App/lang/en/help.html"));
    EXPECT_TRUE(r.says("localized for pt_BR: [" + en + "]")) << r.out;
    EXPECT_TRUE(r.says("localized for de_DE: [" + en + "]")) << r.out;
  }
  fs::remove_all(file("App/lang/en"));
  storeLanguage("");
  ProbeRun none = run("languages", "", installProbe());
  EXPECT_TRUE(none.says("startup language: none")) << none.out;
  EXPECT_TRUE(none.says("localized for pt_BR: []")) << none.out;
}

TEST_F(UIAppLanguages, LanguageDialog) {
  catalog("de/app.mo");
  catalog("fr/app.mo", "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n");
  storeLanguage("de_DE");
  // Cancel changes nothing.
  ProbeRun cancelled = run("languageDialog", "cancel", installProbe());
  EXPECT_TRUE(cancelled.says("language dialog: Sprache w\xc3\xa4hlen")) << cancelled.out;
  EXPECT_TRUE(cancelled.says("dialog: false")) << cancelled.out;
  EXPECT_TRUE(cancelled.says("stored: de_DE")) << cancelled.out;
  EXPECT_EQ(cancelled.out.find("box:"), std::string::npos);
  // A choice is stored, and the restart notice comes in the running
  // program's language.
  ProbeRun chosen = run("languageDialog", "fr_FR", installProbe());
  EXPECT_TRUE(chosen.says("dialog: true")) << chosen.out;
  EXPECT_TRUE(chosen.says("stored: fr_FR")) << chosen.out;
  EXPECT_TRUE(chosen.says("box: Sprache ge\xc3\xa4ndert | Die neue Spracheinstellung gilt ab dem n\xc3\xa4" "chsten "
                          "Programmstart."))
      << chosen.out;
  EXPECT_EQ(strxtest::readFile(home() + "/.App"), "startupLocaleID=fr_FR\n");
}
