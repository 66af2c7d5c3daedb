#include "paneli/TranslationService.h"

#include "paneli/TranslationsWithPrefixes.h"

namespace paneli {

basq::String CWXTranslationService::translate(const basq::String& text) { return paneli::translate(text); }

basq::String CWXTranslationService::translate(const basq::String& context, const basq::String& text) {
  return paneli::translate(context, text);
}

}  // namespace paneli
