#pragma once
// The process-wide registry of the compressors that the data-based format
// and the envelope use, by compressor ID text. Every compressor that ever
// wrote data stays registered under its name, so stored data stays readable.

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "strx/ICompress.h"

namespace strx {

class CAppConfig;

class CCompressManager : public basq::CBase, public virtual basq::IBase {
 public:
  // Registers "zlib" (miniz at level 2 when the configuration's
  // "fastZLibEnabled" is on, else zlib at level 9; each reads the other),
  // "lzma_normal" (5), "lzma_quick" (0), "lzma_best" (9) and "null".
  CCompressManager();
  explicit CCompressManager(const CAppConfig& config);
  explicit CCompressManager(bool fastZLib);

  // The instance, made on first use.
  static const basq::P<CCompressManager>& get();

  // Replaces a compressor of the same ID.
  void addCompress(ICompress* compress);
  // Null when none is registered under the exact ID.
  basq::P<ICompress> findCompress(const basq::String& id);
  // basq::CError "Unknown compressor id '<id>'." when none is registered.
  basq::P<ICompress> getCompress(const basq::String& id);

 protected:
  // For shutdown and tests only: no lock, nothing may use the manager meanwhile.
  void dispose();
  static void disposeGlobalInstance();

 private:
  basq::CMutex m_mutex;  // guards m_compressors
  basq::TMap<basq::String, basq::P<ICompress>> m_compressors;
};

}  // namespace strx
