#pragma once
// The run information records that carry a run's root folder paths, and
// the end-run file ("R-" hex run ID "-E") with its writer and reader.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Enum.h"
#include "basq/Stream.h"
#include "strx/BackupPath.h"
#include "strx/BackupStatistics.h"
#include "strx/RunFile.h"

namespace strx {

class CRunInfoBase : public basq::CBase {
 public:
  CRunInfoBase() = default;
  CRunInfoBase(const CRunInfoBase& o) : basq::CBase() { copyBase(o); }
  CRunInfoBase& operator=(const CRunInfoBase& o) {
    copyBase(o);
    return *this;
  }

  virtual void store(basq::CDataOutStream& out) const = 0;
  virtual void load(basq::CDataInStream& in) = 0;

  // Duplicates are kept, in the order added.
  void addRootFolderPath(const CBackupPath& path) { m_rootFolderPaths.add(path); }
  void addRootFolderPaths(basq::ITEnum<CBackupPath>& paths);
  bool isRootFolderPath(const CBackupPath& path) const;
  basq::P<basq::ITEnum<CBackupPath>> getRootFolderPathIEnum() const;
  const basq::TArray<CBackupPath>& getRootFolderPaths() const { return m_rootFolderPaths; }

  basq::TBuffer<unsigned char> storeToBuffer() const;
  void loadFromBuffer(const basq::TBuffer<unsigned char>& buffer);

 protected:
  // int32 count, then each path's string form.
  void storeBase(basq::CDataOutStream& out) const;
  void loadBase(basq::CDataInStream& in);
  void copyBase(const CRunInfoBase& o) { m_rootFolderPaths = o.m_rootFolderPaths; }

 private:
  basq::TArray<CBackupPath> m_rootFolderPaths;
};

class CEndRunInfo : public CRunInfoBase {
 public:
  CEndRunInfo() = default;
  CEndRunInfo(const CEndRunInfo& o) : CRunInfoBase(o), m_stats(o.m_stats) {}
  CEndRunInfo& operator=(const CEndRunInfo& o) {
    copyBase(o);
    m_stats = o.m_stats;
    return *this;
  }

  const CBackupStatistics& getStats() const { return m_stats; }
  void setStats(const CBackupStatistics& stats) { m_stats = stats; }

  // int32 version 1, the statistics, the root folder paths.
  void store(basq::CDataOutStream& out) const override;
  void load(basq::CDataInStream& in) override;

 private:
  CBackupStatistics m_stats;
};

class CEndRunFileWriter : public TRunFileWriter<CEndRunInfo> {
 public:
  using TRunFileWriter::TRunFileWriter;
};

class CEndRunFileReader : public TRunFileReader<CEndRunInfo> {};

}  // namespace strx
