#pragma once
// The base library's translation service over this library's catalogs
// (the prefix-aware lookup of paneli::translate). The application object
// installs it unless the program installed another.

#include "basq/TranslationService.h"

namespace paneli {

class CWXTranslationService : public basq::CBase, public basq::ITranslationService {
 public:
  basq::String translate(const basq::String& text) override;
  basq::String translate(const basq::String& context, const basq::String& text) override;
};

}  // namespace paneli
