/*
 * Collects the distinct root folders of backup runs as a state machine: a work() call advances at
 * most one step, from listing the runs to taking one run after another and downloading its run
 * file. A step whose storage operation is still pending returns with m_step unchanged, so the
 * caller calls work() again. The end run file is preferred and the legacy one is the fallback.
 * m_currIndex and m_currEntry carry the current run between steps, and the results gather in
 * m_rootFolders and m_lastEndedRunOfRoot.
 */
#include "strx/RootFolderLoader.h"

#include <string>

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/LegacyRunInfo.h"
#include "strx/RunInfoBase.h"

namespace strx {

using basq::String;

namespace {

// A step waits at most 100 ms for its storage operation, so a stop is seen soon.
constexpr int kWaitMillis = 100;

String decimal(int64_t v) { return String(std::to_string(v)); }

// The downloaded bytes, or none when the storage has no such file.
basq::P<basq::TBuffer<unsigned char>> bytesOf(const basq::P<basq::IBase>& result) {
  if (!result) return nullptr;
  return basq::castTo<basq::TBuffer<unsigned char>>(result);
}

template <class Reader>
void readRunFile(basq::TBuffer<unsigned char>& bytes, reliq::CPasswordKeyCache* keyCache, Reader& reader) {
  basq::CBufferStream stream(&bytes);
  basq::CDataInStream in(stream);
  reader.load(in, keyCache);
}

}  // namespace

CRootFolderLoader::CRootFolderLoader(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache,
                                     const basq::CTime& time)
    : m_storage(storage), m_keyCache(keyCache), m_time(time) {}

// The operation is started only while op is empty and stays there across calls, so a repeated step
// waits on the same download. Clearing op at the end lets the next run start its own. When this
// returns false, result is untouched.
bool CRootFolderLoader::poll(basq::P<IOperation>& op, const std::function<basq::P<IOperation>()>& start,
                             basq::P<basq::IBase>& result) {
  if (!op) op = start();
  if (!op->waitFinished(kWaitMillis)) return false;
  result = op->getResult();
  op = nullptr;
  return true;
}

void CRootFolderLoader::work() {
  switch (m_step) {
    case stepListRuns: listRuns(); break;
    case stepNextRun: nextRun(); break;
    case stepDownloadEndRunFile: downloadEndRunFile(); break;
    case stepDownloadLegacyRunFile: downloadLegacyRunFile(); break;
    case stepFinished: break;
    default: throw basq::CError(String("Invalid state in CRootFolderLoader: ") + decimal(m_step));
  }
}

void CRootFolderLoader::listRuns() {
  basq::P<basq::IBase> result;
  // The last two runs, and the last full one before them.
  constexpr int64_t kLastRuns = 2;
  constexpr bool kKeepLastFull = true;
  if (!poll(
          m_listOp,
          [&] {
            return m_everyRun ? m_storage->listRuns(0, -1) : m_storage->listLastRuns(kLastRuns, kKeepLastFull, m_time);
          },
          result))
    return;
  basq::P<CRunList> list = basq::castTo<CRunList>(result);
  if (!list) throw basq::CCastError("none", "strx::CRunList");
  m_runList = list;
  m_currIndex = -1;
  const CRunList::Entries& entries = list->getEntries();
  // Looks from the end for the last completed full run and starts there. The index is set one
  // lower because nextRun() increments first: with that run at 3, m_currIndex becomes 2. When
  // there is none, or m_everyRun is set, it stays at -1 and entry 0 comes first.
  for (int i = m_everyRun ? -1 : static_cast<int>(entries.size()) - 1; i >= 0; --i) {
    const CRunListEntry& e = *entries[static_cast<size_t>(i)];
    if (e.getRunType() == runTypeFull && e.getEndTime().isValid()) {
      m_currIndex = i - 1;
      break;
    }
  }
  m_step = stepNextRun;
}

void CRootFolderLoader::nextRun() {
  ++m_currIndex;
  if (m_currIndex >= static_cast<int>(m_runList->getEntries().size())) {
    m_step = stepFinished;
    return;
  }
  m_currEntry = m_runList->getEntries()[static_cast<size_t>(m_currIndex)];
  if (m_currEntry->getEndTime().isValid()) {
    m_endRunOp = nullptr;
    m_step = stepDownloadEndRunFile;
  } else {
    m_legacyRunOp = nullptr;
    m_step = stepDownloadLegacyRunFile;
  }
}

void CRootFolderLoader::downloadEndRunFile() {
  const int64_t runID = m_currEntry->getRunID();
  basq::P<basq::IBase> result;
  if (!poll(m_endRunOp, [&] { return m_storage->downloadEndRunFile(runID); }, result)) return;
  basq::P<basq::TBuffer<unsigned char>> bytes = bytesOf(result);
  if (!bytes) {
    basq::logError("CRootFolderLoader tried to download end run file of run " + decimal(runID) +
                   " but the run file does not exist. Downloading legacy run file instead.");
    // m_currEntry is kept, so the fallback asks for the legacy file of the same run.
    m_legacyRunOp = nullptr;
    m_step = stepDownloadLegacyRunFile;
    return;
  }
  CEndRunFileReader reader;
  readRunFile(*bytes, m_keyCache.get(), reader);
  addRootFolders(reader.getRunInfo().getRootFolderPaths(), true);
  m_step = stepNextRun;
}

void CRootFolderLoader::downloadLegacyRunFile() {
  const int64_t runID = m_currEntry->getRunID();
  basq::P<basq::IBase> result;
  if (!poll(m_legacyRunOp, [&] { return m_storage->downloadLegacyRunFile(runID); }, result)) return;
  basq::P<basq::TBuffer<unsigned char>> bytes = bytesOf(result);
  if (!bytes) {
    basq::logError("CRootFolderLoader tried to download legacy run file of run " + decimal(runID) +
                   " but the run file does not exist. Ignoring.");
  } else {
    CLegacyRunFileReader reader;
    readRunFile(*bytes, m_keyCache.get(), reader);
    // A run whose end file is gone still ended if the run list says so.
    addRootFolders(reader.getRunInfo().getRootFolderPaths(), m_currEntry->getEndTime().isValid());
  }
  m_step = stepNextRun;
}

// Returns -1 for a root that no ended run contained.
int64_t CRootFolderLoader::getLastEndedRunOf(const CBackupPath& root) const {
  auto it = m_lastEndedRunOfRoot.find(root.getPath());
  return it == m_lastEndedRunOfRoot.end() ? -1 : it->second;
}

// Adds each path once, in the order first seen, even if the run did not end; only an ended run
// updates the map as well. The time check is strict: with m_time at 10:00, a run that ended at
// exactly 10:00 does not count as ended. An invalid m_time sets no limit.
void CRootFolderLoader::addRootFolders(const basq::TArray<CBackupPath>& paths, bool ended) {
  // Ended after the time, the run was still writing as of it.
  ended = ended && (!m_time.isValid() || m_currEntry->getEndTime() < m_time);
  for (const CBackupPath& p : paths) {
    CBackupPath path = CBackupPath::fromBackupPathString(p.getPath());
    // Runs are visited in list order, so a later ended run replaces the ID that an earlier one
    // left for the same root.
    if (ended) m_lastEndedRunOfRoot[path.getPath()] = m_currEntry->getRunID();
    bool known = false;
    for (const CBackupPath& r : m_rootFolders)
      if (r.getPath() == path.getPath()) {
        known = true;
        break;
      }
    if (!known) m_rootFolders.add(path);
  }
}

}  // namespace strx
