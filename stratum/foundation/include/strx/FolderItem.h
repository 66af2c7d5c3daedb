#pragma once
// One entry of a folder listing, and a folder listing.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace strx {

class CFolderItem : public basq::CBase {
 public:
  explicit CFolderItem(basq::IFileInfoBase::Type type = basq::IFileInfoBase::typeUnknown,
                       const basq::String& name = basq::String(), int64_t size = -1,
                       const basq::CTime& dataModifiedTime = basq::CTime())
      : m_name(name), m_type(type), m_size(size), m_dataModifiedTime(dataModifiedTime) {}
  CFolderItem(const CFolderItem&) = default;
  CFolderItem(CFolderItem&&) = default;
  CFolderItem& operator=(const CFolderItem&) = default;
  CFolderItem& operator=(CFolderItem&&) = default;
  ~CFolderItem() override = default;

  basq::IFileInfoBase::Type getType() const { return m_type; }
  void setType(basq::IFileInfoBase::Type type) { m_type = type; }
  const basq::String& getName() const { return m_name; }
  void setName(const basq::String& name) { m_name = name; }
  int64_t getSize() const { return m_size; }
  void setSize(int64_t size) { m_size = size; }
  const basq::CTime& getDataModifiedTime() const { return m_dataModifiedTime; }
  void setDataModifiedTime(const basq::CTime& t) { m_dataModifiedTime = t; }
  bool isFaulty() const { return m_faulty; }
  void setFaulty(bool faulty) { m_faulty = faulty; }
  basq::CTime getLastBackupStartTime_NonPersistent() const { return m_lastBackupStartTime_NonPersistent; }
  void setLastBackupStartTime_NonPersistent(basq::CTime t) { m_lastBackupStartTime_NonPersistent = t; }
  // What a listing that follows links saw of the entry itself, for a format
  // that keeps no links: whether it is a symbolic link (its type and size
  // then those of its target; faulty when it points to nothing), and how
  // many names its file has (hard links; 0 when unknown). Never stored.
  bool isSymLink_NonPersistent() const { return m_symLink_NonPersistent; }
  void setSymLink_NonPersistent(bool symLink) { m_symLink_NonPersistent = symLink; }
  int64_t getHardLinkCount_NonPersistent() const { return m_hardLinkCount_NonPersistent; }
  void setHardLinkCount_NonPersistent(int64_t count) { m_hardLinkCount_NonPersistent = count; }
  // What tells a file's content changed when its size and modified time
  // were kept (a copy that sets the old time back): the time its content or
  // meta data last changed (NTFS's change time, st_ctime), its creation time
  // and its ID on its volume, as the listing or the last run saw them;
  // invalid or -1 when unknown. Never stored.
  const basq::CTime& getChangeTime_NonPersistent() const { return m_changeTime_NonPersistent; }
  void setChangeTime_NonPersistent(const basq::CTime& t) { m_changeTime_NonPersistent = t; }
  const basq::CTime& getCreatedTime_NonPersistent() const { return m_createdTime_NonPersistent; }
  void setCreatedTime_NonPersistent(const basq::CTime& t) { m_createdTime_NonPersistent = t; }
  int64_t getIDOnVolume_NonPersistent() const { return m_idOnVolume_NonPersistent; }
  void setIDOnVolume_NonPersistent(int64_t id) { m_idOnVolume_NonPersistent = id; }
  // The temporary ID of the volume the entry itself lies on, as the
  // listing's own look at the entry saw it (-1 when unknown, and for an
  // entry seen through a link): with its ID on the volume, the node's
  // identity, so that an unchanged entry needs no second look. Never stored.
  int64_t getTemporaryVolumeID_NonPersistent() const { return m_temporaryVolumeID_NonPersistent; }
  void setTemporaryVolumeID_NonPersistent(int64_t id) { m_temporaryVolumeID_NonPersistent = id; }

  // Version byte 1, name, uint8 type, faulty, int64 size, int64 data
  // modification time, then an unset time in place of the last backup start
  // time, which is never stored.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);

 private:
  bool m_faulty = false;
  basq::String m_name;
  basq::IFileInfoBase::Type m_type;
  int64_t m_size;
  basq::CTime m_dataModifiedTime;
  basq::CTime m_lastBackupStartTime_NonPersistent;
  bool m_symLink_NonPersistent = false;
  int64_t m_hardLinkCount_NonPersistent = 0;
  basq::CTime m_changeTime_NonPersistent;
  basq::CTime m_createdTime_NonPersistent;
  int64_t m_idOnVolume_NonPersistent = -1;
  int64_t m_temporaryVolumeID_NonPersistent = -1;
};

class CFolderContents : public basq::CBase {
 public:
  CFolderContents() = default;
  CFolderContents(const CFolderContents&) = default;
  CFolderContents(CFolderContents&&) = default;
  CFolderContents& operator=(const CFolderContents&) = default;
  CFolderContents& operator=(CFolderContents&&) = default;
  ~CFolderContents() override = default;

  basq::TArray<CFolderItem>& getItems() { return m_items; }
  const basq::TArray<CFolderItem>& getItems() const { return m_items; }
  // Files only: folders and links do not count.
  int64_t getFileSizeSum() const;

  // Version byte 1, int32 count, the items (defined with the data model).
  void load(basq::CDataInStream& in);
  void store(basq::CDataOutStream& out) const;

 private:
  basq::TArray<CFolderItem> m_items;
};

}  // namespace strx
