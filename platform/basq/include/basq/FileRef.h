#pragma once
// CFileRef: a reference to a local file or folder for its access control
// and its Windows flags. Access control is kept as the host has it: the
// owner and the mode bits. A granted user SID ("S-1-22-1-<uid>") that is
// the owner gets rwx, a granted group SID the group bits, "everyone" the
// other bits; administrators (root) pass every check anyway.

#include "basq/AccessControl.h"
#include "basq/FileStream.h"
#include "basq/Path.h"
#include "win/FileApi.h"

namespace basq {

class CFileRef : public CBase {
 public:
  explicit CFileRef(const TPathImpl<CWindowsPathTraits>& path);
  const TPathImpl<CWindowsPathTraits>& getPath() const { return m_path; }

  // Sets owner and mode from the access control (see above); fails with
  // problem 5 when the process may not.
  void setAccessControl(const CAccessControl& control);
  // As setAccessControl; when that is refused, makes the process user the
  // owner first and tries once more.
  void forceSetAccessControl(const CAccessControl& control);
  // sid: a user SID of this machine's form.
  void setWindowsOwner(const String& sid);
  void close() {}

  // The compressed and sparse attributes of an open file. Compression is
  // kept as the attribute only; sparse files are what the host makes of
  // holes, so both record the attribute bit.
  static void winSetFileCompressed(CWindowsFileHandle* file, bool on);
  static void winSetFileSparse(CWindowsFileHandle* file, bool on);
  static void winSetFileCompressed(win::HANDLE file, bool on);
  static void winSetFileSparse(win::HANDLE file, bool on);

 private:
  TPathImpl<CWindowsPathTraits> m_path;
  std::string m_host;
};

}  // namespace basq
