#include "strx/FolderListing.h"

#include <exception>

#include "basq/Error.h"
#include "basq/Time.h"

namespace strx {

CFolderItem getFolderItemFromFileIterator(IBackupFileSystemIterator* iterator, bool followSymLinks) {
  CFolderItem item;
  item.setName(iterator->getItemBackupName());
  // Following links hides them: the entry's own type tells a caller that
  // keeps no links what it stored in their place.
  bool symLink = false;
  // Whether the look below is at the entry itself, not at a link's target.
  bool ownEntry = !followSymLinks;
  if (followSymLinks) {
    try {
      symLink = iterator->getItemType(false) == basq::IFileInfoBase::typeSymLink;
      ownEntry = !symLink;
    } catch (const std::exception&) {
    }
  }
  try {
    basq::P<IBackupFileInfo> info = iterator->getItemInfo(followSymLinks);
    item.setType(info->getType());
    item.setSize(info->getSize());
    item.setDataModifiedTime(info->getDataModifiedTime());
    if (info->getType() == basq::IFileInfoBase::typeFile) item.setHardLinkCount_NonPersistent(info->getHardLinkCount());
    // A file system that cannot tell these leaves them unknown: the change
    // test then goes by size and modified time alone.
    try {
      item.setChangeTime_NonPersistent(info->getMetaModifiedTime());
      item.setCreatedTime_NonPersistent(info->getCreatedTime());
      item.setIDOnVolume_NonPersistent(info->tryGetID());
    } catch (const std::exception&) {
      item.setChangeTime_NonPersistent(basq::CTime());
      item.setCreatedTime_NonPersistent(basq::CTime());
      item.setIDOnVolume_NonPersistent(-1);
    }
    if (ownEntry && item.getIDOnVolume_NonPersistent() != -1) {
      try {
        item.setTemporaryVolumeID_NonPersistent(info->tryGetTemporaryVolumeID());
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
    CFolderItem faulty;
    faulty.setName(item.getName());
    faulty.setFaulty(true);
    faulty.setSymLink_NonPersistent(symLink);
    return faulty;
  }
  item.setSymLink_NonPersistent(symLink);
  return item;
}

void fillFolderContents(IBackupFileSystem* fileSystem, const CBackupPath& folder, CFolderContents& contents,
                        bool followSymLinks) {
  basq::P<IBackupFileSystemIterator> iterator = fileSystem->createIterator();
  iterator->enqueueFolder(folder);
  contents.getItems().clear();
  while (iterator->next()) contents.getItems().add(getFolderItemFromFileIterator(iterator, followSymLinks));
}

void restoreMetaInfo(basq::IFileSystem* fileSystem, const basq::CURI& uri, const CFolderIndexMetaInfo& metaInfo) {
  basq::P<basq::IFileMetaModifier> modifier = fileSystem->createMetaModifier(uri, false);
  applyMetaInfo(*modifier, metaInfo);
}

void applyMetaInfo(basq::IFileMetaModifier& m, const CFolderIndexMetaInfo& metaInfo) {
  basq::IFileMetaModifier* modifier = &m;
  if (metaInfo.hasWindowsInfo()) {
    modifier->setWindowsAttributes(metaInfo.getWindowsAttributes());
  } else if (metaInfo.getType() != basq::IFileInfoBase::typeSymLink) {
    modifier->setHidden(metaInfo.isHidden());
    modifier->setReadOnly(metaInfo.isReadOnly());
    modifier->setIndexable(metaInfo.isIndexable());
  }
  // A link keeps no mode of its own.
  if (metaInfo.hasUnixInfo() && metaInfo.getType() != basq::IFileInfoBase::typeSymLink)
    modifier->setUnixMode(metaInfo.getUnixMode());
  modifier->setCreatedTime(metaInfo.getCreatedTime());
  modifier->setDataModifiedTime(metaInfo.getDataModifiedTime());
  modifier->applyCachedChanges();
}

namespace {

basq::String typeMark(basq::IFileInfoBase::Type type) {
  switch (type) {
    case basq::IFileInfoBase::typeFile:
      return "F";
    case basq::IFileInfoBase::typeFolder:
      return "D";
    case basq::IFileInfoBase::typeSymLink:
      return "L";
    default:
      return basq::toString(static_cast<int>(type));
  }
}

basq::String timeText(const basq::CTime& t) {
  return t.isValid() ? basq::CTimeFields(t, basq::CTimeFields::kindUTC).toISODateTime(3) : basq::String("-");
}

basq::String padRight(basq::String s, size_t width) {
  if (s.size() < width) s += basq::String(width - s.size(), u' ');
  return s;
}

basq::String padLeft(const basq::String& s, size_t width) {
  return s.size() < width ? basq::String(width - s.size(), u' ') + s : s;
}

}  // namespace

basq::String folderContentsToString(basq::IFileSystem* fileSystem, const basq::CURI& folder) {
  basq::String text;
  try {
    basq::P<basq::IFolderContentsIterator> it = fileSystem->getFolderContents(folder);
    while (it->nextItem()) {
      basq::P<basq::IFileInfoBase> info = it->getItemInfo();
      basq::String line = typeMark(info->getType());
      // Names padded to 32 and sizes to 10 columns, so the columns line up for most names.
      line += " " + padRight(it->getItemName(), 32);
      line += " " + padLeft(basq::toString(info->getSize()), 10);
      line += " " + timeText(info->getCreatedTime());
      line += " " + timeText(info->getDataModifiedTime());
      line += "\n";
      text += line;
    }
  } catch (const basq::CError& e) {
    text += "ERROR: " + e.toString();
  }
  return text.empty() ? basq::String("[empty]") : text;
}

}  // namespace strx
