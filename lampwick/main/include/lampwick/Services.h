#pragma once
// The JSON, XML and translation services the bridge calls back: its
// documents are read and written by this program's readers and writers, its
// texts translated from this program's catalogues. The call-backs keep no
// state, never let a failure escape (they return null) and may run on any
// thread at once; what they return is the bridge's to free.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basq/String.h"
#include "hgwy/CallbackServices.h"

namespace LampwickLib::Services {

class InitAll {
 public:
  // XML, then JSON, then the translations of the language (none without
  // one). A text catalogue with errors throws.
  static void InitAllServices(const std::optional<std::string>& langId);
};

class JsonService {
 public:
  using Element = hgwy::JsonServiceInitializerForCS::Element;
  // Strict JSON, nesting at most 64 levels; numbers as doubles (one that
  // does not fit fails); a repeated member keeps its last value.
  static std::shared_ptr<Element>* DecodeJsonCallback(const char* utf8, int64_t byteCount);
  // A root string as its bare text; anything else indented by two spaces,
  // every character outside printable ASCII and each of & < > ' " + `
  // as \uXXXX, numbers in their shortest exact form.
  static char* EncodeJsonCallback(const std::shared_ptr<Element>* element);
  static void Init();
};

class XmlService {
 public:
  using Element = hgwy::XmlServiceInitializerForCS::Element;
  // Encoding from the byte-order mark or the declaration; no external
  // resource is ever loaded; local names; the root's direct text and
  // character data joined. Null without a root element.
  static std::shared_ptr<Element>* ReadCallback(const unsigned char* bytes, int64_t byteCount);
  // No declaration, two spaces a level, text before the children; an
  // element without content in the empty form. Null for a name that is no
  // XML name.
  static char* WriteCallback(const std::shared_ptr<Element>* element);
  static void Init();
};

class TranslationLoader {
 public:
  // The catalogues "hingeway" and "rescueMedia" (".po" before ".mo") of
  // appDir/lang/<language id with "_" for "-">/, the later replacing
  // entries of the earlier; matchedLangId is where the first was found. A
  // language id of anything but letters, digits and "-" reads nothing.
  static std::map<std::string, std::string> LoadTranslations(const std::string& appDir, const std::string& langId,
                                                             std::optional<std::string>& matchedLangId);
  // The first catalogue of the candidates (the id, its language, that
  // language's default locale, "en", "en-US") that exists.
  static std::optional<std::string> FindLangFile(const std::string& folder, const std::string& langId,
                                                 const std::vector<std::string>& fileNames,
                                                 std::optional<std::string>& matchedLangId);
  static std::string GetDefaultLocaleIdForLang(const std::string& lang);
  static bool IsValidLangId(const std::string& langId);
};

class TranslationService {
 public:
  // Empty without a language id.
  static std::map<basq::String, basq::String> LoadTranslationsForCore(const std::optional<std::string>& langId);
};

// gettext catalogues: msgid (with its context, "ctx\x04id", for the binary
// form) to first translation; entries without one are left out. The text
// form throws std::runtime_error with every diagnostic, "\r\n" between.
std::map<std::string, std::string> ReadMoCatalogue(const std::string& bytes);
std::map<std::string, std::string> ReadPoCatalogue(const std::string& text);

}  // namespace LampwickLib::Services
