#include "basq/Path.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "basq/DevicePath.h"
#include "win/FileApi.h"
#include "win/MachineRoot.h"
#include "win/Vss.h"

namespace basq {

// ---- shared

const String& CPathTraitsBase::getUnsafeComponentChars() {
  static const String chars = [] {
    String s(u"<>:\"/\\|?*");
    for (char16_t c = 1; c < 32; ++c) s += c;
    s += u'\0';
    return s;
  }();
  return chars;
}

String CPathTraitsBase::makeSafeComponent(const String& name, char16_t replacement) {
  String out = name;
  const String& bad = getUnsafeComponentChars();
  for (auto& c : out.u16())
    if (bad.contains(c)) c = replacement;
  // "." and ".." would name the folder itself or its parent.
  if (out == u"." || out == u"..") out = String(out.length(), replacement);
  return out;
}

String CPathTraitsBase::normalizeComponents(const String& root, bool rooted, const String& rest, char16_t sep,
                                            bool (*isSep)(char16_t), const String& original) {
  // Components as ranges of rest: every file call maps its path through here.
  const char16_t* r = rest.data();
  const size_t n = rest.size();
  std::vector<std::pair<size_t, size_t>> comps;
  auto isDotDot = [&](const std::pair<size_t, size_t>& c) {
    return c.second - c.first == 2 && r[c.first] == u'.' && r[c.first + 1] == u'.';
  };
  size_t total = 0;
  for (size_t i = 0; i <= n;) {
    size_t j = i;
    while (j < n && !isSep(r[j])) ++j;
    const std::pair<size_t, size_t> c{i, j};
    const size_t len = j - i;
    if (len == 0 || (len == 1 && r[i] == u'.')) {
    } else if (isDotDot(c)) {
      if (!comps.empty() && !isDotDot(comps.back())) {
        total -= comps.back().second - comps.back().first;
        comps.pop_back();
      } else if (rooted) {
        throw CBadPathError("The path climbs above its root", original);
      } else {
        comps.push_back(c);
        total += len;
      }
    } else {
      // The system would cut the name at the NUL and act on another file.
      if (std::find(r + i, r + j, u'\0') != r + j)
        throw CBadPathError("A path component holds a NUL character", original);
      comps.push_back(c);
      total += len;
    }
    i = j + 1;
  }
  String out = root;
  out.reserve(root.size() + 1 + total + comps.size());
  if (rooted) out += sep;
  for (size_t k = 0; k < comps.size(); ++k) {
    if (k) out += sep;
    out.u16().append(r + comps[k].first, comps[k].second - comps[k].first);
  }
  if (out.isEmpty()) out = u".";
  return out;
}

// ---- Windows

namespace {

bool winSep(char16_t c) { return c == u'\\' || c == u'/'; }

String unifySeparators(const String& s) {
  String out = s;
  for (auto& c : out.u16())
    if (c == u'/') c = u'\\';
  return out;
}

bool isAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

size_t CWindowsPathTraits::getDriveLength(const String& path) {
  if (path.length() < 2) return 0;
  // Only a UNC root is measured on a copy with one separator.
  if (!winSep(path[0]) || !winSep(path[1])) return path[1] == u':' ? 2 : 0;
  String p = unifySeparators(path);
  if (p[0] == u'\\' && p[1] == u'\\') {
    size_t start = p.left(8).equalsNoCase(u"\\\\?\\UNC\\") ? 8 : 2;
    size_t i = p.find(u'\\', start);
    if (i == String::npos) return p.length();
    size_t j = p.find(u'\\', i + 1);
    if (j == String::npos) return p.length();
    return j;
  }
  if (p[1] == u':') return 2;
  return 0;
}

size_t CWindowsPathTraits::getRootLength(const String& path) {
  size_t d = getDriveLength(path);
  return d < path.length() && winSep(path[d]) ? d + 1 : d;
}

bool CWindowsPathTraits::isAbsolute(const String& path) {
  if (path.length() >= 2 && winSep(path[0]) && winSep(path[1])) return true;
  return path.length() >= 3 && path[1] == u':' && winSep(path[2]);
}

bool CWindowsPathTraits::isUNCPath(const String& path) {
  String p = unifySeparators(path.left(8));
  if (p.length() < 3 || p[0] != u'\\' || p[1] != u'\\') return false;
  if (p.startsWithNoCase(u"\\\\?\\UNC\\")) return true;
  return !(p.startsWith(u"\\\\?\\") || p.startsWith(u"\\\\.\\"));
}

bool CWindowsPathTraits::isDevicePath(const String& path) {
  String p = unifySeparators(path.left(8));
  if (p.startsWith(u"\\\\.\\")) return true;
  if (!p.startsWith(u"\\\\?\\") || p.startsWithNoCase(u"\\\\?\\UNC\\")) return false;
  return !(p.length() >= 6 && isAsciiLetter(p[4]) && p[5] == u':');
}

char16_t CWindowsPathTraits::getDriveLetter(const String& path) {
  size_t at = 0;
  String p = unifySeparators(path.left(6));
  if (p.startsWith(u"\\\\?\\") || p.startsWith(u"\\\\.\\")) at = 4;
  if (p.length() >= at + 2 && isAsciiLetter(p[at]) && p[at + 1] == u':') return String::toUpper(p[at]);
  return 0;
}

String CWindowsPathTraits::normalize(const String& path) {
  if (path.isEmpty()) return String();
  String p = unifySeparators(path);
  size_t d = getDriveLength(p);
  String drive = p.left(d), rest = p.substr(d);
  bool rooted = !rest.isEmpty() && rest[0] == u'\\';
  return normalizeComponents(drive, rooted, rest, u'\\', winSep, path);
}

String CWindowsPathTraits::join(const String& left, const String& right) {
  size_t ld = getDriveLength(left);
  String drive = left.left(ld), rest = left.substr(ld);
  size_t rd = getDriveLength(right);
  String rDrive = right.left(rd), rRest = right.substr(rd);
  if (!rRest.isEmpty() && winSep(rRest[0])) {
    if (!rDrive.isEmpty() || drive.isEmpty()) drive = rDrive;
    rest = rRest;
  } else if (!rDrive.isEmpty() && rDrive != drive) {
    if (!rDrive.equalsNoCase(drive)) {
      drive = rDrive;
      rest = rRest;
    } else {
      drive = rDrive;
      if (!rest.isEmpty() && !winSep(rest.last())) rest += u'\\';
      rest += rRest;
    }
  } else {
    if (!rest.isEmpty() && !winSep(rest.last())) rest += u'\\';
    rest += rRest;
  }
  if (!rest.isEmpty() && !winSep(rest[0]) && !drive.isEmpty() && drive.last() != u':') return drive + u'\\' + rest;
  return drive + rest;
}

bool CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(const String& path) {
  if (path.isEmpty()) return false;
  try {
    return normalize(path) != path;
  } catch (const CError&) {
    return true;
  }
}

const String& CWindowsPathTraits::getDefaultFSInvalidComponentChars() { return getUnsafeComponentChars(); }

bool CWindowsPathTraits::isValidComponent(const String& name) {
  if (name.isEmpty()) return false;
  if (name == u"." || name == u"..") return true;
  for (char16_t c : name)
    if (getDefaultFSInvalidComponentChars().contains(c)) return false;
  return name.last() != u' ' && name.last() != u'.';
}

bool CWindowsPathTraits::isValidPath(const String& path) {
  String rest = path.substr(getRootLength(path));
  if (rest.isEmpty()) return !path.isEmpty();
  std::vector<String> comps = unifySeparators(rest).split(u'\\', false);
  for (size_t i = 0; i < comps.size(); ++i) {
    String c = comps[i];
    if (c.isEmpty()) {
      if (i + 1 == comps.size()) continue;  // a trailing separator
      return false;
    }
    if (i + 1 == comps.size()) {
      size_t colon = c.find(u':');
      if (colon != String::npos) {
        if (!isValidComponent(c.left(colon))) return false;
        String stream = c.substr(colon + 1);
        for (char16_t ch : stream)
          if (ch != u':' && getDefaultFSInvalidComponentChars().contains(ch)) return false;
        continue;
      }
    }
    if (!isValidComponent(c)) return false;
  }
  return true;
}

String CWindowsPathTraits::toAPIPath(const TPathImpl<CWindowsPathTraits>& path) {
  if (path.isEmpty()) return String();
  if (path.toString().contains(u'\0')) throw CBadPathError("A path component holds a NUL character", path.toString());
  try {
    return String(toHostPath(path));
  } catch (const CError&) {
    try {
      return path.toNormalized().toString();
    } catch (const CError&) {
      return path.toString();
    }
  }
}

String CWindowsPathTraits::toAPIPath(const String& path) { return toAPIPath(TPathImpl<CWindowsPathTraits>(path)); }

// ---- Unix

namespace {
bool unixSep(char16_t c) { return c == u'/'; }
}  // namespace

String CUnixPathTraits::normalize(const String& path) {
  if (path.isEmpty()) return String();
  bool rooted = path[0] == u'/';
  return normalizeComponents(String(), rooted, path, u'/', unixSep, path);
}

String CUnixPathTraits::join(const String& left, const String& right) {
  if (!right.isEmpty() && right[0] == u'/') return right;
  if (left.isEmpty()) return right;
  if (right.isEmpty()) return left;
  return left.last() == u'/' ? left + right : left + u'/' + right;
}

// ---- host mapping

namespace {

[[noreturn]] void throwUnmappable(CFileSystemError::Problem problem, const String& message, const String& path) {
  throw CFileSystemError(problem, message, CProps{{"path", path}});
}

std::string joinHost(const std::string& folder, const std::vector<String>& comps, size_t from = 0) {
  std::string out = folder;
  for (size_t i = from; i < comps.size(); ++i) {
    if (out.empty() || out.back() != '/') out += '/';
    out += comps[i].toUTF8();
  }
  return out.empty() ? std::string("/") : out;
}

// A volume's root folder and what lies below it are its host folder; the
// volume device itself is its image, or the disk it sits on.
std::string volumeHostPath(const win::CVolumeRecord& v, const std::vector<String>& comps, bool wantsFolder,
                           const String& original) {
  if (wantsFolder) {
    if (!v.folder.empty()) return joinHost(v.folder, comps, 1);
    throwUnmappable(CFileSystemError::notSupported, "The volume's files are not reachable on this machine", original);
  }
  if (!v.image.empty()) return v.image;
  auto table = win::CDeviceTable::current();
  if (const auto* d = table->findDisk(v.disk)) return d->path;
  if (!v.folder.empty()) return v.folder;
  throwUnmappable(CFileSystemError::notFound, "The volume has no device on this machine", original);
}

// "X:\a\b" with no empty, "." or ".." component and no "/": the form of
// nearly every path a program converts, which normalizing leaves as it is.
bool isPlainDrivePath(const String& p) {
  const size_t n = p.size();
  if (n < 4 || p[1] != u':' || p[2] != u'\\' || p[n - 1] == u'\\') return false;
  if (!((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'))) return false;
  size_t start = 3;
  for (size_t i = 3; i <= n; ++i) {
    if (i < n && p[i] != u'\\') {
      if (p[i] == u'/') return false;
      continue;
    }
    const size_t len = i - start;
    if (len == 0 || (p[start] == u'.' && (len == 1 || (len == 2 && p[start + 1] == u'.')))) return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

CDevicePathParts parseDevicePath(const String& devicePath, bool givenEndsWithSeparator) {
  CDevicePathParts out;
  out.comps = devicePath.substr(4).split(u'\\', true);
  out.device = out.comps.empty() ? String() : out.comps[0];
  const bool endsWithSeparator = devicePath.last() == u'\\';
  out.wantsFolder = out.comps.size() > 1 || endsWithSeparator;
  if (out.device.equalsNoCase(u"GLOBALROOT") && out.comps.size() >= 3 && out.comps[1].equalsNoCase(u"Device")) {
    out.kind = CDevicePathParts::shadowCopy;
    out.shadowCopyID = out.comps[2];
    out.shadowFiles = out.comps.size() > 3 || endsWithSeparator || givenEndsWithSeparator;
  } else if (out.device.startsWithNoCase(u"PhysicalDrive")) {
    out.kind = CDevicePathParts::physicalDrive;
    out.diskNumber = parseInt(out.device.substr(13), true);
  } else if (out.device.length() == 2 && out.device[1] == u':') {
    out.kind = CDevicePathParts::driveDevice;
  }
  return out;
}

namespace {

// A path below a drive letter: below the deepest directory-backed volume
// mounted over it, else below the drive's host folder.
std::string driveHostPath(const String& abs, char16_t letter, bool plain, const String& original) {
  // A directory-backed volume mounted at or above the path wins over the
  // drive it is mounted on.
  const win::CDriveTables tables = win::currentDriveTables();
  TPathImpl<CWindowsPathTraits> absPath = TPathImpl<CWindowsPathTraits>::fromNormalizedText(abs);
  const win::CVolumeRecord* best = nullptr;
  TPathImpl<CWindowsPathTraits> bestMount;
  for (const auto& v : tables.devices->volumes()) {
    if (v.folder.empty()) continue;
    for (const auto& m : v.mountPoints) {
      TPathImpl<CWindowsPathTraits> mp(String(m), true);
      if (mp.contains(absPath) && (!best || mp.toString().length() > bestMount.toString().length())) {
        best = &v;
        bestMount = mp;
      }
    }
  }
  if (best) {
    std::vector<String> comps = absPath.getComponents();
    size_t skip = bestMount.getComponents().size();
    return joinHost(best->folder, comps, skip);
  }
  std::string folder = tables.drives->hostFolder(static_cast<char>(letter));
  if (folder.size() >= 2 && folder[0] == '/' && folder[1] == '/')
    throwUnmappable(CFileSystemError::notSupported, "The drive is a network share, which is not reachable on this machine",
                    original);
  if (folder.empty())
    throwUnmappable(CFileSystemError::notFound, "The drive " + String(std::u16string(1, letter)) + ": does not exist",
                    original);
  if (plain) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    const size_t at = out.size();
    out += abs.substr(3).toUTF8();
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '\\', '/');
    return out;
  }
  return joinHost(folder, absPath.getComponents());
}

std::string deviceHostPath(const CDevicePathParts& p, const String& original) {
  const std::vector<String>& comps = p.comps;
  if (p.kind == CDevicePathParts::shadowCopy) {
    // A shadow copy: its files are the snapshot's folder, the device its
    // copied image.
    win::CShadowCopyRecord copy;
    if (!win::findShadowCopy(p.shadowCopyID.toUTF8(), copy))
      throwUnmappable(CFileSystemError::notFound, "No such shadow copy on this machine", original);
    if (p.shadowFiles) {
      if (copy.filesFolder.empty())
        throwUnmappable(CFileSystemError::notSupported, "The shadow copy's files are not reachable on this machine",
                        original);
      return joinHost(copy.filesFolder, comps, 3);
    }
    if (copy.image.empty())
      throwUnmappable(CFileSystemError::notSupported, "The shadow copy has no device on this machine", original);
    return copy.image;
  }
  auto table = win::CDeviceTable::current();
  if (p.kind == CDevicePathParts::physicalDrive) {
    if (const auto* d = table->findDisk(p.diskNumber); d && comps.size() == 1) return d->path;
    throwUnmappable(CFileSystemError::notFound, "No such disk on this machine", original);
  }
  if (p.kind == CDevicePathParts::driveDevice) {
    if (const auto* v = table->findVolumeByMountPoint(p.device.toUTF8() + "\\"))
      return volumeHostPath(*v, comps, p.wantsFolder, original);
    throwUnmappable(CFileSystemError::notFound, "No such volume on this machine", original);
  }
  if (const auto* v = table->findVolumeByID("\\\\?\\" + p.device.toUTF8()))
    return volumeHostPath(*v, comps, p.wantsFolder, original);
  // A drive the device table does not list answers to its own volume name.
  for (const auto& [letter, folder] : win::CDriveMap::current()->drives()) {
    if (table->findVolumeByMountPoint(std::string(1, letter) + ":\\")) continue;
    if (!String(win::driveVolumeName(letter, folder)).equalsNoCase(u"\\\\?\\" + p.device + u"\\")) continue;
    if (p.wantsFolder) return joinHost(folder, comps, 1);
    throwUnmappable(CFileSystemError::notSupported, "The drive has no device on this machine", original);
  }
  throwUnmappable(CFileSystemError::notFound, "No such device on this machine", original);
}

}  // namespace

std::string toHostPath(const TPathImpl<CWindowsPathTraits>& path) {
  const String& original = path.toString();
  if (original.isEmpty()) throwUnmappable(CFileSystemError::notFound, "Empty path", original);
  if (original.contains(u'\0')) throw CBadPathError("A path component holds a NUL character", original);
  const bool plain = isPlainDrivePath(original);
  if (!plain && CWindowsPathTraits::isUNCPath(original))
    throwUnmappable(CFileSystemError::notSupported, "Network share paths are not reachable on this machine", original);
  String abs = plain                                        ? original
               : CWindowsPathTraits::isDevicePath(original) ? path.toNormalized().toString()
                                                            : path.toAbsolute().toString();
  if (char16_t letter = plain ? original[0] : CWindowsPathTraits::getDriveLetter(abs);
      letter && !(abs.startsWith(u"\\\\.\\") && abs.length() <= 7)) {
    return driveHostPath(abs, letter, plain, original);
  }
  if (CWindowsPathTraits::isDevicePath(abs))
    return deviceHostPath(parseDevicePath(abs, CWindowsPathTraits::isSeparator(original.last())), original);
  throwUnmappable(CFileSystemError::notSupported, "The path has no place on this machine", original);
}

TPathImpl<CWindowsPathTraits> fromHostPath(const std::string& hostPath) {
  if (hostPath.empty()) return TPathImpl<CWindowsPathTraits>();
  std::string abs = hostPath;
  if (abs[0] != '/') {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return TPathImpl<CWindowsPathTraits>();
    abs = std::string(buf) + "/" + abs;
  }
  String norm = CUnixPathTraits::normalize(String(abs));
  std::string n = norm.toUTF8();
  auto drives = win::CDriveMap::current();
  auto [letter, rest] = drives->findDriveOfHostPath(n);
  String root = letter ? String(std::u16string(1, static_cast<char16_t>(letter))) + u":\\" : String();
  {
    // A directory-backed volume holding the path more closely than the drive
    // is reached through its first mount point.
    auto table = win::CDeviceTable::current();
    const win::CVolumeRecord* best = nullptr;
    std::string bestRest;
    for (const auto& v : table->volumes()) {
      if (v.folder.empty() || v.mountPoints.empty()) continue;
      if (n == v.folder || (n.size() > v.folder.size() && n.compare(0, v.folder.size(), v.folder) == 0 &&
                            n[v.folder.size()] == '/')) {
        if (!best || v.folder.size() > best->folder.size()) {
          best = &v;
          bestRest = n.size() > v.folder.size() ? n.substr(v.folder.size() + 1) : std::string();
        }
      }
    }
    std::string driveFolder = letter ? drives->hostFolder(letter) : std::string();
    if (best && (!letter || best->folder.size() > driveFolder.size())) {
      String r = String(bestRest);
      for (auto& c : r.u16())
        if (c == u'/') c = u'\\';
      return TPathImpl<CWindowsPathTraits>(String(best->mountPoints[0]), true) << r;
    }
  }
  if (!letter) {
    // A directory-backed volume without a drive letter is reached by its ID.
    auto table = win::CDeviceTable::current();
    size_t best = 0;
    for (const auto& v : table->volumes()) {
      if (v.folder.empty() || v.folder.size() <= best) continue;
      if (n == v.folder || (n.size() > v.folder.size() && n.compare(0, v.folder.size(), v.folder) == 0 &&
                            n[v.folder.size()] == '/')) {
        best = v.folder.size();
        root = String(v.id);
        rest = n.size() > v.folder.size() ? n.substr(v.folder.size() + 1) : std::string();
      }
    }
    if (root.isEmpty()) return TPathImpl<CWindowsPathTraits>();
  }
  String r = String(rest);
  for (auto& c : r.u16())
    if (c == u'/') c = u'\\';
  return TPathImpl<CWindowsPathTraits>(root + r, true);
}

TPathImpl<CWindowsPathTraits> getCurrentWindowsFolder() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) {
    auto p = fromHostPath(buf);
    if (!p.isEmpty()) return p;
  }
  return TPathImpl<CWindowsPathTraits>(u"C:\\", true);
}

namespace {

// The Windows file calls of win map their paths as every other file access
// here does.
std::string mapPathForWindowsCalls(const std::u16string& path, win::DWORD* error) {
  try {
    return toHostPath(TPathImpl<CWindowsPathTraits>(String(path), true));
  } catch (const CError& e) {
    *error = CFileSystemError::getProblem(e) == CFileSystemError::notFound ? win::ERROR_PATH_NOT_FOUND
                                                                             : win::ERROR_INVALID_NAME;
    return std::string();
  }
}

const bool g_windowsCallsMapped = (win::setPathMapper(&mapPathForWindowsCalls), true);

}  // namespace

}  // namespace basq
