#pragma once
// Translations that understand context prefixes: a message identifier may be
// "context#||#text", so that one English text can be translated differently
// in different places. A lookup tries the identifier as it is, then the text
// after the first "#||#", and the prefix never reaches the screen: neither an
// untranslated identifier nor a translation that carries a prefix shows it.
//
// wxWidgets 3.2 does not let a translations object override its lookup, so
// wxGetTranslation and wx's own _() apply no rule. Our texts go through
// paneli::getTranslation (and the _() of paneli/Translate.h), which applies
// the rule over whatever translations object is current.

#include <wx/string.h>
#include <wx/translation.h>

#include <climits>

#include "basq/String.h"

namespace paneli {

class CTranslationsWithPrefixes : public wxTranslations {
 public:
  CTranslationsWithPrefixes() = default;
  // wxTranslations owns its loader and catalogs through plain pointers, so a
  // copy would free them twice.
  CTranslationsWithPrefixes(const CTranslationsWithPrefixes&) = delete;
  CTranslationsWithPrefixes& operator=(const CTranslationsWithPrefixes&) = delete;

  // Never null: an identifier without a translation gives its own text
  // (without prefix), kept alive by wxTranslations::GetUntranslatedString.
  // These hide the base's lookups; through a wxTranslations pointer the
  // base's plain lookup is called, so callers holding one use lookup().
  const wxString* GetTranslatedString(const wxString& text, unsigned n,
                                      const wxString& domain = wxString()) const;
  const wxString* GetTranslatedString(const wxString& text, const wxString& domain = wxString()) const;

  // The prefix rule over any translations object (null: nothing is
  // translated, but prefixes are still removed).
  static const wxString* lookup(const wxTranslations* translations, const wxString& text,
                                unsigned n = UINT_MAX, const wxString& domain = wxString());

  // The four characters that end a context prefix.
  static const wxString& separator();
};

// The translation of text in the current translations, prefix rule applied.
const wxString& getTranslation(const wxString& text, const wxString& domain = wxString());
// Plural form: n selects the form; untranslated, singular when n is 1.
const wxString& getTranslation(const wxString& singular, const wxString& plural, unsigned n,
                               const wxString& domain = wxString());

// The same for basq text: a text, or a text in a translation context (the
// catalog identifier "context#||#text"; an empty context is no prefix).
basq::String translate(const basq::String& text);
basq::String translate(const basq::String& context, const basq::String& text);

}  // namespace paneli
