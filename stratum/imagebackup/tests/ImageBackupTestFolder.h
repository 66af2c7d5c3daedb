#pragma once
// Image backup folders for the readers' tests, written run after run by the
// volume backuper over volumes held in memory and laid out as the backup
// manager lays them out: a new full disk in a temporary folder moved into
// place, or the previous full folder moved into the new revision with a
// child disk left in its place; in the hash-file format one base disk per
// volume and a child of it per finalized revision. Every revision's volume
// is remembered as it was saved, so a reader can be checked against it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/StreamAdapters.h"
#include "diskform/VMDKDisk.h"
#include "grist/GristDisk.h"
#include "strx/GristHashFiles.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/SimplePartitionTable.h"
#include "strx/VolumeBackuper.h"
#include "strxtest/HostPaths.h"

namespace imagetest {

using basq::CURI;
using basq::P;
using basq::String;

using strxtest::fileURI;
using strxtest::localFS;

// A volume's bytes wrapped in the one-partition table of the source objects.
class CMemoryVolume : public basq::CBase, public virtual strx::IImageBackupSourceVolume {
 public:
  CMemoryVolume(const String& id, int64_t size, bool autoAdded = false, const String& name = u"Data",
                uint32_t sectorSize = 512)
      : m_id(id), m_name(name), m_autoAdded(autoAdded), m_sectorSize(sectorSize), bytes(size_t(size), '\0') {
    m_table = new strx::CSimplePartitionTable(id, size, sectorSize, u"NTFS", 1048576, 0);
  }

  // Random bytes over [offset, offset + length) from the seed.
  void fill(int64_t offset, int64_t length, unsigned seed) {
    std::mt19937 rng(seed);
    for (int64_t i = offset; i < offset + length && i < int64_t(bytes.size()); ++i) bytes[size_t(i)] = char(rng());
  }
  // Changes `count` stretches of 10,000 bytes at places the seed picks.
  void change(int count, unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) fill(int64_t(rng() % bytes.size()), 10000, rng());
  }

  void getPointersToIncludedVolumes(basq::TArray<basq::CVolumePointer>&) const override {}
  String getID() const override { return m_id; }
  bool getAutoAdded() const override { return m_autoAdded; }
  String getFriendlyNameForPathComponent() const override { return m_name; }
  String getShadowCopyID() const override { return u"{shadow-" + basq::toString(int64_t(++m_streams)) + u"}"; }
  int64_t getVolumeSize() const override {
    return m_table->getPartitionStartBytes() + m_table->getPartitionSizeBytes() +
           int64_t(m_table->getEndData()->getUsed());
  }
  int64_t getVolumeLogicalSectorSize() const override { return m_sectorSize; }
  int64_t tryGetVolumeFreeSpace() const override { return 0; }
  P<basq::IInStream> createStream() override {
    basq::TArray<P<basq::IInStream>> parts;
    parts.add(bufferStream(m_table->getBeginData()->getData(), int64_t(m_table->getBeginData()->getUsed())));
    parts.add(bufferStream(bytes.data(), int64_t(bytes.size())));
    const int64_t tail = m_table->getPartitionSizeBytes() - int64_t(bytes.size());
    if (tail > 0) parts.add(new basq::CZeroInStream(tail));
    parts.add(bufferStream(m_table->getEndData()->getData(), int64_t(m_table->getEndData()->getUsed())));
    return new basq::CConcatInStream(parts);
  }
  P<strx::IVolumeFreeSpaceAnalyzer> tryCreateFreeSpaceAnalyzer() override { return nullptr; }
  P<strx::IVolumeBadClusterAnalyzer> tryCreateBadClusterAnalyzer() override { return nullptr; }

  int64_t getPartitionStart() const { return m_table->getPartitionStartBytes(); }

 private:
  static P<basq::IInStream> bufferStream(const void* data, int64_t size) {
    P<basq::CBufferStream> s = new basq::CBufferStream();
    s->write(data, size);
    s->seek(0);
    return s;
  }

  String m_id, m_name;
  bool m_autoAdded;
  uint32_t m_sectorSize;
  P<strx::CSimplePartitionTable> m_table;
  mutable int m_streams = 0;

 public:
  std::string bytes;
};

class CTestBackupFolder {
 public:
  // gristGrainSize: the grain of new hash-file base disks (small keeps the
  // tests quick).
  CTestBackupFolder(const std::string& hostPath, strx::BackupFormat format, const String& password = String(),
                    int gristGrainSize = 65536)
      : m_host(hostPath), m_format(format), m_password(password), m_gristGrain(gristGrainSize) {
    localFS()->ensureFolderExists(folder(), 511);
  }

  CURI folder() const { return fileURI(m_host); }
  // The host path of a URI inside the folder.
  std::string hostPath(const CURI& inside) const {
    return m_host + "/" + inside.toRelative(folder()).getPath().toUTF8();
  }
  strx::BackupFormat format() const { return m_format; }
  const String& password() const { return m_password; }

  // Revision n is named n hours after 2026-01-01 00:00 local time.
  static std::string revisionName(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "2026-01-%02d %02d-00-00", 1 + n / 24, n % 24);
    return name;
  }
  CURI revision(int n) const { return folder() << String::fromUTF8(revisionName(n)); }
  CURI volumeFolder(int n, strx::IImageBackupSourceVolume* v) const {
    return strx::CImageBackupRevisionInfo::makeVolumeFolderURIForCreation(revision(n), v->getFriendlyNameForPathComponent(),
                                                                          v->getID());
  }
  CURI baseFolder(strx::IImageBackupSourceVolume* v) const {
    return strx::CImageBackupRevisionInfo::makeVolumeFolderURIForCreation(folder() << "base",
                                                                          v->getFriendlyNameForPathComponent(), v->getID());
  }
  CURI diskFile(int n, strx::IImageBackupSourceVolume* v) const {
    return volumeFolder(n, v) << strx::CImageBackupRevisionVolumeInfo::getDiskFileName(m_format);
  }

  // One whole run into revision n: each volume added, backed up until no
  // other pass is needed, the revision finalized (unless told otherwise).
  // What each volume folder must read is remembered.
  void run(int n, const std::vector<CMemoryVolume*>& volumes, bool compressed = false, bool finalize = true) {
    localFS()->ensureFolderExists(revision(n), 511);
    for (CMemoryVolume* v : volumes) {
      addVolume(n, v, compressed);
      backUp(n, v);
    }
    if (finalize) this->finalize(n, volumes);
  }

  // As the manager adds a volume: reverse incremental when the newest
  // finished revision holding it has it full and complete, else a new full.
  void addVolume(int n, strx::IImageBackupSourceVolume* v, bool compressed) {
    if (m_format == strx::backupFormatImageGrist) return addGristVolume(n, v);
    const int latest = latestFinishedHolding(n, v);
    const bool reverse = latest >= 0 && isFile(volumeFolder(latest, v) << "TypeFull") &&
                         isFile(volumeFolder(latest, v) << "Complete");
    if (reverse) addReverseIncremental(latest, n, v);
    else addFull(n, v, compressed);
    if (v->getAutoAdded()) localFS()->ensureFileExists(volumeFolder(n, v) << "AutoAdded");
  }

  void backUp(int n, CMemoryVolume* v) {
    backUpSource(n, v);
    m_saved[volumeFolder(n, v).toNormalized().toString()] = v->bytes;
  }

  // The same for source objects of any kind (what they must read is not
  // remembered).
  void runSources(int n, const std::vector<strx::IImageBackupSourceVolume*>& volumes, bool compressed = false) {
    localFS()->ensureFolderExists(revision(n), 511);
    for (strx::IImageBackupSourceVolume* v : volumes) {
      addVolume(n, v, compressed);
      backUpSource(n, v);
    }
    for (strx::IImageBackupSourceVolume* v : volumes) {
      if (m_format == strx::backupFormatImageGrist)
        grist::CGristDisk::createChild(localFS(), volumeFolder(n, v), baseFolder(v),
                                       grist::CGristDisk::childTypeFrozenMap);
      localFS()->ensureFileExists(volumeFolder(n, v) << "Complete");
    }
    localFS()->ensureFileExists(revision(n) << "Finished");
  }

  void backUpSource(int n, strx::IImageBackupSourceVolume* v) {
    P<strx::CImageBackupRevisionInfo> r = info(n);
    const int previous = latestFinishedHolding(n, v);
    P<strx::CImageBackupRevisionInfo> p = previous >= 0 ? info(previous) : nullptr;
    for (int passes = 0;; ++passes) {
      ASSERT_LT(passes, 4) << "passes do not end";
      P<strx::CVolumeBackuper> b = new strx::CVolumeBackuper(m_format, v, localFS(), r, p, m_password, nullptr, -1,
                                                             -1, nullptr);
      b->start();
      while (!b->waitFinished(1000)) {
      }
      b->stop();
      if (!b->getNeedAnotherPass()) break;
      r = info(n);
    }
  }

  void finalize(int n, const std::vector<CMemoryVolume*>& volumes) {
    for (CMemoryVolume* v : volumes) {
      if (m_format == strx::backupFormatImageGrist)
        grist::CGristDisk::createChild(localFS(), volumeFolder(n, v), baseFolder(v),
                                       grist::CGristDisk::childTypeFrozenMap);
      localFS()->ensureFileExists(volumeFolder(n, v) << "Complete");
    }
    localFS()->ensureFileExists(revision(n) << "Finished");
  }

  // What the volume folder must read; fails the test for a folder no run made.
  const std::string& saved(const CURI& volumeFolder) const {
    auto it = m_saved.find(volumeFolder.toNormalized().toString());
    if (it == m_saved.end()) throw basq::CError("no run saved " + volumeFolder.toString());
    return it->second;
  }
  bool hasSaved(const CURI& volumeFolder) const { return m_saved.count(volumeFolder.toNormalized().toString()) > 0; }

  // Off: new disks lack "basq_blockSize", as disks of older writers do.
  bool writeSectorSize = true;

  P<strx::CImageBackupRevisionInfo> info(int n) const {
    return strx::CImageBackupRevisionInfo::fromFolder(localFS(), revision(n), true, false, false);
  }

 private:
  static bool isFile(const CURI& uri) { return localFS()->fileExists(uri); }

  // The newest finished revision before n that holds the volume, or -1.
  int latestFinishedHolding(int n, strx::IImageBackupSourceVolume* v) const {
    for (int i = n - 1; i >= 0; --i)
      if (localFS()->fileExists(revision(i) << "Finished") && localFS()->folderExists(volumeFolder(i, v))) return i;
    return -1;
  }

  void writeVolumeValues(diskform::CVMDKDisk& disk, strx::IImageBackupSourceVolume* v) {
    disk.getDescriptor()->setValue(u"basq_size", basq::toString(v->getVolumeSize()), false, true);
    if (writeSectorSize)
      disk.getDescriptor()->setValue(u"basq_blockSize", basq::toString(v->getVolumeLogicalSectorSize()), false, true);
    disk.storeDescriptor();
  }

  void addFull(int n, strx::IImageBackupSourceVolume* v, bool compressed) {
    const CURI temp = revision(n) << u"tmp";
    localFS()->ensureFolderExists(temp, 511);
    {
      P<diskform::CVMDKDisk> d = diskform::CVMDKDisk::create(
          localFS(), temp << strx::CImageBackupRevisionVolumeInfo::getDiskFileName(m_format),
          {.minSizeBytes = v->getVolumeSize(),
           .password = m_password,
           .compressed = compressed,
           .containingFolder = folder()});
      writeVolumeValues(*d, v);
    }
    localFS()->ensureFileExists(temp << "TypeFull");
    localFS()->moveFileOrFolder(temp, volumeFolder(n, v), false);
  }

  void addReverseIncremental(int previous, int n, strx::IImageBackupSourceVolume* v) {
    const CURI latest = volumeFolder(previous, v), temp = revision(previous) << u"tmp";
    const String diskName = strx::CImageBackupRevisionVolumeInfo::getDiskFileName(m_format);
    localFS()->ensureFolderExists(temp, 511);
    localFS()->ensureFileExists(temp << "TypeReverseIncremental");
    localFS()->ensureFileExists(temp << "Complete");
    if (isFile(latest << "AutoAdded")) localFS()->ensureFileExists(temp << "AutoAdded");
    uint32_t contentID = 0;
    bool compressed = false;
    {
      P<diskform::CVMDKDisk> d = new diskform::CVMDKDisk(localFS(), latest << diskName, basq::IIOStream::accessRead,
                                                         m_password, -1, nullptr, nullptr, folder());
      contentID = d->getDescriptor()->getContentID();
      compressed = d->getCompressed();
    }
    {
      P<diskform::CVMDKDisk> child =
          diskform::CVMDKDisk::create(localFS(), temp << diskName,
                                      {.minSizeBytes = v->getVolumeSize(),
                                       .password = m_password,
                                       .compressed = compressed,
                                       .parentRelPath = u"../../" + String::fromUTF8(revisionName(n)) + u"/" +
                                                        volumeFolder(n, v).getName() + u"/" + diskName,
                                       .parentContentID = contentID,
                                       .containingFolder = folder()});
      child->getDescriptor()->setContentID(contentID);
      writeVolumeValues(*child, v);
    }
    localFS()->moveFileOrFolder(latest, volumeFolder(n, v), false);
    localFS()->moveFileOrFolder(temp, latest, false);
    localFS()->deleteFile(volumeFolder(n, v) << "Complete", true);
  }

  void addGristVolume(int n, strx::IImageBackupSourceVolume* v) {
    const CURI base = baseFolder(v);
    if (!localFS()->folderExists(base)) {
      const CURI temp = folder() << "base" << "tmp";
      localFS()->ensureFolderExists(temp, 511);
      grist::CGristDisk::create(localFS(), temp, v->getVolumeSize(), int(v->getVolumeLogicalSectorSize()), m_password,
                                u"lz4", m_gristGrain);
      localFS()->ensureFileExists(temp << "TypeFull");
      strx::CGristDiskHashHeader header;
      header.store(localFS(), temp);
      localFS()->moveFileOrFolder(temp, base, false);
    }
    localFS()->ensureFolderExists(volumeFolder(n, v), 511);
    localFS()->ensureFileExists(volumeFolder(n, v) << "TypeReverseIncremental");
    if (v->getAutoAdded()) localFS()->ensureFileExists(volumeFolder(n, v) << "AutoAdded");
  }

  std::string m_host;
  strx::BackupFormat m_format;
  String m_password;
  int m_gristGrain;
  std::map<String, std::string> m_saved;
};

}  // namespace imagetest
