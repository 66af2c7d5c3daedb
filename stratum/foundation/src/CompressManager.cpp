#include "strx/CompressManager.h"

#include "basq/Error.h"
#include "basq/SafeGlobalSlot.h"
#include "strx/AppConfig.h"
#include "strx/BackupParams.h"
#include "strx/Compressors.h"
#include "strx/EngineEnums.h"

namespace strx {

namespace {

basq::CSafeGlobalSlot g_instanceSlot;

basq::P<CCompressManager>& instance() {
  return *g_instanceSlot.use<basq::P<CCompressManager>>(
      []() -> void* { return new basq::P<CCompressManager>(new CCompressManager()); },
      [](void* p) {
        auto* holder = static_cast<basq::P<CCompressManager>*>(p);
        *holder = nullptr;
        delete holder;
      });
}

}  // namespace

CCompressManager::CCompressManager() : CCompressManager(*CAppConfig::get()) {}

CCompressManager::CCompressManager(const CAppConfig& config) : CCompressManager(config.getFastZLibEnabled()) {}

CCompressManager::CCompressManager(bool fastZLib) {
  const basq::String zlib = compressIDToString(compressZLib);
  if (fastZLib)
    addCompress(basq::P<ICompress>(new CMiniZCompress(zlib, 2)).get());
  else
    addCompress(basq::P<ICompress>(new CZLibCompress()).get());
  addCompress(basq::P<ICompress>(new CLZMACompress(compressIDToString(compressLZMANormal), 5)).get());
  addCompress(basq::P<ICompress>(new CLZMACompress(compressIDToString(compressLZMAQuick), 0)).get());
  addCompress(basq::P<ICompress>(new CLZMACompress(compressIDToString(compressLZMABest), 9)).get());
  addCompress(basq::P<ICompress>(new CNullCompress()).get());
}

const basq::P<CCompressManager>& CCompressManager::get() { return instance(); }

void CCompressManager::addCompress(ICompress* compress) {
  basq::CMutexLock lock(m_mutex);
  m_compressors.set(compress->getID(), basq::P<ICompress>(compress));
}

basq::P<ICompress> CCompressManager::findCompress(const basq::String& id) {
  basq::CMutexLock lock(m_mutex);
  const basq::P<ICompress>* found = m_compressors.find(id);
  return found ? *found : basq::P<ICompress>();
}

basq::P<ICompress> CCompressManager::getCompress(const basq::String& id) {
  basq::CMutexLock lock(m_mutex);
  basq::P<ICompress> compress = findCompress(id);
  if (!compress) throw basq::CError("Unknown compressor id '" + id + "'.", basq::String(), -1, basq::CProps());
  return compress;
}

void CCompressManager::dispose() { m_compressors.clear(); }

void CCompressManager::disposeGlobalInstance() { instance()->dispose(); }

}  // namespace strx
