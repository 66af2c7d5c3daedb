#include "hgwy/UtilForCS.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <random>
#include <vector>

#include "basq/Error.h"
#include "basq/JsonService.h"
#include "basq/XMLElement.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "basq/SystemInfo.h"
#include "basq/SystemPaths.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/PlanConverter.h"
#include "hgwy/ProcessInitializers.h"
#include "hgwy/UrlSafeShortId.h"
#include "hgwy/UserFacingErrorMessage.h"
#include "strx/BackupPlan.h"
#include "win/ProcessApi.h"
#include "wirekit/NetPaths.h"

namespace hgwy {

std::string UtilForCS::convertNetDrivePathToHostBased(const std::string& path) {
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  const WindowsPath unc = wirekit::convertWindowsNetPathToUNCRoot(WindowsPath(basq::String(std::string_view(path))));
  return basq::CWindowsPathTraits::toAPIPath(unc).toUTF8();
}

std::string UtilForCS::convertNetDriveUriToHostBased(const std::string& uri) {
  return toHostBasedUri(basq::CURI(basq::String(std::string_view(uri)))).toString(false).toUTF8();
}

std::shared_ptr<Ziza::Plan> UtilForCS::convertPlanToStrxAndBack(const std::shared_ptr<Ziza::Plan>& plan,
                                                                const basq::CURI& storageUri) {
  const basq::P<strx::IBackupPlanBase> enginePlan =
      toEnginePlanForStorageUrl(*plan, storageUri.toString(true).toUTF8(), basq::String());
  return toApiPlan(enginePlan.get(), plan->getSourceUriLogins());
}

namespace {

using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

std::string apiPath(const WindowsPath& path) { return basq::CWindowsPathTraits::toAPIPath(path).toUTF8(); }

std::wstring toWide(const basq::String& text) {
  std::wstring wide;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[++i]) - 0xDC00);
    wide.push_back(wchar_t(c));
  }
  return wide;
}

basq::String fromWide(const std::wstring& wide) {
  std::u16string units;
  for (wchar_t w : wide) {
    const char32_t c = char32_t(w);
    if (c >= 0x10000) {
      units.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(char16_t(c));
    }
  }
  return basq::String(units);
}

// A value of a desktop entry's string: backslash and the control
// characters escaped, so that one line holds it whole.
std::string entryString(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// One argument of Exec before the string escapes: in double quotes when it
// holds a reserved character (inside them '"', '`', '$' and '\' escaped),
// '%' doubled, a field code otherwise.
std::string execArgument(const std::string& argument, bool quoteAlways) {
  const bool quote = quoteAlways || argument.empty() ||
                     argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string out = quote ? "\"" : "";
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return quote ? out + "\"" : out;
}

// Nothing that would end the entry's line or cut the text short.
bool fitsOneLine(const basq::String& text) {
  return !text.contains(u'\n') && !text.contains(u'\r') && !text.contains(u'\0');
}

// The entry beside its final name, under a name no one else can have
// planted (created, never opened through a link).
int createTemporary(const std::string& host, std::string& temporary) {
  std::random_device random;
  // Chosen: 16 random names; a clash on all of them means someone plants them, not chance.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", random());
    temporary = host + suffix;
    // Read by the desktop of whoever it is for; nothing in it runs by itself.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

[[noreturn]] void throwShortcutError(const char* step, const basq::String& shortcutPath) {
  // E_INVALIDARG, as the shell answers a field it refuses.
  basq::CError error = basq::createHRESULTError(int32_t(0x80070057));
  error.setProp(u"func", basq::String(u"CWindowsShellLink::") + basq::String(step));
  error.setProp(u"action", u"createShellShortcut");
  error.setProp(u"shortcutPath", shortcutPath);
  basq::logWarning(error, "Error creating shell shortcut " + shortcutPath, basq::String());
  throw error;
}

}  // namespace

std::string UtilForCS::tryConvertUriToFilePath(const basq::String& uri) {
  const basq::CURI parsed(uri);
  return parsed.isFileURI() ? apiPath(parsed.toFilePath()) : std::string();
}

std::string UtilForCS::getUserFriendlyErrorMessage(const basq::String& message, const basq::String& domain,
                                                   int64_t code, const Ziza::WStringMap& properties) {
  basq::CError error(message, domain, code);
  for (const auto& [key, value] : properties) error.setProp(key, value);
  return UserFacingErrorMessage(error).getText().toUTF8();
}

std::string UtilForCS::getTranslationFromTranslationService(const std::string& text) {
  return UserFacingErrorMessage::translateWithGlobalService(basq::String::fromUTF8(text)).toUTF8();
}

std::shared_ptr<Ziza::OsInfo> UtilForCS::getOsInfo() {
  const std::vector<int> version = basq::CSystemInfo::getOSVersion();
  std::string text;
  for (size_t i = 0; i < 3; ++i) text += (i ? "." : "") + std::to_string(i < version.size() ? version[i] : 0);
  auto info = std::make_shared<Ziza::OsInfo>();
  info->setOsVersion(text);
  return info;
}

std::string UtilForCS::getUserDesktopFolderPath() {
  // The desktop's known folder, else CSIDL_DESKTOPDIRECTORY; only one that exists, and none is made.
  constexpr int kDesktopCsidl = 16;
  constexpr bool kMustExist = true, kDontCreate = false;
  return apiPath(basq::CSystemPaths::getWindowsFolderWithFallbacks(u"{B4BFCC3A-DB2C-424C-B029-7FE99A87C641}",
                                                                   kDesktopCsidl, basq::String(), basq::String(),
                                                                   kMustExist, kDontCreate));
}

std::string UtilForCS::getAppDir() { return apiPath(AppConfigInitializer::ensureInitialized(basq::String())->getAppDir()); }

void UtilForCS::ensureAppConfigInitialized(const basq::String& overrideAppDir) {
  AppConfigInitializer::ensureInitialized(overrideAppDir);
}

void UtilForCS::createShellShortcut(const basq::String& shortcutPath, const basq::String& targetPath,
                                    const basq::String& arguments, const basq::String& iconPath) {
  if (targetPath.isEmpty() || !fitsOneLine(targetPath)) throwShortcutError("SetPath", shortcutPath);
  if (!fitsOneLine(arguments)) throwShortcutError("SetArguments", shortcutPath);
  if (!iconPath.isEmpty() && !fitsOneLine(iconPath)) throwShortcutError("SetIconLocation", shortcutPath);
  if (shortcutPath.isEmpty() || !fitsOneLine(shortcutPath)) throwShortcutError("save", shortcutPath);
  namespace fs = std::filesystem;
  try {
    const std::string host = basq::toHostPath(WindowsPath(shortcutPath));
    std::string exec = execArgument(basq::toHostPath(WindowsPath(targetPath)), true);
    // The arguments as the program itself would split their Windows text.
    for (const std::string& argument : win::splitWindowsCommandLine(arguments.toUTF8()))
      exec += " " + execArgument(argument, false);
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + entryString(fs::path(host).stem().string()) +
                        "\nExec=" + entryString(exec) + "\n";
    if (!iconPath.isEmpty()) entry += "Icon=" + entryString(basq::toHostPath(WindowsPath(iconPath))) + "\n";
    std::string temporary;
    const int fd = createTemporary(host, temporary);
    bool written = fd >= 0 && ::write(fd, entry.data(), entry.size()) == ssize_t(entry.size()) && ::fsync(fd) == 0;
    if (fd >= 0) written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), host.c_str()) != 0) {
      if (fd >= 0) ::unlink(temporary.c_str());
      throwShortcutError("save", shortcutPath);
    }
  } catch (const basq::CError& e) {
    if (e.getProp(u"action") == u"createShellShortcut") throw;
    throwShortcutError("save", shortcutPath);
  }
}

char* UtilForCS::copyString(const char* text) {
  const size_t length = std::strlen(text);
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return copy;
}

wchar_t* UtilForCS::copyWString(const wchar_t* text) {
  const size_t length = std::wcslen(text);
  wchar_t* copy = new wchar_t[length + 1];
  std::wmemcpy(copy, text, length + 1);
  return copy;
}

void UtilForCS::freeCharPtr(char* text) { delete[] text; }
void UtilForCS::freeWCharPtr(wchar_t* text) { delete[] text; }

std::string UtilForCS::encodeUrlSafeId(const std::string& text) {
  return encodeUrlSafeShortId(basq::String::fromUTF8(text)).toUTF8();
}

std::string UtilForCS::decodeUrlSafeId(const std::string& id) {
  return decodeUrlSafeShortId(basq::String::fromUTF8(id)).toUTF8();
}

std::string UtilForCS::parseAndReencodeJsonWithJsonService(const std::string& json) {
  basq::P<basq::IJsonService> service = basq::IJsonService::get();
  return service->encodeJson(*service->decodeJson(json));
}

std::string UtilForCS::parseAndReencodeXmlWithXmlService(const std::string& xml) {
  basq::P<basq::IXmlService> service = basq::IXmlService::get();
  const basq::TBuffer<unsigned char> in(reinterpret_cast<const unsigned char*>(xml.data()), xml.size());
  basq::TBuffer<unsigned char> out;
  service->write(*service->parse(in), out);
  return std::string(reinterpret_cast<const char*>(out.getData()), out.getUsed());
}

std::wstring UtilForCS::utf8ConstCharPtrParamTest(const char* text) { return toWide(basq::String::fromUTF8(text)); }
std::wstring UtilForCS::utf8ConstRefParamTest(const std::string& text) { return toWide(basq::String::fromUTF8(text)); }
std::wstring UtilForCS::utf8ObjectParamTest(std::string text) { return toWide(basq::String::fromUTF8(text)); }
std::string UtilForCS::utf8ReturnTest(const std::wstring& text) { return fromWide(text).toUTF8(); }

}  // namespace hgwy
