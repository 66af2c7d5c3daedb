/*
 * Tells by name hash whether a data item may have been stored for an entry, and answers true
 * whenever the hash can't decide it.
 */
#include "strx/FolderIndexEntryData.h"

#include <algorithm>

#include "basq/Buffer.h"

namespace strx {

// An empty result means the names can't settle the question, and dataItemStoredForOneOf() then
// returns true. A plain entry yields its name if it is changed or has node ID -1.
std::vector<basq::String> namesThatMayOwnEntryData(const CFolderIndexReader& entry) {
  if (entry.getCurrType() != folderIndexEntry) return {};
  if (!entry.getCurrChanged() && entry.getCurrNodeID() != -1) return {};
  return {entry.getCurrName()};
}

bool isOneOf(const basq::String& name, const std::vector<basq::String>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool dataItemStoredForOneOf(const CDataItemID& id, const basq::String& streamID,
                            const std::vector<basq::String>& names) {
  if (names.empty()) return true;
  int64_t size = 0;
  int32_t blockSize = 0;
  basq::P<reliq::IDigestType> blockType, fullType, nameType;
  basq::TBuffer<unsigned char> fullDigest, nameHash;
  try {
    id.extractFields(size, blockSize, blockType, fullType, fullDigest, nameType, nameHash);
  } catch (const basq::CError&) {
    // Its reading names what is wrong with it.
    return true;
  }
  if (!nameType) return true;
  for (const basq::String& name : names) {
    basq::TBuffer<unsigned char> hash;
    CDataItemID::calcNameHash(hash, name, streamID, nameType.get());
    // The lengths are compared first, because std::equal reads as many bytes from nameHash as hash
    // holds.
    if (hash.getUsed() == nameHash.getUsed() &&
        std::equal(hash.getData(), hash.getData() + hash.getUsed(), nameHash.getData()))
      return true;
  }
  return false;
}

}  // namespace strx
