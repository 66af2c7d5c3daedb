/*
 * Holds the helpers that turn URIs and login maps into storage access, load plans from a storage,
 * and make the texts shown for paths, volumes, times and storages. The three public plan loaders
 * all end in loadPlan and differ in where the control folder with the logins comes from. Most
 * volume texts meet in formatVolumeDisplayName, which gives them one layout. The functions keep no
 * state between calls apart from lookup tables built once.
 */
#include "hgwy/ApiCoreHelpers.h"

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <wx/datetime.h>

#include <nlohmann/json.hpp>

#include "basq/Base64.h"
#include "basq/FileSystem.h"
#include "basq/Files.h"
#include "basq/SystemPaths.h"
#include "basq/TempFile.h"
#include "basq/TranslationService.h"
#include "basq/URISelector.h"
#include "basq/Volume.h"
#include "hgwy/PlanConverter.h"
#include "hgwy/StorageHosts.h"
#include "paneli/WXString.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupChestFactory.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/PlanFiles.h"
#include "strx/SecretFiles.h"
#include "strx/StorageFileSystems.h"
#include "strx/StorageProviders.h"
#include "strx/StorageSystemInfo.h"
#include "strx/UniversalPath.h"
#include "strx/VolumeBasedURI.h"
#include "wirekit/NetPaths.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;

String translate(const String& text) { return basq::ITranslationService::get()->translate(text); }
// The text comes first here but second in the service's call. Both are strings, so a mix-up would
// compile and look up the wrong entry.
String translate(const String& text, const String& context) {
  return basq::ITranslationService::get()->translate(context, text);
}

// --- logins and locations

void addLoginMapToLoginManager(basq::CFileSystemLoginManager& manager, const CURI& uri,
                               const Ziza::WStringMap& loginMap) {
  basq::CProps login;
  for (const auto& [name, value] : loginMap) login.add(name, value);
  // The login is filed under the root of the URI, not under the URI itself.
  const CURI root = uri.getRoot();
  // With no login entries or no root the manager stays as it was; no empty login is registered.
  if (login.isEmpty() || root.isEmpty()) return;
  manager.setLoginInfo(basq::CURISelector::fromURI(root, false), login);
}

// Returns a manager even for an empty map, so callers may dereference the result without a check.
P<basq::CFileSystemLoginManager> makeLoginManagerFromLoginMap(const CURI& uri, const Ziza::WStringMap& loginMap) {
  P<basq::CFileSystemLoginManager> manager(new basq::CFileSystemLoginManager());
  addLoginMapToLoginManager(*manager, uri, loginMap);
  return manager;
}

P<basq::IFileSystem> makeStorageFileSystem(basq::CFileSystemLoginManager* logins) {
  P<basq::IFileSystem> fileSystem = strx::createFileSystemForBackup();
  fileSystem->setLoginManager(logins);
  return fileSystem;
}

// A drive letter mapped to a network share means something only where the mapping exists, while a
// UNC path names the host itself. Other URIs, and paths the conversion leaves alone, come back as
// they were given and are not rebuilt from the path.
CURI toHostBasedUri(const CURI& uri) {
  if (!uri.isFileURI()) return uri;
  const WindowsPath path = uri.toFilePath();
  const WindowsPath unc = wirekit::convertWindowsNetPathToUNCRoot(path);
  return unc.toString() != path.toString() ? CURI(unc, false) : uri;
}

// The last part of the URI is the backup's name and the rest its parent: for "D:\Backups\Docs"
// that is "Docs" in "D:\Backups". With volumeBased the parent is tied to its volume; without it an
// empty volume ID goes in and the plain URI counts.
P<strx::CFileSystemBackupLocation> makeFileSystemBackupLocation(const CURI& uri, bool volumeBased) {
  const CURI target = toHostBasedUri(uri);
  const CURI parent = target.getParent();
  const strx::CVolumeBasedURI dynamicParent =
      volumeBased ? strx::CVolumeBasedURI::fromURI(parent) : strx::CVolumeBasedURI(basq::CVolumeID(), parent);
  return new strx::CFileSystemBackupLocation(target.getName(), dynamicParent, parent);
}

// --- plans in a storage

namespace {

// Characters of UTF-8 text: the bytes that begin one.
size_t characterCount(const std::string& text) {
  size_t count = 0;
  // A continuation byte has the form 10xxxxxx and adds 0, other bytes add 1. "aé" has the three
  // bytes 61 C3 A9 and counts as 2.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Walks the JSON recursively and carries the path of the current member along for the message.
// Numbers, booleans and nulls pass, and a text of exactly kMaxPlanTextCharacters is still
// accepted.
void refuseLongTexts(const nlohmann::json& value, const std::string& member) {
  if (value.is_string()) {
    const size_t count = characterCount(value.get_ref<const std::string&>());
    if (count > kMaxPlanTextCharacters)
      throw basq::CError(String::fromUTF8("The plan in the storage cannot be read: its " + member + " has " +
                                          std::to_string(count) + " characters, more than the " +
                                          std::to_string(kMaxPlanTextCharacters) + " a plan may hold."));
  } else if (value.is_object()) {
    // The top level has an empty path, so its keys get no leading dot. With an array below, a path
    // grows like "tasks", "tasks[2]", "tasks[2].name".
    for (const auto& [key, item] : value.items()) refuseLongTexts(item, member.empty() ? key : member + "." + key);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) refuseLongTexts(value[i], member + "[" + std::to_string(i) + "]");
  }
}

// The common end of the public loaders. The logins for the storage are not a parameter: they have
// to lie in controlFolder before this is called.
P<strx::IBackupPlanBase> loadPlan(const CURI& uri, const String& password, const WindowsPath& controlFolder) {
  P<strx::CFileSystemBackupLocation> location = makeFileSystemBackupLocation(uri, true);
  P<strx::IBackupChestFactory> chests(new strx::CBackupChestFactory(nullptr, strx::kNoChestCreatorsFlag));
  // The cache is local, so it serves this one load and is gone when the function returns.
  reliq::CPasswordKeyCache keys(basq::TCryptBuffer<char>::fromString(password.toUTF8()));
  // The API form made below serves the length check and is then dropped; the engine's plan is what
  // the caller gets. One text over the bound makes the whole load fail.
  P<strx::IBackupPlanBase> plan = strx::loadBackupPlanFromLocation(location.get(), controlFolder, chests.get(), keys,
                                                                   password, strx::kNoLoadWarnings, strx::kPlanMustExist);
  // Anyone who can write the storage wrote this copy: its texts are held
  // to the bound of the plans the API is sent.
  if (plan) refuseLongTexts(toApiPlan(plan.get(), {})->toJson(), std::string());
  return plan;
}

}  // namespace

P<strx::IBackupPlanBase> loadPlanFromStorageUri(const CURI& uri, const String& password,
                                                const Ziza::WStringMap& loginMap) {
  return loadPlanFromLocationWithLogins(uri, password, makeLoginManagerFromLoginMap(uri, loginMap).get());
}

P<strx::IBackupPlanBase> loadPlanFromLocationWithLogins(const CURI& uri, const String& password,
                                                        basq::CFileSystemLoginManager* loginManager) {
  // loadPlan takes logins by way of a control folder, so they are written to one made for this
  // call. The local pointer has to hold that folder until the plan is loaded. loginManager must
  // not be null, as it is dereferenced.
  P<basq::CTempFolder> controlFolder(new basq::CTempFolder(basq::CSystemPaths::getTempFolder(true), String()));
  strx::storeBackupLogins(*loginManager, controlFolder->getPath());
  return loadPlan(uri, password, controlFolder->getPath());
}

// For callers whose control folder already holds the logins: nothing is written to it here.
P<strx::IBackupPlanBase> loadPlanFromLocationWithControlFolder(const CURI& uri, const String& password,
                                                               const WindowsPath& controlFolder) {
  return loadPlan(uri, password, controlFolder);
}

// --- display texts

String substituteSmartFolderDisplayNames(const String& text) {
  // kKeys is built from this table in the same order, and an index found there is used here. A new
  // row is therefore all that a new placeholder needs.
  static const std::pair<const char*, const char*> kNames[] = {
      {"|$outlook|", "Outlook Files"},
      {"|$favorites|", "Internet Explorer Favorites"},
      {"|$windows-contacts|", "Windows Contacts"},
      {"|$firefox|", "Firefox Profile"},
      {"|$thunderbird|", "Thunderbird Profile"},
      {"|$googlechrome|", "Google Chrome Profile"},
      {"|$windows-commapps|", "Windows Mail, Calendar and People App"},
      {"|$msedge|", "Microsoft Edge"},
  };
  // Made once and looked for only where a '|' stands: a report's page calls
  // this for each of its rows.
  static const std::vector<std::u16string> kKeys = [] {
    std::vector<std::u16string> keys;
    for (const auto& [placeholder, name] : kNames) keys.push_back(String(placeholder).u16());
    return keys;
  }();
  const std::u16string& in = text.u16();
  String result;
  // Everything before this position is already in the result. For "|$firefox|\a" the match at 0
  // appends the translated name and moves this to 10, and the last append adds "\a".
  size_t copied = 0;
  for (size_t at = in.find(u'|'); at != std::u16string::npos;) {
    // compare clips the length at the end of the text, so a placeholder that is cut off simply
    // does not match.
    size_t key = 0;
    while (key < kKeys.size() && in.compare(at, kKeys[key].size(), kKeys[key]) != 0) ++key;
    // A '|' that begins no placeholder is ordinary text. The search goes on behind it while
    // "copied" stays, so it is taken over with the next piece.
    if (key == kKeys.size()) {
      at = in.find(u'|', at + 1);
      continue;
    }
    result.u16().append(in, copied, at - copied);
    result += translate(String(kNames[key].second));
    // The search resumes behind the placeholder in the input, so an inserted name is not searched
    // itself.
    copied = at + kKeys[key].size();
    at = in.find(u'|', copied);
  }
  // Adds what follows the last placeholder; for a text without any, that is the whole text.
  result.u16().append(in, copied);
  return result;
}

String getUniversalPathDisplayName(const strx::CUniversalPathBase& path) {
  return substituteSmartFolderDisplayNames(path.getOriginalPathString());
}

String formatTimeForDisplay(const basq::CTime& time, const String& textIfUnset, bool withWeekDay, bool withSeconds) {
  // An invalid time has no fields to format, so the caller's text stands in for it.
  if (!time.isValid()) return textIfUnset;
  const basq::CTimeFields f = basq::CTimeFields::fromTimeLocal(time);
  // wxDateTime counts months from 0 and the fields count from 1: March is 3 there and 2 here.
  wxDateTime value(static_cast<wxDateTime::wxDateTime_t>(f.day), static_cast<wxDateTime::Month>(f.month - 1), f.year,
                   static_cast<wxDateTime::wxDateTime_t>(f.hour), static_cast<wxDateTime::wxDateTime_t>(f.minute),
                   static_cast<wxDateTime::wxDateTime_t>(f.second), 0);
  // %x is the date in the form of the current locale, while the time is always in 24 hours.
  const String formatted = paneli::fromWX(value.Format(withSeconds ? "%x %H:%M:%S" : "%x %H:%M"));
  return withWeekDay ? basq::CTimeFields::getLocalWeekDayName(f.getWeekDay()) + ", " + formatted : formatted;
}

namespace {

// "C:\" becomes "C:", and a mount point of backslashes alone becomes empty, which the callers
// treat as having none.
String withoutTrailingBackslashes(String mountPoint) {
  while (mountPoint.endsWith(u"\\")) mountPoint = mountPoint.substr(0, mountPoint.size() - 1);
  return mountPoint;
}

}  // namespace

String formatVolumeDisplayName(const String& mountPoint, const String& label, bool mountPointFirst) {
  const String mount = withoutTrailingBackslashes(mountPoint);
  String name = label.trim();
  if (name.isEmpty()) name = translate("Unnamed Disk", "hardDiskLabel");
  if (!mountPointFirst) return mount.isEmpty() ? name : name + " (" + mount + ")";
  return mount.isEmpty() ? name : mount + " [" + name + "]";
}

// Always puts the name first and falls back to the shorter "Disk" when the name is blank.
String formatShortVolumeName(const String& name, const String& mountPoint) {
  String shown = name.trim();
  if (shown.isEmpty()) shown = translate("Disk", "shortForHardDisk");
  const String mount = withoutTrailingBackslashes(mountPoint);
  return mount.isEmpty() ? shown : shown + " (" + mount + ")";
}

// An ID that cannot be parsed and a volume that cannot be read both give an empty text. The
// details are read inside the try as well, since they may be fetched only when asked for.
String describeVolumeById(const String& volumeId, bool mountPointFirst) {
  try {
    P<basq::COnDemandVolumeInfo> info = basq::COnDemandVolumeInfo::fromID(basq::CVolumeID::fromString(volumeId));
    return formatVolumeDisplayName(info->getUserFriendliestMountPoint().toString(), info->getLabel(), mountPointFirst);
  } catch (const basq::CError&) {
    return String();
  }
}

String describeRevisionVolume(const strx::CImageBackupRevisionVolumeInfo& volume,
                              const strx::CStorageSystemInfo* storageSystemInfo) {
  // Without storage system info there is no record, and the name then rests on the backup folder
  // alone.
  P<strx::CVolumeInfo> record = storageSystemInfo ? storageSystemInfo->findVolumeByID(volume.getVolumeID()) : nullptr;
  return describeRevisionVolumeWithInfo(volume, record.get());
}

String describeRevisionVolumeWithInfo(const strx::CImageBackupRevisionVolumeInfo& volume,
                                      const strx::CVolumeInfo* record) {
  const String label = record ? record->getLabel().trim() : String();
  String mountPoint = record ? record->getBestMountPoint() : String();
  // With no mount point on record, the first part of the volume's backup folder name takes its
  // place. A single letter gets its colon, so "C" is shown as "C:"; a longer text is used
  // unchanged.
  if (mountPoint.isEmpty()) {
    String first, second;
    if (strx::CImageBackupRevisionVolumeInfo::tryParseFolderName(volume.getVolumeBackupFolderURI().getName(), first,
                                                                  second)) {
      mountPoint = first;
      if (mountPoint.size() == 1 && ((mountPoint[0] >= u'A' && mountPoint[0] <= u'Z') ||
                                     (mountPoint[0] >= u'a' && mountPoint[0] <= u'z')))
        mountPoint += u":";
    }
  }
  return formatVolumeDisplayName(mountPoint, label, false);
}

namespace {

// The cloud services' path: "/app/..." is the application's folder, "/root/"
// the account's whole drive.
String cloudAccountPath(const String& path) {
  // substr(4) keeps the slash behind "/app": "/app/Docs" becomes "[App Data]/Docs". "/root/Docs"
  // becomes just "Docs".
  if (path.startsWith(u"/app/")) return "[" + translate("App Data") + "]" + path.substr(4);
  if (path.startsWith(u"/root/")) return path.substr(6);
  return path.startsWith(u"/") ? path.substr(1) : path;
}

String withoutLeadingSlash(const String& path) { return path.startsWith(u"/") ? path.substr(1) : path; }

// The provider behind a server's host: a WebDAV server that a provider
// publishes, or a cloud service's interface; empty for any other server.
String providerOfHost(const String& anyCaseHost) {
  const StorageHosts hosts = storageHostsOfConfiguration();
  // Host names ignore case, so the comparisons below are made with the lowered form.
  const String host = anyCaseHost.toLower();
  using K = strx::StorageKind;
  // The first match wins, so the order of these tests decides for a host that fits more than one.
  if (StorageHosts::isOneOf(host, hosts.stratoHiDrive)) return "Strato HiDrive";
  if (StorageHosts::isOneOf(host, hosts.telekom) || StorageHosts::endsWithDomain(host, hosts.telekomCloudDomain))
    return "Deutsche Telekom Mediencenter";
  if (StorageHosts::isOneOf(host, hosts.oneAndOne) || StorageHosts::isOneOf(host, hosts.ionosHiDrive)) return "1&1";
  if (host == hosts.graphHost) return strx::storageKindName(K::oneDrivePersonal);
  if (StorageHosts::endsWithDomain(host, hosts.dropBoxAPIDomain)) return strx::storageKindName(K::dropBox);
  if (host == hosts.googleAPIsHost) return strx::storageKindName(K::googleDrive);
  return String();
}

}  // namespace

// Returns "provider: path" when a provider is known and the path alone otherwise. providerOut may
// be null; if given, it receives the provider or an empty text.
String describeStorageLocation(const CURI& uri, String* providerOut) {
  String path, provider;
  using K = strx::StorageKind;
  if (const strx::StorageScheme* scheme = strx::findStorageScheme(uri.getScheme())) {
    switch (scheme->kind) {
      case K::local: path = uri.toFilePath().toString(); break;
      case K::dropBox:
      case K::googleDrive:
        path = cloudAccountPath(uri.getPath());
        provider = scheme->name;
        break;
      case K::oneDriveLegacy:
      case K::oneDrivePersonal:
      case K::oneDriveBusiness:
        path = withoutLeadingSlash(uri.getPath());
        provider = scheme->name;
        break;
      case K::webDAV:
        // A WebDAV server without a known provider leaves path and provider empty, so the whole
        // URI is shown and the host stays visible.
        provider = providerOfHost(uri.getHost());
        if (!provider.isEmpty()) path = withoutLeadingSlash(uri.getPath());
        break;
    }
  }
  // Also catches unknown schemes and the kinds the switch does not list. An empty path beside a
  // known provider is left empty.
  if (path.isEmpty() && provider.isEmpty()) path = uri.toString(true);
  if (providerOut) *providerOut = provider;
  return provider.isEmpty() ? path : provider + ": " + path;
}

// --- other

void copyFolderTree(const WindowsPath& source, const WindowsPath& destination, bool keepExisting) {
  // A queue of folder pairs takes the place of recursion, so a deep tree does not use up the
  // stack.
  std::deque<std::pair<WindowsPath, WindowsPath>> pending{{source, destination}};
  while (!pending.empty()) {
    // Taken by value on purpose: pop_front destroys the element, and a reference to it would
    // dangle.
    const auto [from, to] = pending.front();
    pending.pop_front();
    // Each folder is made before its items are copied into it, so empty folders arrive as well.
    basq::ensureFolderExists(to, 511);
    basq::CFileSystemIterator items(from);
    while (items.next()) {
      const WindowsPath itemPath = items.getPath();
      const WindowsPath target = to << items.getName();
      const basq::IFileInfoBase::Type type = items.getItemType();
      // Items that are neither file nor folder are left out. keepExisting spares files already in
      // the destination, while folders are merged in both cases.
      if (type == basq::IFileInfoBase::typeFile) {
        if (!(keepExisting && basq::fileExists(target))) basq::copyFile(itemPath, target, true);
      } else if (type == basq::IFileInfoBase::typeFolder) {
        pending.emplace_back(itemPath, target);
      }
    }
  }
}

// '-' and '_' take the places that '+' and '/' have in the standard Base64 alphabet, as those two
// have a meaning of their own in URLs.
std::string decodeUrlSafeBase64(const String& text) { return basq::CBase64Codec(u'-', u'_', u' ').decode(text); }

// Both paths are made absolute and normalized first, so ".." parts cannot pretend to lie inside.
// The folder counts as within itself.
bool isWithinFolder(const WindowsPath& folder, const WindowsPath& candidate) {
  const String r = folder.toAbsolute().toNormalized().toString();
  const String f = candidate.toAbsolute().toNormalized().toString();
  if (f == r) return true;
  if (r.isEmpty() || f.isEmpty() || !f.startsWith(r)) return false;
  // A shared beginning is not enough: for "C:\data" the character at index 7 has to be a
  // backslash, which accepts "C:\data\x" and rejects "C:\database". A root such as "C:\" already
  // ends with one.
  return r.endsWith(u"\\") || (f.length() > r.length() && f[r.length()] == u'\\');
}

}  // namespace hgwy
