#pragma once
// A host path as the *at calls take it. The host refuses a path of PATH_MAX
// bytes or more, however deep a tree may go, so a longer path is opened folder
// by folder and named by its last folder's handle and its last name. A path
// the host takes whole stays as it is (the current folder and the path).

#include <fcntl.h>

#include <string>

#include "basq/FileSystem.h"

namespace basq::detail {

// The entries of the open folder fd (taken over), each looked at through it.
P<IFolderContentsIterator> listOpenFolder(int fd, const TPathImpl<CWindowsPathTraits>& path, const CURI& uri);
// A link's target as the host keeps it: a relative one as it is, another as
// the host path of the Windows path it names.
std::string linkTargetText(const CURI& target);

class CHostAt {
 public:
  explicit CHostAt(const std::string& host);
  ~CHostAt();
  CHostAt(const CHostAt&) = delete;
  CHostAt& operator=(const CHostAt&) = delete;

  // False, with errno set as the failed open set it, when a folder on the way
  // could not be opened; the calls then fail as they would have on the path.
  bool ok() const;
  int dir() const { return m_dir; }
  const char* name() const { return m_name.c_str(); }
  // The same item as a path the host takes, for calls that have no *at form
  // (extended attributes); the last name is still not followed by the l-calls.
  std::string path() const;

 private:
  int m_dir = AT_FDCWD;
  int m_error = 0;
  std::string m_name;
};

}  // namespace basq::detail
