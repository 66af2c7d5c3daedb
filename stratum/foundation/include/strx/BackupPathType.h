#pragma once
// The kinds of backup path. A backup path is one text; its leading marker
// names the kind, and the kind's object knows how to read the rest:
//
//   ""                  the empty path (the root above every drive)
//   C:\Users\ann        a Windows path, as Windows writes it (normal form)
//   |:p|/home/ann       a POSIX path; "|" in names is written "||"
//   |$|/Outlook/Inbox   a path inside a virtual file system; names are
//                       written with "%" and "/" as "%25" and "%2F"
//   |:v|%APPDATA%\x     a Windows path below a variable root
//
// A path of any kind is absolute when it starts at a root; the root is the
// first component and is named by its text with its separator ("C:\",
// "\\srv\share\", "/"). Components joined from outside text never climb:
// "." and "..", and names that hold a separator, are refused.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/String.h"

namespace strx {

using CNativePath = basq::TPathImpl<basq::CWindowsPathTraits>;

class IBackupPathType : public virtual basq::IBase {
 public:
  enum PathTypeID : int {
    emptyPath = 0,
    windowsPath = 1,
    posixPath = 2,
    virtualFileSystemPath = 3,
    virtualVariablePath = 4,
    pathTypeCount = 5
  };

  virtual PathTypeID getTypeID() const = 0;
  virtual bool isBackupPathOfThisType(const basq::String& path) const = 0;
  // The path as the user or the system writes it.
  virtual basq::String getOriginalPathString(const basq::String& path) const = 0;
  // The Windows path behind the path; empty when there is none.
  virtual CNativePath getNativeFilePath(const basq::String& path) const = 0;
  // From the written form to the backup form.
  virtual basq::String getBackupPath(const basq::String& originalPath) const = 0;
  virtual basq::String getOriginalPathComponent(const basq::String& component) const = 0;
  virtual basq::String getBackupPathComponent(const basq::String& originalComponent) const = 0;
  virtual basq::String backupPathComponentToVirtualBackupPathComponent(const basq::String& component) const = 0;
  virtual basq::String backupPathComponentFromVirtualBackupPathComponent(const basq::String& component) const = 0;
  // The path with one backup-form component appended; an empty component
  // leaves the path as it is. Throws CBadPathError for "." and "..", and for
  // a component with a separator below the root.
  virtual basq::String addBackupPathComponentToNormalizedBackupPath(const basq::String& path,
                                                                    const basq::String& component) const = 0;
  virtual char16_t getSepChar() const = 0;
  virtual basq::String getSep() const = 0;
  // The path ending in a separator, for prefix tests.
  virtual basq::String getNonNormalizedPathWithSep(const basq::String& path) const = 0;
  // Empty at the top.
  virtual basq::String getParentPath(const basq::String& path) const = 0;
  virtual basq::String getRootPath(const basq::String& path) const = 0;
  // The last component in backup form; a root's name is the root itself.
  virtual basq::String getName(const basq::String& path) const = 0;
  virtual basq::String getOriginalParentPath(const basq::String& path) const = 0;
  virtual basq::String getOriginalName(const basq::String& path) const = 0;
  virtual bool operator==(const IBackupPathType& other) const { return getTypeID() == other.getTypeID(); }
  virtual bool operator!=(const IBackupPathType& other) const { return !(*this == other); }
  virtual bool isAbsolute(const basq::String& path) const = 0;
  // Older stored forms read into today's form; today's form is unchanged.
  virtual basq::String normalizeLegacyBackupPath(const basq::String& path) const = 0;
  virtual bool isNative() const = 0;
  virtual bool isValidPath(const basq::String& path) const = 0;
  // A root ("C:\", "\\srv\share\") as one relative native component.
  virtual basq::String rootToRelativeNativePathComponent(const basq::String& root) const = 0;

  // The process-wide object of a kind; CInvalidArgError past the table.
  static basq::PC<IBackupPathType> get(int typeID);
  static basq::PC<IBackupPathType> getTypeFromBackupPath(const basq::String& path);
  static PathTypeID getTypeIDFromBackupPath(const basq::String& path);
  // Length of a leading "|...|" marker; 0 without one.
  static size_t getPipedPrefixLength(const basq::String& path);
  static basq::String escapePipe(const basq::String& text);
  static basq::String unescapePipe(const basq::String& text);
};

}  // namespace strx
