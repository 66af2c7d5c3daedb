#include "strx/BackupItem.h"

#include <algorithm>

#include "basq/Error.h"
#include "strx/EngineErrors.h"

namespace strx {

namespace {

// version, two strings' counts, state, type, size, time, a string's
// count, the flag and the sub-item count.
constexpr int64_t kMinRecordBytes = 1 + 4 + 4 + 1 + 1 + 8 + 8 + 4 + 1 + 4;

bool isAllOrNone(CBackupItem::Selected s) {
  return s == CBackupItem::SelectedNone || s == CBackupItem::SelectedAll;
}

}  // namespace

CBackupItem::CBackupItem(const CBackupItem& o)
    : basq::IBase(),
      basq::CBase(),
      m_listener(o.m_listener),
      m_parent(o.m_parent),
      m_selected(o.m_selected),
      m_name(o.m_name),
      m_internalName(o.m_internalName),
      m_type(o.m_type),
      m_size(o.m_size),
      m_modifiedTime(o.m_modifiedTime),
      m_overridePathComponent(o.m_overridePathComponent),
      m_ignoreForDestPath(o.m_ignoreForDestPath),
      m_subItemsInitialized(o.m_subItemsInitialized),
      m_refreshingSubItems(o.m_refreshingSubItems),
      m_subItems(o.m_subItems) {}

CBackupItem& CBackupItem::operator=(const CBackupItem& o) {
  if (this == &o) return *this;
  m_listener = o.m_listener;
  m_parent = o.m_parent;
  m_selected = o.m_selected;
  m_name = o.m_name;
  m_internalName = o.m_internalName;
  m_type = o.m_type;
  m_size = o.m_size;
  m_modifiedTime = o.m_modifiedTime;
  m_overridePathComponent = o.m_overridePathComponent;
  m_ignoreForDestPath = o.m_ignoreForDestPath;
  m_subItemsInitialized = o.m_subItemsInitialized;
  m_refreshingSubItems = o.m_refreshingSubItems;
  m_subItems = o.m_subItems;
  return *this;
}

CBackupItem::~CBackupItem() {
  try {
    removeAllSubItems();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CBackupItem");
  }
}

void CBackupItem::setSelected(Selected state, bool updateParent) {
  if (state == m_selected) return;
  m_selected = state;
  if (isAllOrNone(state)) {
    for (size_t i = 0; i < m_subItems.getCount(); ++i) m_subItems[i]->setSelected(state, false);
  }
  if (m_parent && updateParent) m_parent->updateSelectionFromSubItems();
  if (m_listener) m_listener->onSelectedChanged(this);
}

void CBackupItem::toggleSelected() {
  setSelected(m_selected == SelectedNone ? SelectedAll : SelectedNone, true);
}

void CBackupItem::updateSelectionFromSubItems() {
  bool none = true, all = true;
  for (size_t i = 0; i < m_subItems.getCount(); ++i) {
    Selected s = m_subItems[i]->m_selected;
    if (s != SelectedNone) none = false;
    if (s != SelectedAll) all = false;
  }
  if (none) {
    if (m_selected == SelectedAll) setSelected(SelectedSelfAndSomeSubItems, true);
  } else if (all) {
    setSelected(SelectedAll, true);
  } else if (m_selected == SelectedAll) {
    setSelected(SelectedSelfAndSomeSubItems, true);
  } else if (m_selected == SelectedNone) {
    setSelected(SelectedSomeSubItems, true);
  }
}

void CBackupItem::setSubItemsInitialized(bool v) {
  if (v == m_subItemsInitialized) return;
  m_subItemsInitialized = v;
  if (m_listener) m_listener->onSubItemsInitializedChanged(this);
}

void CBackupItem::setRefreshingSubItems(bool v) {
  if (v == m_refreshingSubItems) return;
  m_refreshingSubItems = v;
  if (!m_listener) return;
  if (v)
    m_listener->onRefreshingSubItemsBegin(this);
  else
    m_listener->onRefreshingSubItemsEnd(this);
}

void CBackupItem::detachFromParent(CBackupItem* item) {
  if (!item->m_parent) return;
  int32_t index = item->m_parent->findSubItem(item);
  if (index >= 0) item->m_parent->removeSubItem(index);
}

void CBackupItem::addSubItem(CBackupItem* item) { insertSubItem(item, getSubItemCount()); }

void CBackupItem::insertSubItem(CBackupItem* item, int32_t index) {
  basq::P<CBackupItem> hold(item);
  detachFromParent(item);
  m_subItems.insert(static_cast<size_t>(index), hold);
  item->m_parent = this;
  if (isAllOrNone(m_selected)) item->setSelected(m_selected, false);
}

void CBackupItem::insertSubItemSorted(CBackupItem* item) {
  basq::P<CBackupItem> hold(item);
  detachFromParent(item);
  int32_t pos = getSubItemCount();
  for (int32_t i = 0; i < getSubItemCount(); ++i) {
    if (item->m_name < m_subItems[static_cast<size_t>(i)]->m_name) {
      pos = i;
      break;
    }
  }
  insertSubItem(item, pos);
}

void CBackupItem::removeSubItem(int32_t index) {
  basq::P<CBackupItem> item = m_subItems[static_cast<size_t>(index)];
  item->m_parent = nullptr;
  m_subItems.removeAt(static_cast<size_t>(index));
}

void CBackupItem::removeSubItem(CBackupItem* item) {
  int32_t index = findSubItem(item);
  if (index >= 0) removeSubItem(index);
}

void CBackupItem::removeAllSubItems() {
  for (size_t i = 0; i < m_subItems.getCount(); ++i) m_subItems[i]->m_parent = nullptr;
  m_subItems.clear();
}

int32_t CBackupItem::findSubItem(const CBackupItem* item) const {
  for (size_t i = 0; i < m_subItems.getCount(); ++i)
    if (m_subItems[i].get() == item) return static_cast<int32_t>(i);
  return -1;
}

int32_t CBackupItem::findSubItemByName(const basq::String& name, int32_t start) const {
  for (int32_t i = start; i < getSubItemCount(); ++i)
    if (m_subItems[static_cast<size_t>(i)]->m_name == name) return i;
  return -1;
}

int32_t CBackupItem::findSubItemByInternalName(const basq::String& name, int32_t start) const {
  for (int32_t i = start; i < getSubItemCount(); ++i)
    if (m_subItems[static_cast<size_t>(i)]->getInternalName(true) == name) return i;
  return -1;
}

basq::P<CBackupItem> CBackupItem::getFirstSelectedItemInTree() {
  if (m_selected == SelectedAll) return basq::P<CBackupItem>(this);
  if (m_selected == SelectedNone) return nullptr;
  for (size_t i = 0; i < m_subItems.getCount(); ++i) {
    basq::P<CBackupItem> found = m_subItems[i]->getFirstSelectedItemInTree();
    if (found) return found;
  }
  return nullptr;
}

CBackupPath CBackupItem::getExternalBackupPath() const {
  const basq::String& component = m_overridePathComponent.isEmpty() ? m_name : m_overridePathComponent;
  if (!m_parent) return CBackupPath(component);
  return m_parent->getExternalBackupPath().cloneAddBackupPathComponent(component);
}

basq::P<CBackupItem> CBackupItem::clone(bool deep) const {
  basq::P<CBackupItem> copy(new CBackupItem());
  if (deep) {
    basq::P<basq::CBufferStream> buffer(new basq::CBufferStream());
    basq::CDataOutStream out(buffer.get());
    storeTree(out);
    buffer->seek(0);
    basq::CDataInStream in(buffer.get());
    copy->loadTree(in);
    return copy;
  }
  copy->m_name = m_name;
  copy->m_internalName = m_internalName;
  copy->m_selected = m_selected;
  copy->m_type = m_type;
  copy->m_size = m_size;
  copy->m_modifiedTime = m_modifiedTime;
  copy->m_overridePathComponent = m_overridePathComponent;
  return copy;
}

void CBackupItem::storeTree(basq::CDataOutStream& out) const {
  out.writeUInt8(3);
  out.writeString(m_name);
  out.writeString(m_internalName);
  out.writeUInt8(static_cast<uint8_t>(m_selected));
  out.writeUInt8(static_cast<uint8_t>(m_type));
  out.writeInt64(m_size);
  out.writeInt64(m_modifiedTime.toMicros());
  out.writeString(m_overridePathComponent);
  out.writeBool(m_subItemsInitialized);
  out.writeInt32(getSubItemCount());
  for (size_t i = 0; i < m_subItems.getCount(); ++i) m_subItems[i]->storeTree(out);
}

void CBackupItem::loadTree(basq::CDataInStream& in) {
  int64_t itemsLeft = kMaxTreeItems;
  loadTree(in, 0, itemsLeft);
}

void CBackupItem::loadTree(basq::CDataInStream& in, int depth, int64_t& itemsLeft) {
  uint8_t version = in.readUInt8();
  if (version != 3)
    throw CStreamFormatError("Unknown version for backup item tree data: " + basq::toString(version),
                             CStreamFormatError::unsupportedVersion);
  m_name = in.readString();
  m_internalName = in.readString();
  m_selected = static_cast<Selected>(in.readUInt8());
  m_type = static_cast<basq::IFileInfoBase::Type>(in.readUInt8());
  m_size = in.readInt64();
  m_modifiedTime = basq::CTime::fromMicros(in.readInt64());
  m_overridePathComponent = in.readString();
  m_subItemsInitialized = in.readBool();
  int32_t count = in.readInt32();
  removeAllSubItems();
  if (count == 0) return;
  if (count < 0)
    throw CStreamFormatError("Invalid sub-item count in backup item tree data: " + basq::toString(count),
                             CStreamFormatError::invalidContent);
  if (depth + 1 > kMaxTreeDepth)
    throw CStreamFormatError("Backup item tree data is nested too deeply.", CStreamFormatError::invalidContent);
  int64_t left = in.getRemaining();
  if (count > itemsLeft || (left >= 0 && int64_t(count) * kMinRecordBytes > left))
    throw CStreamFormatError("Backup item tree data holds more sub-items than it can: " + basq::toString(count),
                             CStreamFormatError::invalidContent);
  itemsLeft -= count;
  for (int32_t i = 0; i < count; ++i) {
    basq::P<CBackupItem> item(new CBackupItem());
    item->loadTree(in, depth + 1, itemsLeft);
    insertSubItem(item.get(), getSubItemCount());
  }
}

bool CBackupItem::sortCompareItems(const basq::P<CBackupItem>& a, const basq::P<CBackupItem>& b) {
  return a->m_name < b->m_name;
}

void CBackupItem::sortItems(basq::TArray<basq::P<CBackupItem>>& items) {
  items.sort(&CBackupItem::sortCompareItems);
}

}  // namespace strx
