#pragma once
// Where an application keeps its state, its logs and its temporary files,
// and where the Windows and user folders of the machine are. All answers
// are Windows paths (through the machine root's drive map).
//
//   user state    <roaming app data>\<appID>     (XDG data home by default)
//   shared state  <common app data>\<appID>      ($WINSIM_ROOT/ProgramData)
//   logs          <state folder>\logs
//   temp          $TMPDIR, else /tmp
// Folders are created (with parents) when the create flag is true.

#include <map>
#include <mutex>

#include "basq/Path.h"

namespace basq {

class CSystemPaths {
 public:
  // appID names the application's folders; it must be one plain component.
  explicit CSystemPaths(const String& appID = String());

  const String& getAppID() const { return m_appID; }
  TPathImpl<CWindowsPathTraits> getUserAppStateFolder(bool create = false) const;
  TPathImpl<CWindowsPathTraits> getSharedAppStateFolder(bool create = false) const;
  TPathImpl<CWindowsPathTraits> getUserAppLogFolder(bool create = false) const;
  TPathImpl<CWindowsPathTraits> getSharedAppLogFolder(bool create = false) const;
  static TPathImpl<CWindowsPathTraits> getTempFolder(bool create = false);

  // The Windows folder, and its System32.
  static TPathImpl<CWindowsPathTraits> getWindowsMainFolder();
  static TPathImpl<CWindowsPathTraits> getWindowsSystemFolder();
  // A folder by CSIDL number; empty when the machine has none.
  static TPathImpl<CWindowsPathTraits> getWindowsSpecialFolder(int csidl, bool create = false);
  // A folder by known-folder ID ("{...}"); empty when unknown.
  static TPathImpl<CWindowsPathTraits> getWindowsKnownFolder(const String& knownFolderID, bool create = false);
  // The known folder, else the CSIDL folder, else the environment variable's
  // folder, else the fallback path; empty when none exists. mustExist drops
  // candidates that are not existing folders.
  static TPathImpl<CWindowsPathTraits> getWindowsFolderWithFallbacks(const String& knownFolderID, int csidl,
                                                                     const String& envVar, const String& fallback,
                                                                     bool mustExist, bool create);
  // The user's documents folder (known folder Documents, else CSIDL 5).
  static TPathImpl<CWindowsPathTraits> getWindowsUserDocumentsFolder(bool create = false);
  // The folder an environment variable names (a host or Windows path);
  // empty when unset.
  static TPathImpl<CWindowsPathTraits> getEnvVarFolder(const String& name, bool mustExist = false);

 private:
  TPathImpl<CWindowsPathTraits> below(const TPathImpl<CWindowsPathTraits>& base, const String& sub, bool create) const;
  String m_appID;
};

// Environment variables read once and kept, so that a value a process read
// at start stays what it answers later.
class CCachedEnvVars {
 public:
  static String get(const String& name);
  // Forgets what was read (tests).
  static void clear();
};

}  // namespace basq
