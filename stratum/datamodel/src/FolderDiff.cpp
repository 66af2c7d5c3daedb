#include "strx/FolderDiff.h"

#include <algorithm>

#include "basq/HashMap.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

CFolderDiff::CFolderDiff(const CFolderContents& current, const CFolderContents* recorded, bool includeUnchanged)
    : m_includeUnchanged(includeUnchanged) {
  basq::THashMap<basq::String, OldIndexEntry> index;
  if (recorded)
    for (const CFolderItem& item : recorded->getItems()) index.set(item.getName(), OldIndexEntry{&item, false});
  for (const CFolderItem& item : current.getItems()) {
    OldIndexEntry* old = index.find(item.getName());
    if (checkItemWasChanged(item, old ? old->item : nullptr)) {
      m_changes.add(Change(changeChanged, item));
    } else {
      if (m_includeUnchanged) m_changes.add(Change(changeUnchanged, item));
      ++m_unchangedCount;
    }
    if (old) old->matched = true;
  }
  for (const auto& entry : index)
    if (!entry.second.matched) m_changes.add(Change(changeDeleted, *entry.second.item));
}

CFolderDiff::CFolderDiff(basq::CDataInStream* in) { load(*in); }

bool CFolderDiff::checkItemWasChanged(const CFolderItem& current, const CFolderItem* recorded) {
  if (!recorded) return true;
  if (current.isFaulty() || current.getType() != recorded->getType() ||
      current.getDataModifiedTime().toMicros() != recorded->getDataModifiedTime().toMicros() ||
      current.getSize() != recorded->getSize())
    return true;
  if (contentChangeSeen(current, *recorded)) return true;
  basq::CTime t = recorded->getLastBackupStartTime_NonPersistent();
  basq::CTime m = current.getDataModifiedTime();
  if (!t.isValid() || !m.isValid()) return false;
  // A change made while the last backup was starting may not have been seen
  // by it, so the window around its start counts as changed.
  // Unsigned differences, so that times far apart cannot overflow.
  uint64_t us = static_cast<uint64_t>(m.toMicros());
  uint64_t start = static_cast<uint64_t>(t.toMicros());
  // From 2 s before to 32 s after that start: FAT's 2-s times and a slow writer's late close.
  if (m.toMicros() < t.toMicros()) return start - us <= 2000000u;
  return us - start <= 32000000u;
}

bool CFolderDiff::contentChangeSeen(const CFolderItem& current, const CFolderItem& recorded) {
  // Folders too: an entry made or removed moves a folder's modified time
  // as well, so a change time that moved alone is a change of the folder's
  // own (its mode, owner or attributes), which its entry must record.
  const int64_t id = current.getIDOnVolume_NonPersistent(), recordedID = recorded.getIDOnVolume_NonPersistent();
  if (id != -1 && recordedID != -1 && id != recordedID) return true;
  const basq::CTime& created = current.getCreatedTime_NonPersistent();
  const basq::CTime& recordedCreated = recorded.getCreatedTime_NonPersistent();
  if (created.isValid() && recordedCreated.isValid() && created.toMicros() != recordedCreated.toMicros()) return true;
  // Unknown before but known now (a state kept before change times were,
  // or one rebuilt from the storage): the file is read once to be sure.
  const basq::CTime& changed = current.getChangeTime_NonPersistent();
  return changed.isValid() && changed.toMicros() != recorded.getChangeTime_NonPersistent().toMicros();
}

void CFolderDiff::sortChanges() {
  std::sort(m_changes.begin(), m_changes.end(), CChangeComparer());
}

void CFolderDiff::markUnchangedAsChanged(size_t index) {
  Change& change = m_changes[index];
  if (change.changeType != changeUnchanged) return;
  change.changeType = changeChanged;
  --m_unchangedCount;
}

void CFolderDiff::load(basq::CDataInStream& in) {
  uint8_t version = in.readUInt8();
  if (version != 2 && version != 3)
    throw CStreamFormatError(basq::String("Invalid folder diff data version ") + basq::toString(int(version)) + ".",
                             CStreamFormatError::unsupportedVersion);
  m_includeUnchanged = in.readBool();
  m_unchangedCount = in.readInt32();
  // A change takes at least its type byte and, in both versions, a name
  // length, a type byte and a size.
  int32_t count = readCheckedCount(in, 1 + 4 + 1 + 8, "folder diff");
  m_changes.clear();
  m_changes.resize(static_cast<size_t>(count));
  for (Change& change : m_changes) {
    uint8_t type = in.readUInt8();
    if (type < changeChanged || type > changeUnchanged)
      throw CStreamFormatError("Invalid folder diff state data: bad change type", CStreamFormatError::invalidContent);
    change.changeType = static_cast<ChangeType>(type);
    if (version == 3) {
      change.item.load(in);
    } else {
      change.item.setName(in.readString());
      change.item.setType(static_cast<basq::IFileInfoBase::Type>(in.readUInt8()));
      change.item.setSize(in.readInt64());
    }
  }
}

void CFolderDiff::store(basq::CDataOutStream& out) const {
  out.writeUInt8(3);
  out.writeBool(m_includeUnchanged);
  out.writeInt32(m_unchangedCount);
  out.writeInt32(static_cast<int32_t>(m_changes.getCount()));
  for (const Change& change : m_changes) {
    out.writeUInt8(static_cast<uint8_t>(change.changeType));
    change.item.store(out);
  }
}

}  // namespace strx
