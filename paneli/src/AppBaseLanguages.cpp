/*
 * Chooses the start-up language, loads its catalogs and finds out which languages can be offered.
 * The choice is kept in wxConfig as a language name: doLanguageDialog lists what
 * getSupportedLanguages finds, changeLocale stores the pick, and initLocale(-1) reads it back at
 * the next start. Translation domains have to be added before initLocale, which loads their
 * catalogs. Required domains also decide which languages are offered; optional ones do not.
 */
#include <wx/choicdlg.h>
#include <wx/config.h>
#include <wx/filefn.h>
#include <wx/msgdlg.h>
#include <wx/translation.h>

#include <clocale>
#include <set>

#include "basq/Files.h"
#include "basq/TranslationService.h"
#include "paneli/AppBase.h"
#include "paneli/LocaleWithPrefixes.h"
#include "paneli/UIUtils.h"
#include "paneli/WXString.h"

namespace paneli {

namespace {

// Despite the key's name the value is a canonical name such as "de_DE", not a number.
const wxString kStartupLocaleKey("startupLocaleID");

// The language path may lie on no drive (then it has no catalogs).
wxString hostFolder(const CWindowsPath& path) {
  try {
    return toWX(basq::String(basq::toHostPath(path)));
  } catch (const basq::CError&) {
    return wxString();
  }
}

}  // namespace

int CAppBase::getStartupLocaleID() {
  wxString name = wxConfigBase::Get()->Read(kStartupLocaleKey, wxString());
  // 0 is wxLANGUAGE_DEFAULT, the system's language. It is also the answer for a name wxWidgets
  // does not know.
  if (name.empty()) return 0;
  // wxWidgets names use an underscore, so a stored "pt-BR" is looked up as "pt_BR".
  name.Replace("-", "_");
  const wxLanguageInfo* info = wxLocale::FindLanguageInfo(name);
  return info ? info->Language : 0;
}

void CAppBase::setStartupLocaleID(int language) {
  wxString value;
  // For 0 or an unknown identifier the value stays empty, which getStartupLocaleID reads back as
  // 0.
  if (language != 0)
    if (const wxLanguageInfo* info = wxLocale::GetLanguageInfo(language)) value = info->CanonicalName;
  wxConfigBase* config = wxConfigBase::Get();
  config->Write(kStartupLocaleKey, value);
  config->Flush();
}

wxLocale* CAppBase::createAndInitLocaleObject(int language) {
  auto* locale = new CLocaleWithPrefixes;
  locale->Init(language, wxLOCALE_LOAD_DEFAULT);
  return locale;
}

void CAppBase::initLocale(int language) {
  if (language == -1) language = getStartupLocaleID();
  // The old locale must go first: a wxLocale's destructor restores the locale that was set before
  // it, which would undo the new one. The pointer is cleared so that it does not dangle if the
  // creation throws.
  delete m_locale;
  m_locale = nullptr;
  m_locale = createAndInitLocaleObject(language);
  const wxString langFolder = hostFolder(m_langPath.toAbsolute());
  // Has to precede AddCatalog, which looks for the files at once in the prefixes known by then.
  if (!langFolder.empty()) wxFileTranslationsLoader::AddCatalogLookupPathPrefix(langFolder);
  for (const basq::String& domain : m_requiredTranslationDomains) m_locale->AddCatalog(toWX(domain));
  for (const basq::String& domain : m_optionalTranslationDomains) m_locale->AddCatalog(toWX(domain));
  // Comes last, so it replaces the C locale that Init has set.
  std::setlocale(LC_ALL, "");
}

void CAppBase::addRequiredTranslationDomain(const basq::String& domain) { m_requiredTranslationDomains.add(domain); }

void CAppBase::addOptionalTranslationDomain(const basq::String& domain) { m_optionalTranslationDomains.add(domain); }

bool CAppBase::haveTranslation(const basq::String& language, const basq::String& domain,
                               const std::vector<basq::String>* folders) {
  // For the folder L and the language "de" this collects L\de and L\de\LC_MESSAGES. Without
  // folders the result is false.
  std::set<wxString> searched;
  if (folders) {
    for (const basq::String& folder : *folders) {
      const CWindowsPath base = CWindowsPath(folder) << language;
      for (const CWindowsPath& candidate : {base, base << "LC_MESSAGES"}) {
        const wxString host = hostFolder(candidate);
        if (!host.empty()) searched.insert(host);
      }
    }
  }
  wxString path;
  for (const wxString& folder : searched) {
    if (!path.empty()) path += wxPATH_SEP;
    path += folder;
  }
  wxString found;
  return !path.empty() && wxFindFileInPath(&found, path, toWX(domain) + ".mo");
}

void CAppBase::getSupportedLanguages(std::vector<int>& languages) {
  const std::vector<basq::String> folders{m_langPath.getString()};
  std::set<int> offered;
  std::set<wxString> acceptedNames;
  // Identifiers 0 and 1 are the system's language and "unknown", no
  // languages of their own.
  for (int id = wxLANGUAGE_UNKNOWN + 1; id < wxLANGUAGE_USER_DEFINED; ++id) {
    const wxLanguageInfo* info = wxLocale::GetLanguageInfo(id);
    if (!info) continue;
    const wxString& name = info->CanonicalName;
    // Several identifiers can share a canonical name; the first one accepted stands for all.
    if (acceptedNames.count(name)) continue;
    wxString languagePart, countryPart;
    if (name.length() > 2) {
      languagePart = name.Left(2);
      countryPart = name.Mid(3);
    }
    // The main variant of a language may use the folder of the bare language: "de_DE" is content
    // with "de", while "de_AT" needs a folder of its own. Japanese and US English are named
    // because their two codes differ.
    const bool mainVariant = languagePart.IsSameAs(countryPart, false) ||
                             (languagePart.IsSameAs("ja", false) && countryPart.IsSameAs("JP", false)) ||
                             (languagePart.IsSameAs("en", false) && countryPart.IsSameAs("US", false));
    bool passes = true;
    // One missing required domain rules the language out.
    for (const basq::String& domain : m_requiredTranslationDomains) {
      if (haveTranslation(fromWX(name), domain, &folders)) continue;
      if (mainVariant && haveTranslation(fromWX(languagePart), domain, &folders)) continue;
      passes = false;
      break;
    }
    if (!passes) continue;
    offered.insert(id);
    acceptedNames.insert(name);
  }
  // Added without a catalog check, so the list is never empty. The set sorts by identifier and
  // drops the duplicate.
  offered.insert(wxLANGUAGE_ENGLISH_UK);
  languages.assign(offered.begin(), offered.end());
}

bool CAppBase::doLanguageDialog(wxWindow* parent) {
  std::vector<int> languages;
  getSupportedLanguages(languages);
  const int current = getStartupLocaleID();
  wxArrayString choices;
  // Stays -1 if the stored language is not offered, as with 0 for the system's; then the dialog
  // keeps its own preselection.
  int selected = -1;
  for (size_t i = 0; i < languages.size(); ++i) {
    const wxLanguageInfo* info = wxLocale::GetLanguageInfo(languages[i]);
    // An entry is added even without a description, so that positions in choices and languages
    // stay equal.
    choices.Add(info ? info->Description : wxString());
    if (languages[i] == current) selected = static_cast<int>(i);
  }
  auto translation = basq::ITranslationService::get();
  wxSingleChoiceDialog dialog(parent, toWX(translation->translate("Please select the language that you would like to use.")),
                              toWX(translation->translate("Select language")), choices,
                              static_cast<void**>(nullptr), wxCHOICEDLG_STYLE, wxDefaultPosition);
  if (selected >= 0) dialog.SetSelection(selected);
  if (showModal(&dialog) != wxID_OK) return false;
  const int chosen = dialog.GetSelection();
  if (chosen < 0 || chosen >= static_cast<int>(languages.size())) return false;
  changeLocale(parent, languages[static_cast<size_t>(chosen)]);
  return true;
}

void CAppBase::changeLocale(wxWindow* parent, int language) {
  // Only the setting changes; m_locale stays as it is for the running program.
  setStartupLocaleID(language);
  auto translation = basq::ITranslationService::get();
  messageBox(translation->translate("The new language setting will become active the next time the program is started."),
             translation->translate("Language changed"), wxOK | wxICON_INFORMATION, parent);
}

// Needs initLocale to have run. "de_DE" becomes "de-de".
basq::String CAppBase::getLocaleISOLangID() const {
  basq::String name = fromWX(m_locale->GetCanonicalName()).toLower();
  name.replace("_", "-");
  return name;
}

// For "de_DE" the folders tried are "de_DE", "de" and finally "en"; an empty path means that none
// has the file.
CWindowsPath CAppBase::findLocalizedFileOrFolder(const CWindowsPath& relative, const basq::String& language) const {
  basq::String name = language;
  if (name.isEmpty() && m_locale) name = fromWX(m_locale->GetCanonicalName());
  CWindowsPath candidate = m_langPath << name << relative;
  if (basq::pathExists(candidate)) return candidate;
  if (name.length() > 2) {
    name = name.left(2);
    candidate = m_langPath << name << relative;
    if (basq::pathExists(candidate)) return candidate;
  }
  // The recursion is one level deep at most, since the inner call has the name "en" and fails this
  // test.
  if (name != "en") return findLocalizedFileOrFolder(relative, "en");
  return CWindowsPath();
}

}  // namespace paneli
