#pragma once
// The legacy run file ("R-" hex run ID): a run's root folder paths in the
// older storage layout, still written by every run.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Enum.h"
#include "basq/Stream.h"
#include "strx/BackupPath.h"
#include "strx/RunFile.h"

namespace strx {

class CLegacyRunInfo : public basq::CBase {
 public:
  CLegacyRunInfo() = default;
  CLegacyRunInfo(const CLegacyRunInfo& o) : basq::CBase(), m_rootFolderPaths(o.m_rootFolderPaths) {}
  CLegacyRunInfo& operator=(const CLegacyRunInfo& o) {
    m_rootFolderPaths = o.m_rootFolderPaths;
    return *this;
  }
  ~CLegacyRunInfo() override = default;

  void addRootFolderPath(const CBackupPath& path) { m_rootFolderPaths.add(path); }
  void addRootFolderPaths(basq::ITEnum<CBackupPath>& paths);
  bool isRootFolderPath(const CBackupPath& path) const;
  basq::P<basq::ITEnum<CBackupPath>> getRootFolderPathIEnum() const;
  const basq::TArray<CBackupPath>& getRootFolderPaths() const { return m_rootFolderPaths; }

  // int32 version 2, int32 count, the paths. Version 1 holds paths of the
  // older form, which load normalizes.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);
  basq::TBuffer<unsigned char> storeToBuffer() const;
  void loadFromBuffer(const basq::TBuffer<unsigned char>& buffer);

 private:
  basq::TArray<CBackupPath> m_rootFolderPaths;
};

class CLegacyRunFileWriter : public TRunFileWriter<CLegacyRunInfo> {
 public:
  using TRunFileWriter::TRunFileWriter;
};

class CLegacyRunFileReader : public TRunFileReader<CLegacyRunInfo> {};

}  // namespace strx
