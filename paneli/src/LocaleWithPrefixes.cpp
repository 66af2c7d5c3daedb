#include "paneli/LocaleWithPrefixes.h"

namespace paneli {
namespace {

// wxWidgets keeps the non-owning setter of the process-wide translations, a
// locale's built-in translations object and its initialised flag to wxLocale
// itself. An explicit instantiation may name private members, which lets a
// derived locale reach the same hooks without a patched wxWidgets.
template <class Tag, typename Tag::type Member>
struct Unlock {
  friend typename Tag::type unlocked(Tag) { return Member; }
};

struct SetNonOwnedTag {
  using type = void (*)(wxTranslations*);
  friend type unlocked(SetNonOwnedTag);
};
template struct Unlock<SetNonOwnedTag, &wxTranslations::SetNonOwned>;

struct BuiltInTranslationsTag {
  using type = wxTranslations wxLocale::*;
  friend type unlocked(BuiltInTranslationsTag);
};
template struct Unlock<BuiltInTranslationsTag, &wxLocale::m_translations>;

struct InitializedTag {
  using type = bool wxLocale::*;
  friend type unlocked(InitializedTag);
};
template struct Unlock<InitializedTag, &wxLocale::m_initialized>;

void setNonOwned(wxTranslations* t) { unlocked(SetNonOwnedTag())(t); }

}  // namespace

CLocaleWithPrefixes::CLocaleWithPrefixes() { setNonOwned(&m_prefixTranslations); }

CLocaleWithPrefixes::~CLocaleWithPrefixes() {
  if (wxTranslations::Get() != &m_prefixTranslations) return;
  wxLocale& base = *this;
  if (base.*unlocked(InitializedTag())) {
    setNonOwned(&(base.*unlocked(BuiltInTranslationsTag())));  // ~wxLocale hands it on
  } else {
    // A locale that never ran Init restores nothing, so nothing may stay
    // pointing into it.
    setNonOwned(nullptr);
  }
}

}  // namespace paneli
