#include "strx/BackupPlanDirectory.h"

#include <algorithm>
#include <map>
#include <vector>

#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/StagedFileUpdate.h"
#include "strx/DefaultFolders.h"
#include "strx/PlanDocument.h"

namespace strx {

using basq::P;
using basq::String;
using Guard = basq::CMutexLock;

namespace {

// The plan folder and the control folders in it hold the plans' secrets.
constexpr int kOwnerOnlyFolderMode = 0700;

bool isPlanFileName(const String& name) {
  const String lower = name.toLower();
  return lower.startsWith(u"backupplan-") && lower.endsWith(u".xml");
}

}  // namespace

CBackupPlanDirectory::CBackupPlanDirectory(const Path& folder) : m_folder(folder) {}

void CBackupPlanDirectory::clearCache() {
  Guard g(m_lock);
  m_reload = true;
}

P<basq::ITEnum<P<IBackupPlanBase>>> CBackupPlanDirectory::getBackupPlanIEnum(bool logLoadErrors, bool warn) {
  Guard g(m_lock);
  if (m_reload) loadPlans(logLoadErrors, warn);
  std::vector<P<IBackupPlanBase>> copies;
  for (const P<IBackupPlanBase>& plan : m_cache) copies.push_back(plan->clonePlanBase());
  return new basq::TEnum<P<IBackupPlanBase>>(std::move(copies));
}

void CBackupPlanDirectory::loadPlans(bool logLoadErrors, bool warn) {
  Guard g(m_lock);
  std::map<String, P<IBackupPlanBase>> before;
  for (const P<IBackupPlanBase>& plan : m_cache) before[plan->getID()] = plan;
  m_cache.clear();

  std::vector<String> names;
  try {
    if (basq::folderExists(m_folder)) {
      P<basq::IFolderContentsIterator> entries =
          basq::CFileSystem::getDefault()->getFolderContents(basq::CURI(m_folder, true));
      while (entries->nextItem())
        if (isPlanFileName(entries->getItemName())) names.push_back(entries->getItemName());
      // By UTF-16 code units as stored: "backupplan-B" before "backupplan-a".
      std::sort(names.begin(), names.end());
    }
  } catch (const basq::CError& e) {
    if (logLoadErrors) basq::logError(e, "CBackupPlanDirectory::loadPlans");
    names.clear();
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const Path path = m_folder << names[i];
    try {
      if (i == 0 && m_firstPlanLoadError) m_firstPlanLoadError->throwClone();
      P<IBackupPlanBase> plan = loadBackupPlanFromFileSystem(path.toString(), warn, kPlanMayBeMissing);
      if (plan) m_cache.add(plan);
    } catch (const basq::CError& e) {
      if (logLoadErrors) basq::logError(e, "CBackupPlanDirectory::loadPlans; currplan: '" + path.toString() + "'.");
    }
  }
  m_reload = false;

  std::vector<P<IBackupPlanBase>> added, removed;
  for (const P<IBackupPlanBase>& plan : m_cache) {
    added.push_back(plan->clonePlanBase());
    before.erase(plan->getID());
  }
  for (const auto& [id, plan] : before) removed.push_back(plan->clonePlanBase());
  const basq::TArray<P<IListener>> listeners = m_listeners;
  g.unlock();
  for (const P<IBackupPlanBase>& plan : added) notifyListeners(listeners, *plan, true);
  for (const P<IBackupPlanBase>& plan : removed) notifyListeners(listeners, *plan, false);
}

void CBackupPlanDirectory::add(const IBackupPlanBase* plan) {
  Guard g(m_lock);
  clearCache();
  const Path path = getPlanFilePath(plan), temp = getTempPath(plan);
  basq::ensureFolderExists(m_folder, kOwnerOnlyFolderMode);
  {
    basq::CStagedFileUpdate update(path, false, temp);
    saveBackupPlanToStream(*update.getOutStream(), plan);
    update.finish(true);
  }
  P<IBackupPlanBase> copy = plan->clonePlanBase();
  removePlanFromCache(copy->getID());
  m_cache.add(copy);
  const basq::TArray<P<IListener>> listeners = m_listeners;
  P<IBackupPlanBase> second = plan->clonePlanBase();
  g.unlock();
  notifyListeners(listeners, *second, true);
}

void CBackupPlanDirectory::remove(const IBackupPlanBase* plan) {
  Guard g(m_lock);
  basq::deleteFile(getPlanFilePath(plan), basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
  if (!removePlanFromCache(plan->getID())) return;
  const basq::TArray<P<IListener>> listeners = m_listeners;
  basq::PC<IBackupPlanBase> keep(plan);
  g.unlock();
  notifyListeners(listeners, *plan, false);
}

bool CBackupPlanDirectory::contains(const IBackupPlanBase& plan) const {
  return basq::fileExists(getPlanFilePath(&plan));
}

CBackupPlanDirectory::Path CBackupPlanDirectory::getPlanControlFolderWithinDirectory(
    const IBackupPlanBase* plan) const {
  return getPlanControlFolder(getPlanFolder(m_folder, plan));
}

String CBackupPlanDirectory::getPlanFileName(const String& planID) {
  checkPlanIDUsableAsName(planID);
  return "backupplan-" + planID + ".xml";
}

CBackupPlanDirectory::Path CBackupPlanDirectory::getPlanFilePath(const IBackupPlanBase* plan) const {
  Guard g(m_lock);
  return m_folder << getPlanFileName(plan->getID());
}

CBackupPlanDirectory::Path CBackupPlanDirectory::getTempPath(const IBackupPlanBase* plan) const {
  Guard g(m_lock);
  return m_folder << ("tmp-" + getPlanFileName(plan->getID()));
}

void CBackupPlanDirectory::addListener(IListener* listener, bool notifyExisting) {
  Guard g(m_lock);
  m_listeners.add(listener);
  if (!notifyExisting) return;
  P<basq::ITEnum<P<IBackupPlanBase>>> plans = getBackupPlanIEnum(kLogPlanLoadErrors, kNoLoadWarnings);
  for (P<IBackupPlanBase> plan; plans->next(plan);) notifyListeners({listener}, *plan, true);
}

void CBackupPlanDirectory::setFirstPlanLoadError(const basq::CError* error) {
  Guard g(m_lock);
  m_firstPlanLoadError = error ? error->clone() : nullptr;
}

bool CBackupPlanDirectory::removePlanFromCache(const String& planID) {
  Guard g(m_lock);
  bool removed = false;
  for (size_t i = m_cache.size(); i-- > 0;) {
    if (m_cache[i]->getID() == planID) {
      m_cache.removeAt(i);
      removed = true;
    }
  }
  return removed;
}

void CBackupPlanDirectory::notifyListeners(const basq::TArray<P<IListener>>& listeners, const IBackupPlanBase& plan,
                                           bool added) {
  for (const P<IListener>& listener : listeners) {
    try {
      if (added)
        listener->onPlanAdded(plan);
      else
        listener->onPlanRemoved(plan);
    } catch (const std::exception& e) {
      basq::logError(e, "Exception notifying backup plan directory listener of added plan. Ignoring.");
    }
  }
}

}  // namespace strx
