#pragma once
// The process-wide service through which the base library and the engine
// translate user-visible texts. A program installs one (a user-interface
// program its catalogs, the API program its own); until then texts come
// back untranslated, with a context prefix removed.

#include "basq/Base.h"
#include "basq/String.h"

namespace basq {

class ITranslationService : public virtual IBase {
 public:
  virtual String translate(const String& text) = 0;
  // The text in a translation context ("context#||#text" in the catalogs);
  // an empty context is the plain lookup.
  virtual String translate(const String& context, const String& text) = 0;

  // Never null. Safe on any thread.
  static P<ITranslationService> get();
  // Replaces the service (null: back to untranslated texts).
  static void set(ITranslationService* service);
  // Whether a program installed one.
  static bool isSet();
};

}  // namespace basq
