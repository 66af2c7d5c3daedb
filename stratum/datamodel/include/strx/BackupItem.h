#pragma once
// One node of the tree in which a user browses a backup and picks what to
// restore. Selection propagates down to sub-items and up to parents; a
// parent owns its sub-items, a sub-item only points back at its parent.
//
// A tree is used by one thread at a time; listener calls happen on the
// thread that made the change.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "strx/BackupPath.h"

namespace strx {

class CBackupItem : public basq::CBase {
 public:
  enum Selected : int32_t {
    SelectedNone = 0,
    SelectedAll = 1,
    SelectedSomeSubItems = 2,
    SelectedSelfAndSomeSubItems = 3
  };

  // Supplied by a user interface; each item tells only its own listener.
  class IListener : public virtual basq::IBase {
   public:
    virtual void onSelectedChanged(CBackupItem* item) = 0;
    virtual void onSubItemsInitializedChanged(CBackupItem* item) = 0;
    virtual void onRefreshingSubItemsBegin(CBackupItem* item) = 0;
    virtual void onRefreshingSubItemsEnd(CBackupItem* item) = 0;
  };

  // Limits of a tree read from a stream, so that bad data fails cleanly.
  // Chosen: far above any real folder nesting or selection size, low enough that a damaged
  // stream cannot exhaust the stack or the memory.
  static constexpr int kMaxTreeDepth = 1024;
  static constexpr int64_t kMaxTreeItems = 50'000'000;

  CBackupItem() = default;
  // Memberwise: the copy shares the sub-item objects and the parent and
  // listener pointers. clone makes an independent item.
  CBackupItem(const CBackupItem& o);
  CBackupItem& operator=(const CBackupItem& o);
  ~CBackupItem() override;

  const basq::String& getName() const { return m_name; }
  void setName(const basq::String& name) { m_name = name; }
  // With nameIfEmpty, the name stands in for an empty internal name.
  basq::String getInternalName(bool nameIfEmpty) const {
    return nameIfEmpty && m_internalName.isEmpty() ? m_name : m_internalName;
  }
  void setInternalName(const basq::String& name) { m_internalName = name; }
  basq::IFileInfoBase::Type getType() const { return m_type; }
  void setType(basq::IFileInfoBase::Type type) { m_type = type; }
  // -1 when unknown.
  int64_t getSize() const { return m_size; }
  void setSize(int64_t size) { m_size = size; }
  basq::CTime getModifiedTime() const { return m_modifiedTime; }
  void setModifiedTime(basq::CTime t) { m_modifiedTime = t; }
  const basq::String& getOverridePathComponent() const { return m_overridePathComponent; }
  void setOverridePathComponent(const basq::String& c) { m_overridePathComponent = c; }
  bool getIgnoreForDestPathGeneration() const { return m_ignoreForDestPath; }
  void setIgnoreForDestPathGeneration(bool v) { m_ignoreForDestPath = v; }
  Selected getSelected() const { return m_selected; }
  basq::P<CBackupItem> getParentItem() { return m_parent; }
  basq::PC<CBackupItem> getParentItem() const { return m_parent; }
  int32_t getSubItemCount() const { return static_cast<int32_t>(m_subItems.getCount()); }
  // Indexes are the caller's to keep in range.
  basq::P<CBackupItem> getSubItem(int32_t index) const { return m_subItems[static_cast<size_t>(index)]; }
  bool getSubItemsInitialized() const { return m_subItemsInitialized; }
  bool getRefreshingSubItems() const { return m_refreshingSubItems; }
  // Not owned.
  void setListener(IListener* listener) { m_listener = listener; }

  void setSelected(Selected state) { setSelected(state, true); }
  // None becomes all, anything else none.
  void toggleSelected();
  void setSubItemsInitialized(bool v);
  void setRefreshingSubItems(bool v);

  void addSubItem(CBackupItem* item);
  // A sub-item of another parent moves here. Under a parent in state 0 or 1
  // the inserted subtree takes the parent's state.
  void insertSubItem(CBackupItem* item, int32_t index);
  // After every sub-item whose name does not compare greater.
  void insertSubItemSorted(CBackupItem* item);
  void removeSubItem(int32_t index);
  void removeSubItem(CBackupItem* item);
  void removeAllSubItems();

  int32_t findSubItem(const CBackupItem* item) const;
  int32_t findSubItemByName(const basq::String& name, int32_t start) const;
  int32_t findSubItemByInternalName(const basq::String& name, int32_t start) const;
  basq::P<CBackupItem> getFirstSelectedItemInTree();
  // Root: the component alone is a complete backup path.
  CBackupPath getExternalBackupPath() const;
  basq::P<CBackupItem> clone(bool deep) const;

  // Depth-first pre-order, version 3.
  void storeTree(basq::CDataOutStream& out) const;
  // For a fresh item. A bad version, or a tree deeper or larger than the
  // limits, throws CStreamFormatError; what was read stays in the item.
  void loadTree(basq::CDataInStream& in);

  static void sortItems(basq::TArray<basq::P<CBackupItem>>& items);

 protected:
  void setSelected(Selected state, bool updateParent);
  void updateSelectionFromSubItems();
  static bool sortCompareItems(const basq::P<CBackupItem>& a, const basq::P<CBackupItem>& b);

 private:
  void detachFromParent(CBackupItem* item);
  void loadTree(basq::CDataInStream& in, int depth, int64_t& itemsLeft);

  IListener* m_listener = nullptr;
  CBackupItem* m_parent = nullptr;
  Selected m_selected = SelectedNone;
  basq::String m_name;
  basq::String m_internalName;
  basq::IFileInfoBase::Type m_type = basq::IFileInfoBase::typeUnknown;
  int64_t m_size = -1;
  basq::CTime m_modifiedTime;
  basq::String m_overridePathComponent;
  bool m_ignoreForDestPath = false;
  bool m_subItemsInitialized = false;
  bool m_refreshingSubItems = false;
  basq::TArray<basq::P<CBackupItem>> m_subItems;
};

}  // namespace strx
