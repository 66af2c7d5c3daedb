#pragma once
// The current contents of a folder against those recorded at the last
// backup: per entry changed, deleted or (optionally listed) unchanged.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Stream.h"
#include "strx/FolderItem.h"
#include "strx/NameOrder.h"

namespace strx {

class CFolderDiff : public basq::CBase {
 public:
  enum ChangeType : int32_t { changeNone = 0, changeChanged = 1, changeDeleted = 2, changeUnchanged = 3 };

  struct Change {
    Change() = default;
    Change(ChangeType type, const CFolderItem& item) : changeType(type), item(item) {}
    ChangeType changeType = changeNone;
    CFolderItem item;
  };

  struct OldIndexEntry {
    const CFolderItem* item = nullptr;
    bool matched = false;
  };

  // By item name in code-point order, the order of the stored folder
  // indexes.
  struct CChangeComparer {
    bool operator()(const Change& a, const Change& b) const {
      return compareNamesInCodePointOrder(a.item.getName(), b.item.getName()) < 0;
    }
  };

  // The list is left in build order; sortChanges puts it in name order.
  CFolderDiff(const CFolderContents& current, const CFolderContents* recorded, bool includeUnchanged);
  explicit CFolderDiff(basq::CDataInStream* in);
  CFolderDiff(const CFolderDiff& o) = default;
  CFolderDiff& operator=(const CFolderDiff& o) = default;

  void sortChanges();
  // An unchanged item that is to be stored again (its data moved out of a
  // container kept for little else) goes through the run as changed.
  void markUnchangedAsChanged(size_t index);
  const basq::TArray<Change>& getChanges() const { return m_changes; }
  int32_t getUnchangedCount() const { return m_unchangedCount; }
  bool getIncludeUnchanged() const { return m_includeUnchanged; }

  void load(basq::CDataInStream& in);
  void store(basq::CDataOutStream& out) const;

  static bool checkItemWasChanged(const CFolderItem& current, const CFolderItem* recorded);
  // Besides type, size and modified time: an item replaced by another (its
  // ID or creation time differs), or a file written over with its old time
  // set back or a folder's mode or attributes changed (its change time
  // differs). An access alone changes none of them.
  static bool contentChangeSeen(const CFolderItem& current, const CFolderItem& recorded);

 private:
  bool m_includeUnchanged = false;
  basq::TArray<Change> m_changes;
  int32_t m_unchangedCount = 0;
};

}  // namespace strx
