/*
 * Finds the share a Windows path lies on, from its text and the drive map alone. UNC text is cut
 * down to host and share; a drive letter is first looked up, and the share it maps to goes through
 * the same cut. An empty path stands for "not on a share" throughout.
 */
#include "wirekit/NetPaths.h"

#include "win/MachineRoot.h"

namespace wirekit {

using basq::CWindowsPathTraits;
using basq::String;

namespace {

// The share a drive letter is mapped to ("//host/share" in drives.ini).
String shareOfDrive(char16_t letter) {
  if (!letter) return String();
  std::string folder = win::CDriveMap::current()->hostFolder(static_cast<char>(letter));
  // "//nas/backups" is a share; a local folder such as "/" is not.
  if (folder.size() < 3 || folder[0] != '/' || folder[1] != '/') return String();
  String s(folder);
  for (auto& c : s.u16())
    if (c == u'/') c = u'\\';
  return s;
}

WindowsPath uncRootOfText(const String& text) {
  String t = text;
  for (auto& c : t.u16())
    if (c == u'/') c = u'\\';
  // The prefix is 8 characters long: "\\?\UNC\srv\share" becomes "\\srv\share".
  if (t.startsWithNoCase(u"\\\\?\\UNC\\")) t = u"\\\\" + t.substr(8);
  else if (t.startsWith(u"\\\\?\\") || t.startsWith(u"\\\\.\\")) return WindowsPath();
  if (!t.startsWith(u"\\\\")) return WindowsPath();
  size_t host = t.find(u'\\', 2);
  if (host == String::npos || host == 2) return WindowsPath();
  // For "\\srv\share\dir", host is 5 and share is 11, so root is the first 11 characters.
  size_t share = t.find(u'\\', host + 1);
  String root = t.left(share);
  if (root.length() <= host + 1) return WindowsPath();
  return WindowsPath::fromNormalizedText(root);
}

}  // namespace

WindowsPath getWindowsUNCNetRoot(const WindowsPath& path) {
  if (path.isEmpty()) return WindowsPath();
  WindowsPath unc = uncRootOfText(path.toString());
  if (!unc.isEmpty()) return unc;
  String share = shareOfDrive(CWindowsPathTraits::getDriveLetter(path.toString()));
  return share.isEmpty() ? WindowsPath() : uncRootOfText(share);
}

bool isWindowsUNCNetPath(const WindowsPath& path) { return !getWindowsUNCNetRoot(path).isEmpty(); }

WindowsPath convertWindowsNetPathToUNCRoot(const WindowsPath& path) {
  const String& t = path.toString();
  char16_t letter = CWindowsPathTraits::getDriveLetter(t);
  String share = shareOfDrive(letter);
  if (share.isEmpty() || t.startsWith(u"\\\\")) return path;
  // Drops "N:" but keeps the backslash after it.
  size_t rest = t.length() >= 2 && t[1] == u':' ? 2 : 0;
  return WindowsPath(share + u"\\" + t.substr(rest), true);
}

}  // namespace wirekit
