#pragma once
// The locale of a program with a user interface. From its construction the
// process-wide translations object (wxTranslations::Get) is its own
// prefix-aware one, so Init() sets the language and loads the catalogs into
// it. On destruction the place passes back to the locale's built-in
// translations object, which wxLocale then hands on as it always does: the
// process-wide translations never point at a destroyed object.

#include <wx/intl.h>

#include "paneli/TranslationsWithPrefixes.h"

namespace paneli {

class CLocaleWithPrefixes : public wxLocale {
 public:
  CLocaleWithPrefixes();
  ~CLocaleWithPrefixes() override;
  CLocaleWithPrefixes(const CLocaleWithPrefixes&) = delete;
  CLocaleWithPrefixes& operator=(const CLocaleWithPrefixes&) = delete;

  const CTranslationsWithPrefixes* GetMyTranslations() const { return &m_prefixTranslations; }
  CTranslationsWithPrefixes* GetMyTranslations() { return &m_prefixTranslations; }

 private:
  CTranslationsWithPrefixes m_prefixTranslations;
};

}  // namespace paneli
