/*
 * Gives each node in a legacy run manager's map a last backup record, and commits them all in one
 * transaction.
 */
#include "strx/BackupRunManager.h"

#include "basq/Log.h"
#include "strx/LegacyStateFiles.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {

void CBackupRunManager::copyLegacyData(CLegacyBackupRunManager* legacy) {
  basq::logInfo("Importing legacy run manager data into DB...");
  tbla::CSQLiteTransaction transaction(m_db.get());
  // Each takes this manager's m_runID, with -1 as path ID.
  for (const auto& entry : legacy->getSuccessfulBackupMap())
    if (entry.first != -1) m_db->setNodeLastBackupRunID(entry.first, m_runID, -1);
  transaction.commit();
  basq::logInfo("Done importing legacy run manager data into DB.");
}

}  // namespace strx
