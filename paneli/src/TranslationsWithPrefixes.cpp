#include "paneli/TranslationsWithPrefixes.h"

#include "paneli/WXString.h"

namespace paneli {
namespace {

// The text after the first separator, or npos when there is none.
size_t textStart(const wxString& s) {
  const size_t pos = s.find(CTranslationsWithPrefixes::separator());
  return pos == wxString::npos ? wxString::npos : pos + CTranslationsWithPrefixes::separator().length();
}

const wxString* untranslated(const wxString& text) {
  const size_t start = textStart(text);
  return &wxTranslations::GetUntranslatedString(start == wxString::npos ? text : text.substr(start));
}

const wxString* find(const wxTranslations* translations, const wxString& text, unsigned n,
                     const wxString& domain) {
  const size_t start = textStart(text);
  const wxString* found = translations->GetTranslatedString(text, n, domain);
  if (!found && start != wxString::npos) found = translations->GetTranslatedString(text.substr(start), n, domain);
  return found;
}

}  // namespace

const wxString& CTranslationsWithPrefixes::separator() {
  static const wxString sep(L"#||#");
  return sep;
}

const wxString* CTranslationsWithPrefixes::lookup(const wxTranslations* translations, const wxString& text,
                                                  unsigned n, const wxString& domain) {
  const wxString* found = translations ? find(translations, text, n, domain) : nullptr;
  if (!found) return untranslated(text);
  if (textStart(*found) != wxString::npos) return untranslated(*found);
  return found;
}

const wxString* CTranslationsWithPrefixes::GetTranslatedString(const wxString& text, unsigned n,
                                                               const wxString& domain) const {
  return lookup(this, text, n, domain);
}

const wxString* CTranslationsWithPrefixes::GetTranslatedString(const wxString& text,
                                                               const wxString& domain) const {
  return GetTranslatedString(text, UINT_MAX, domain);
}

const wxString& getTranslation(const wxString& text, const wxString& domain) {
  return *CTranslationsWithPrefixes::lookup(wxTranslations::Get(), text, UINT_MAX, domain);
}

const wxString& getTranslation(const wxString& singular, const wxString& plural, unsigned n,
                               const wxString& domain) {
  const wxTranslations* t = wxTranslations::Get();
  const wxString* found = t ? find(t, singular, n, domain) : nullptr;
  if (!found) return *untranslated(n == 1 ? singular : plural);
  if (textStart(*found) != wxString::npos) return *untranslated(*found);
  return *found;
}

basq::String translate(const basq::String& text) { return fromWX(getTranslation(toWX(text))); }

basq::String translate(const basq::String& context, const basq::String& text) {
  if (context.isEmpty()) return translate(text);
  return fromWX(getTranslation(toWX(context) + CTranslationsWithPrefixes::separator() + toWX(text)));
}

}  // namespace paneli
