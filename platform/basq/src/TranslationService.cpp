#include "basq/TranslationService.h"

#include <mutex>

namespace basq {
namespace {

// Untranslated texts; a context prefix never reaches the screen.
class CUntranslated : public CBase, public ITranslationService {
 public:
  String translate(const String& text) override {
    static const String kSeparator(u"#||#");
    size_t at = text.find(kSeparator);
    return at == String::npos ? text : text.substr(at + kSeparator.size());
  }
  String translate(const String&, const String& text) override { return translate(text); }
};

struct CServiceSlot {
  std::mutex mutex;
  P<ITranslationService> service;
  P<ITranslationService> fallback = new CUntranslated;
};

CServiceSlot& slot() {
  static CServiceSlot* s = new CServiceSlot;  // texts are translated during static destruction too
  return *s;
}

}  // namespace

P<ITranslationService> ITranslationService::get() {
  std::lock_guard lock(slot().mutex);
  return slot().service ? slot().service : slot().fallback;
}

void ITranslationService::set(ITranslationService* service) {
  P<ITranslationService> old;
  {
    std::lock_guard lock(slot().mutex);
    old = slot().service;
    slot().service = service;
  }
}

bool ITranslationService::isSet() {
  std::lock_guard lock(slot().mutex);
  return !slot().service.isNull();
}

}  // namespace basq
