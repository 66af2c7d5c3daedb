#pragma once
// Small services of the bridge for the API program that belong to no
// record or task. Every operation is static; texts cross as UTF-8.

#include <memory>
#include <string>

#include "basq/String.h"
#include "basq/URI.h"
#include "hgwy/DeviceRecords.h"
#include "hgwy/Lists.h"
#include "hgwy/Plan.h"

namespace hgwy {

class UtilForCS {
 public:
  // A path on a mapped network drive as the share's UNC path, in the form
  // the Windows API takes; any other path as it is.
  static std::string convertNetDrivePathToHostBased(const std::string& path);
  // toHostBasedUri (ApiCoreHelpers.h) as the URI's complete text.
  static std::string convertNetDriveUriToHostBased(const std::string& uri);
  // The plan as the engine would store it at that storage: converted into
  // the engine's plan (its location made from the URI) and back, with the
  // record's own source logins. Normalises the plan and writes its paths on
  // mapped drives host-based.
  static std::shared_ptr<Ziza::Plan> convertPlanToStrxAndBack(const std::shared_ptr<Ziza::Plan>& plan,
                                                              const basq::CURI& storageUri);

  // A "file" URI's path in the Windows API form; empty for other schemes.
  static std::string tryConvertUriToFilePath(const basq::String& uri);
  // The user-facing message of an error of that kind and properties.
  static std::string getUserFriendlyErrorMessage(const basq::String& message, const basq::String& domain,
                                                 int64_t code, const Ziza::WStringMap& properties);
  static std::string getTranslationFromTranslationService(const std::string& text);
  // "major.minor.build".
  static std::shared_ptr<Ziza::OsInfo> getOsInfo();
  static std::string getUserDesktopFolderPath();
  static std::string getAppDir();
  static void ensureAppConfigInitialized(const basq::String& overrideAppDir);
  // A desktop entry (".desktop") at the shortcut path that starts the
  // target with the arguments, with the icon when one is given. A field a
  // desktop entry cannot hold (a line break; an empty target) fails as the
  // shell would, naming the step in "func" ("CWindowsShellLink::SetPath");
  // nothing is written then. Written atomically.
  static void createShellShortcut(const basq::String& shortcutPath, const basq::String& targetPath,
                                  const basq::String& arguments, const basq::String& iconPath);
  // Heap copies the API program keeps and frees with the two below.
  static char* copyString(const char* text);
  static wchar_t* copyWString(const wchar_t* text);
  static void freeCharPtr(char* text);
  static void freeWCharPtr(wchar_t* text);
  // The URL-safe short ids (UrlSafeShortId.h) in UTF-8.
  static std::string encodeUrlSafeId(const std::string& text);
  static std::string decodeUrlSafeId(const std::string& id);
  // Self-tests of the services the API program installs: the text parsed
  // and written again by the JSON service, the XML service.
  static std::string parseAndReencodeJsonWithJsonService(const std::string& json);
  static std::string parseAndReencodeXmlWithXmlService(const std::string& xml);
  // Marshalling self-tests: the text back as wide text, or as UTF-8.
  static std::wstring utf8ConstCharPtrParamTest(const char* text);
  static std::wstring utf8ConstRefParamTest(const std::string& text);
  static std::wstring utf8ObjectParamTest(std::string text);
  static std::string utf8ReturnTest(const std::wstring& text);
};

}  // namespace hgwy
