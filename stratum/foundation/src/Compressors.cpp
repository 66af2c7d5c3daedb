#include "strx/Compressors.h"

#include "basq/Error.h"
#include "strx/BackupParams.h"
#include "strx/EngineEnums.h"

namespace strx {

namespace {

int lzmaPreset(const basq::String& id) {
  switch (compressIDToInt(id)) {
    case compressLZMAQuick: return 0;
    case compressLZMANormal: return 6;
    case compressLZMABest: return 9;
    default: throw basq::CInvalidArgError("CLZMACompress::CLZMACompress", "Not an LZMA compressor ID: " + id);
  }
}

}  // namespace

CLZMACompress::CLZMACompress(const basq::String& id) : densify::CLZMACompressor(lzmaPreset(id)), m_id(id) {}

basq::P<ICompress> createCompressByID(const basq::String& id) {
  switch (compressIDToInt(id)) {
    case compressZLib: return basq::P<ICompress>(new CZLibCompress());
    case compressNull: return basq::P<ICompress>(new CNullCompress());
    default: return basq::P<ICompress>(new CLZMACompress(id));
  }
}

}  // namespace strx
