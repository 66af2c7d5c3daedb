/*
 * Steps a folder packer on and turns what goes wrong into log lines and report entries, so that
 * one bad folder or item need not end the walk. takeNextPack asks the packer for a pack and hands
 * a caught error to handleEnumerationError, which sorts it and has the packer skip it.
 * reportRefusedItem stands apart: it records an item that was left out for its name. The report
 * may be null in each of them; the log is written regardless.
 */
#include "strx/PackerStep.h"

#include "basq/Log.h"

namespace strx {

namespace {

void handleEnumerationError(IFolderContentsPacker& packer, CBackupReportWriter* report,
                            const std::function<void()>& countError,
                            const std::function<void(const CBackupPath&)>& folderGone, const basq::CError& error) {
  const CBackupPath folder = packer.getCurrFolderPath();
  // A folder other than a base folder that is not found is only a warning, neither counted nor
  // reported; a missing base folder is an error.
  if (basq::isFileOrFolderNotFoundError(error) && !packer.isCurrFolderOriginallyIncludingBaseFolder()) {
    basq::logWarning(error,
                     "File or folder not found while enumerating included files and folders in non-base "
                     "folder '" +
                         folder.getPath() + "'. This is OK. Ignoring.");
    if (folderGone) folderGone(folder);
  } else {
    basq::logError(error,
                   "Error occured while enumerating included files and folders in folder '" + folder.getPath() + "'.");
    if (report) report->logFolderError(folder, error);
    // Called unchecked, unlike folderGone, so countError must hold a function.
    countError();
  }
  packer.skipError();
}

}  // namespace

// False means either that work() had no pack or that an error was handled; pack is assigned only
// before true is returned.
bool takeNextPack(IFolderContentsPacker& packer, CBackupReportWriter* report, const std::function<void()>& countError,
                  basq::P<IFolderContentsPacker::CPack>& pack,
                  const std::function<void(const CBackupPath&)>& folderGone) {
  try {
    if (!packer.work()) return false;
    pack = packer.getPack();
    return true;
  } catch (const basq::CError& e) {
    handleEnumerationError(packer, report, countError, folderGone, e);
  } catch (const std::exception& e) {
    handleEnumerationError(packer, report, countError, folderGone, basq::CStdExceptionError(e.what()));
  }
  return false;
}

void reportRefusedItem(const CBackupPath& folder, const CRefusedBackupItem& refused, CBackupReportWriter* report) {
  // The name cannot form a backup path: the item's path is shown as text.
  const basq::String itemPath = folder.getPath() + folder.getSep() + refused.name;
  basq::CBadPathError error("'" + refused.name + "' in folder '" + folder.getPath() +
                                "' is not backed up, as it could not be restored: " + refused.reason,
                            itemPath, basq::CProps{{"itempath", itemPath}, {"name", refused.name}});
  basq::logError(error, "Item left out of the backup", "creating folder backup");
  // The entry carries just the name and the faulty mark; no error is counted here.
  if (report) {
    CFolderItem item;
    item.setName(refused.name);
    item.setFaulty(true);
    report->logFolderItem(CBackupReportFolderItemEntry::Error, folder, item, &error);
  }
}

}  // namespace strx
