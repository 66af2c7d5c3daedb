#pragma once
// The root folder paths of one run of the legacy run file.

#include "basq/Array.h"
#include "basq/Base.h"
#include "strx/BackupPath.h"

namespace strx {

class CLegacyRunInfo : public basq::CBase {
 public:
  CLegacyRunInfo() = default;
  CLegacyRunInfo(const CLegacyRunInfo&) = default;
  CLegacyRunInfo(CLegacyRunInfo&&) = default;
  CLegacyRunInfo& operator=(const CLegacyRunInfo&) = default;
  CLegacyRunInfo& operator=(CLegacyRunInfo&&) = default;
  ~CLegacyRunInfo() override = default;

 protected:
  basq::TArray<CBackupPath> m_rootFolderPaths;
};

}  // namespace strx
