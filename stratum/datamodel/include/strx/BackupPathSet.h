#pragma once
// The base folders of a file set, named by one selection string:
//
//   C:\Users\ann                      one folder (any backup path; "" is
//                                     the empty path, which selects all)
//   |:s|/|windrives|/Users            every drive root, joined with Users
//   |:s|/|localfixedmediumvolumes|    every local fixed volume's mount points
//   |:s|/|none|                       nothing
//   ?:\Users                          older form of the windrives string
//
// Drives and volumes are read when roots or a selector are asked for,
// never when the string is parsed. A value type: copied and compared
// through its string.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Enum.h"
#include "basq/Path.h"
#include "strx/BackupPath.h"
#include "strx/PlanInterfaces.h"

namespace strx {

class CBackupPathSet : public basq::CBase {
 public:
  class CSinglePathSelector;
  class CWinDrivesSelector;
  class CLocalFixedMediumVolumesSelector;
  class CNoneSelector;

  // A malformed selector string is a CBadPathError.
  CBackupPathSet() : CBackupPathSet(basq::String()) {}
  explicit CBackupPathSet(const basq::String& selection) { init(selection); }
  explicit CBackupPathSet(const CBackupPath& path) { init(path.getPath()); }
  CBackupPathSet(const CBackupPathSet& o) : basq::IBase(), basq::CBase() { init(o.m_selection); }
  CBackupPathSet& operator=(const CBackupPathSet& o) {
    if (this != &o) init(o.m_selection);
    return *this;
  }
  ~CBackupPathSet() override = default;

  bool operator==(const CBackupPathSet& o) const { return m_selection == o.m_selection; }
  bool operator!=(const CBackupPathSet& o) const { return !(*this == o); }

  const basq::String& getSelectionString() const { return m_selection; }
  bool isSinglePathForm() const { return m_singlePath; }

  // Empties roots, then adds the folders an enumeration starts from.
  void getIterationRootFolders(basq::TArray<CBackupPath>& roots) const;
  basq::P<basq::ITEnum<CBackupPath>> createIterationRootFolderEnum() const;
  basq::P<IBackupPathSelector> createSelector() const;

  // The shortest drive-letter mount point (the first of equal length);
  // empty when there is none.
  static CNativePath getPreferredMountPoint(const basq::TArray<CNativePath>& mountPoints);

 protected:
  void init(const basq::String& selection);

 private:
  basq::String m_selection;
  bool m_singlePath = true;
  basq::String m_selectorName;
  CNativePath m_relativePath;
};

}  // namespace strx
