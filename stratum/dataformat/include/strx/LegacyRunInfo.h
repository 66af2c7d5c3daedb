#pragma once
// The legacy run file ("R-" hex run ID): a run's root folder paths in the
// older storage layout, still written by every run.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Enum.h"
#include "basq/Stream.h"
#include "strx/BackupPath.h"
#include "strx/ReaderBase.h"
#include "strx/WriterBase.h"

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

class CLegacyRunFileWriter : public CWriterBase {
 public:
  explicit CLegacyRunFileWriter(const CBackupParams* params) : CWriterBase(params) {}
  CLegacyRunFileWriter(const CBackupParams* params, basq::CDataInStream& state);

  CLegacyRunInfo& getRunInfo() { return m_info; }
  void store(basq::CDataOutStream& out) override;
  void storeState(basq::CDataOutStream& out) const override;

 private:
  CLegacyRunInfo m_info;
};

class CLegacyRunFileReader : public CReaderBase {
 public:
  CLegacyRunFileReader() = default;
  void load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache) override;
  const CLegacyRunInfo& getRunInfo() const { return m_info; }

 private:
  CLegacyRunInfo m_info;
};

}  // namespace strx
