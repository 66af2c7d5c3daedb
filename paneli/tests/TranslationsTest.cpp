/*
 * Checks how identifiers of the form prefix#||#text are translated, and that the prefix is gone
 * from what is shown. The fixture writes a French catalog, compiles it with msgfmt and registers
 * its folder. The catalog is then read through CTranslationsWithPrefixes directly, and through the
 * wxWidgets macros and translate while a CLocaleWithPrefixes is current. One table of cases serves
 * both routes, so they have to agree. The other tests follow the process-wide pointer behind
 * wxTranslations::Get as locales are created, nested, overridden and destroyed.
 */
#include <gtest/gtest.h>

#include <wx/log.h>

#include <filesystem>
#include <type_traits>

#include "TestSupport.h"
#include "paneli/LocaleWithPrefixes.h"
#include "paneli/Translate.h"
#include "paneli/TranslationsWithPrefixes.h"

using namespace paneli;

namespace {

// The plural rule n > 1 gives 0 for a count of 1 and 1 for a count of 3, which selects msgstr[0]
// and msgstr[1].
const char kCatalog[] = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n > 1);\n"

msgid "menu#||#Open"
msgstr "Ouvrir le menu"

msgid "Open"
msgstr "Ouvrir"

msgid "Close"
msgstr "menu#||#Fermer"

msgid "b#||#d"
msgstr "B et D"

msgid "Unicode"
msgstr "Ünïcödé 😀"

msgid "ctx#||#one file"
msgid_plural "ctx#||#%d files"
msgstr[0] "un fichier"
msgstr[1] "%d fichiers"
)";

// A French catalog "prefixtest", compiled by msgfmt into a fresh folder that
// wxWidgets searches.
class TranslationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string folder = m_dir.file("fr/LC_MESSAGES");
    std::filesystem::create_directories(folder);
    paneli_test::writeFile(m_dir.file("prefixtest.po"), kCatalog);
    // A fatal failure in SetUp keeps the test body from running, so a failing msgfmt is reported
    // here and not as wrong translations.
    ASSERT_EQ(strxtest::runTool("msgfmt -o " + folder + "/prefixtest.mo " + m_dir.file("prefixtest.po")).exitCode, 0);
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(m_dir.str());
  }

  // The language comes first, because AddCatalog looks for the file of the language chosen.
  static void load(wxTranslations& t) {
    t.SetLanguage("fr");
    ASSERT_TRUE(t.AddCatalog("prefixtest"));
  }

  paneli_test::TempDir m_dir;
  wxLogNull m_quiet;  // the test machine may lack the French C locale
};

struct Case {
  const char* id;
  const char* shown;
};

const Case kCases[] = {
    {"menu#||#Open", "Ouvrir le menu"},  // entry for the prefixed id
    {"toolbar#||#Open", "Ouvrir"},       // entry for the bare text only
    {"menu#||#Missing", "Missing"},      // no entry: the text without prefix
    {"Close", "Fermer"},                 // a translation that carries a prefix
    {"a#||#b#||#c", "b#||#c"},           // only the first separator counts...
    {"a#||#b#||#d", "B et D"},           // ...so the second lookup is for b#||#d
    {"Plain", "Plain"},
    {"#||#Open", "Ouvrir"},  // empty prefix
    {"Unicode", "Ünïcödé 😀"},
};

}  // namespace

TEST_F(TranslationsTest, PrefixedIdentifiersTranslateAndNeverShowTheirPrefix) {
  CTranslationsWithPrefixes t;
  load(t);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    // "Plain" has no entry at all and must still give a string, not the null that wxWidgets uses
    // for "no translation".
    const wxString* got = t.GetTranslatedString(wxString::FromUTF8(c.id));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->utf8_string(), c.shown);
    // UINT_MAX is the wxWidgets value for "no count"; it is passed only to reach the domain
    // argument.
    const wxString* withDomain = t.GetTranslatedString(wxString::FromUTF8(c.id), UINT_MAX, "prefixtest");
    ASSERT_TRUE(withDomain);
    EXPECT_EQ(withDomain->utf8_string(), c.shown);
  }
}

TEST_F(TranslationsTest, TheLocaleMakesItsTranslationsCurrentAndUnderscoreUsesThem) {
  {
    CLocaleWithPrefixes locale;
    // The locale's translations are current from construction on, and Init must not put others in
    // their place.
    EXPECT_EQ(wxTranslations::Get(), locale.GetMyTranslations());
    locale.Init(wxLANGUAGE_FRENCH, wxLOCALE_LOAD_DEFAULT);
    EXPECT_EQ(wxTranslations::Get(), locale.GetMyTranslations());
    ASSERT_TRUE(locale.AddCatalog("prefixtest"));
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.id);
      EXPECT_EQ(wxString(_(wxString::FromUTF8(c.id))).utf8_string(), c.shown);
    }
    EXPECT_EQ(wxString(_("menu#||#Open")).utf8_string(), "Ouvrir le menu");
    EXPECT_EQ(wxString(wxPLURAL("ctx#||#one file", "ctx#||#%d files", 1)).utf8_string(), "un fichier");
    EXPECT_EQ(wxString(wxPLURAL("ctx#||#one file", "ctx#||#%d files", 3)).utf8_string(), "%d fichiers");
    // Neither form has an entry, so the count of 3 selects the plural source text, and its prefix
    // is cut.
    EXPECT_EQ(wxString(wxPLURAL("ctx#||#one dir", "ctx#||#%d dirs", 3)).utf8_string(), "%d dirs");
    EXPECT_EQ(translate("menu", "Open"), basq::String("Ouvrir le menu"));
    // There is no entry for dock#||#Open, so the bare Open is looked up next.
    EXPECT_EQ(translate("dock", "Open"), basq::String("Ouvrir"));
    EXPECT_EQ(translate("", "Open"), basq::String("Ouvrir"));
    EXPECT_EQ(translate("Close"), basq::String("Fermer"));
    EXPECT_EQ(translate("Unicode"), basq::String("Ünïcödé 😀"));
    EXPECT_EQ(translate("menu", "Nothing"), basq::String("Nothing"));
  }
  // The place passed to the built-in translations, which wxLocale handed on
  // to nobody: nothing points at the destroyed object.
  EXPECT_EQ(wxTranslations::Get(), nullptr);
}

// Construction alone makes the translations current, so destruction alone has to clear the pointer
// again.
TEST_F(TranslationsTest, ALocaleThatNeverRanInitLeavesNoDanglingTranslations) {
  const wxTranslations* inside = nullptr;
  {
    CLocaleWithPrefixes locale;
    inside = locale.GetMyTranslations();
    EXPECT_EQ(wxTranslations::Get(), inside);
  }
  EXPECT_EQ(wxTranslations::Get(), nullptr);
}

// The locale's destructor may reset the current translations only while they are still its own.
TEST_F(TranslationsTest, ReplacedTranslationsAreLeftAloneByTheLocale) {
  auto* other = new wxTranslations;
  {
    CLocaleWithPrefixes locale;
    locale.Init(wxLANGUAGE_FRENCH, 0);
    wxTranslations::Set(other);  // wxWidgets owns it from here
  }
  EXPECT_EQ(wxTranslations::Get(), other);
  // Deletes other and leaves nothing current for the next test.
  wxTranslations::Set(nullptr);
}

static_assert(!std::is_copy_constructible_v<CTranslationsWithPrefixes> &&
              !std::is_move_constructible_v<CTranslationsWithPrefixes>);

TEST(Translations, WithoutAnyTranslationsPrefixesAreStillRemoved) {
  wxTranslations::Set(nullptr);
  EXPECT_EQ(getTranslation("menu#||#Open"), "Open");
  EXPECT_EQ(getTranslation("Open"), "Open");
  // The lookup accepts null translations and returns what follows the first separator, even if
  // that text contains another one.
  EXPECT_EQ(*CTranslationsWithPrefixes::lookup(nullptr, "x#||#y#||#z"), "y#||#z");
  EXPECT_EQ(getTranslation("c#||#file", "c#||#files", 1), "file");
  EXPECT_EQ(getTranslation("c#||#file", "c#||#files", 2), "files");
}

// Whatever was current before the inner locale was created must be current again once it is gone.
TEST_F(TranslationsTest, DestroyingANestedLocaleGivesTheOuterLocaleItsTranslationsBack) {
  wxLocale outer;
  outer.Init(wxLANGUAGE_ENGLISH_US, 0);
  wxTranslations* outerTranslations = wxTranslations::Get();
  ASSERT_NE(outerTranslations, nullptr);
  {
    CLocaleWithPrefixes inner;
    inner.Init(wxLANGUAGE_FRENCH, 0);
    ASSERT_TRUE(inner.AddCatalog("prefixtest"));
    EXPECT_EQ(wxTranslations::Get(), inner.GetMyTranslations());
    EXPECT_EQ(_("menu#||#Open"), "Ouvrir le menu");
  }
  EXPECT_EQ(wxTranslations::Get(), outerTranslations);
  // The outer locale never loaded prefixtest, so the source text is shown. Its prefix is removed
  // although a plain wxLocale is in charge.
  EXPECT_EQ(_("menu#||#Open"), "Open");
}
