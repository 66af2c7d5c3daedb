#pragma once
// The restore controller of a selection: the user picked folders and files
// in a tree of backup items, and only what the tree selects is restored.
// Folders come from a first-in first-out list of to-do entries, roots
// first, then sub-folders in the order their entries were read (breadth
// first); paths and destinations of queued folders are kept as IDs of two
// in-memory databases.

#include <cstdint>
#include <vector>

#include "basq/List.h"
#include "reliq/Cipher.h"
#include "strx/BackupItem.h"
#include "strx/BackupPathDatabase.h"
#include "strx/RestoreController.h"
#include "strx/URIDatabase.h"

namespace strx {

class CRestoreSelectedItemsController : public CRestoreAllController {
 public:
  struct ToDo {
    int64_t pathID = -1;
    int64_t destURIID = -1;
    // Null where the tree does not reach: all below counts as selected.
    basq::P<CBackupItem> item;
    bool fullySelected = true;
  };

  // selectionBaseItem: its direct sub-items are folders (type 2) or of
  // type 0; cipher null: the ID cipher of default backup parameters.
  CRestoreSelectedItemsController(IReadOnlyBackupStorage* storage /* kept */,
                                  reliq::CPasswordKeyCache* keyCache /* kept */,
                                  basq::IFileSystem* destFileSystem /* kept */, const basq::CURI& destFolderURI,
                                  CBackupItem* selectionBaseItem /* borrowed */, reliq::ICipher* cipher /* kept */,
                                  const basq::CTime& ignoreStartTime, bool includeUnlistedItems);

  basq::CURI getSelectionRootDestURI(const CBackupPath& rootFolder) const {
    return m_rootDestPathGenerator->findDestURIForSourceRootPath(rootFolder);
  }
  // The folders of the selection that the restore reads first (each holds
  // selected items; their sub-folders are found from them).
  static std::vector<CBackupPath> selectedFolders(CBackupItem* selectionBaseItem);
  // Its folders are found one at a time as their parents are read: none is
  // known ahead.
  void setFolderReadAhead(basq::IMutex*, CBatchReadAhead*) override {}

 protected:
  void workInit() override;
  void workGoToNextFolder() override;
  void workGoToNextItem() override;
  void initDestPathForCurrFolder() override {}

 private:
  static void addSourceRootFolders(CBackupItem* item, basq::TArray<CBackupPath>& paths);
  void addToDosFromRootItem(CBackupItem* item);
  void addToDo(CBackupItem* item);
  // The sub-item of that name from the search index on, wrapping round to
  // the start; -1 when there is none.
  int32_t findSubItem(CBackupItem* item, const basq::String& name);

  basq::P<CBackupPathDatabase> m_pathDatabase;
  basq::P<CURIDatabase> m_uriDatabase;
  basq::P<reliq::ICipher> m_cipher;
  basq::TList<ToDo> m_toDos;
  ToDo m_currToDo;
  int32_t m_nextSearchIndex = 0;
  bool m_includeUnlistedItems;
};

}  // namespace strx
