#include "strx/FileSystemFilterDescription.h"

#include <vector>

#include "PlanXML.h"
#include "basq/Error.h"
#include "paneli/XMLUtils.h"
#include "strx/BackupRulesXMLSerializer.h"
#include "strx/EngineErrors.h"

namespace strx {

using basq::P;
using basq::String;
using planxml::element;
using planxml::forEachElement;

namespace {
const char* const kRoot = "filesystem-filter-description";
}

CFileSystemFilterDescription::CFileSystemFilterDescription(basq::ITEnum<P<IFileSet>>* fileSets) {
  P<IFileSet> set;
  int32_t index = 0;
  while (fileSets && fileSets->next(set)) m_fileSets.set(index++, set);
}

CFileSystemFilterDescription::CFileSystemFilterDescription(basq::CDataInStream& in) {
  const uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError(u"Unsupported version of CFileSystemFilterDescription stream: " + basq::toString(version),
                             CStreamFormatError::unsupportedVersion);
  const String text = in.readString();
  try {
    wxXmlDocument doc;
    paneli::loadXMLDocumentFromString(doc, text);
    const wxXmlNode* root = doc.GetRoot();
    if (!root || !planxml::isNamed(root, kRoot))
      throw basq::CError(String(u"The document root is not '") + kRoot + u"'");
    int32_t index = 0;
    forEachElement(root, [&](wxXmlNode* child) {
      m_fileSets.set(index++, CBackupRulesXMLSerializer::createIFileSetFromXML(child));
    });
  } catch (const basq::CError& e) {
    throw CStreamFormatError(u"Invalid file system filter description: " + e.getMessage(),
                             CStreamFormatError::invalidContent, basq::CProps(), &e);
  }
}

void CFileSystemFilterDescription::store(basq::CDataOutStream& out) const {
  planxml::NodePtr root = element(kRoot);
  std::vector<P<IFileSet>> sets;
  for (const auto& [index, set] : m_fileSets) sets.push_back(set);
  basq::TEnum<P<IFileSet>> all(std::move(sets));
  CBackupRulesXMLSerializer::initXMLNodeFromIFileSetIEnum(root.get(), &all);
  wxXmlDocument doc;
  doc.SetRoot(root.release());
  out.writeUInt8(1);
  out.writeString(paneli::saveXMLDocumentToString(doc));
}

P<basq::ITEnum<CFileSystemFilterDescription::IndexedFileSet>> CFileSystemFilterDescription::getIndexedIEnum(
    int32_t firstIndex) const {
  std::vector<IndexedFileSet> out;
  for (auto it = m_fileSets.lowerBound(firstIndex); it != m_fileSets.end(); ++it) out.push_back({it->first, it->second});
  return P<basq::ITEnum<IndexedFileSet>>(new basq::TEnum<IndexedFileSet>(std::move(out)));
}

bool CFileSystemFilterDescription::isOriginallyIncludingBaseFolder(const CBackupPath& path) const {
  for (const auto& [index, set] : m_fileSets)
    if (set && set->isOriginallyIncludingBaseFolder(path)) return true;
  return false;
}

}  // namespace strx
