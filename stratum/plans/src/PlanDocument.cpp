#include "strx/PlanDocument.h"

#include <wx/xml/xml.h>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/StagedFileUpdate.h"
#include "paneli/XMLLoader.h"
#include "paneli/XMLUtils.h"
#include "strx/BackupObjectsXMLSerializer.h"
#include "strx/SerializeError.h"

namespace strx {

using basq::P;
using basq::String;

namespace {
const char* const kPlanName = "backupplan";
}

String saveBackupPlanToXMLString(const IBackupPlanBase* plan) {
  wxXmlDocument doc;
  doc.SetRoot(CBackupObjectsXMLSerializer::createXMLNodeFromPlan(plan));
  std::string bytes;
  try {
    bytes = paneli::saveXMLDocumentToUTF8(doc);
  } catch (const basq::CError&) {
    throw CSerializeError(CSerializeError::storing, kPlanName);
  }
  if (static_cast<int64_t>(bytes.size()) > kMaxPlanDocumentBytes)
    throw basq::CInvalidArgError("strx::saveBackupPlanToXMLString",
                                 "The plan's document would hold " + basq::toString(int64_t(bytes.size())) +
                                     " bytes, more than the " + basq::toString(kMaxPlanDocumentBytes) +
                                     " a plan may hold.");
  return String::fromUTF8(bytes);
}

P<IBackupPlanBase> loadBackupPlanFromXMLString(const String& text, bool warn) {
  const std::string bytes = text.toUTF8();
  if (static_cast<int64_t>(bytes.size()) > kMaxPlanDocumentBytes)
    throw basq::CFileCorruptedError("The plan's document holds " + basq::toString(int64_t(bytes.size())) +
                                    " bytes, more than the " + basq::toString(kMaxPlanDocumentBytes) +
                                    " a plan may hold, so it is not read.");
  wxXmlDocument doc;
  std::string why;
  if (!paneli::loadXMLDocument(doc, bytes.data(), bytes.size(), {}, &why) || !doc.GetRoot()) {
    CSerializeError error(CSerializeError::loading, kPlanName);
    if (!why.empty()) {
      const basq::CParseError cause(String::fromUTF8(why));
      error.setCause(&cause);
    }
    throw error;
  }
  return CBackupObjectsXMLSerializer::createPlanFromXML(doc.GetRoot(), warn);
}

void saveBackupPlanToStream(basq::IOutStream& out, const IBackupPlanBase* plan) {
  const std::string bytes = saveBackupPlanToXMLString(plan).toUTF8();
  out.write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

P<IBackupPlanBase> loadBackupPlanFromStream(basq::IInStream& in, bool warn) {
  basq::TBuffer<unsigned char> bytes;
  basq::readFileIntoBuffer(&in, bytes, kMaxPlanDocumentBytes, "The plan's document");
  std::string_view text(reinterpret_cast<const char*>(bytes.getData()), bytes.getUsed());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return loadBackupPlanFromXMLString(String::fromUTF8(text), warn);
}

void saveBackupPlanToFileSystem(const String& path, const IBackupPlanBase* plan) {
  // Staged: a plan overwritten in place would be lost to a crash half way.
  basq::writeUTF8TextFile(basq::TPathImpl<basq::CWindowsPathTraits>(path), saveBackupPlanToXMLString(plan));
}

P<IBackupPlanBase> loadBackupPlanFromFileSystem(const String& path, bool warn, bool mustExist) {
  P<basq::CWindowsFileInStream> in;
  try {
    in = new basq::CWindowsFileInStream(basq::TPathImpl<basq::CWindowsPathTraits>(path));
  } catch (const basq::CError& e) {
    if (!mustExist && basq::isFileOrFolderNotFoundError(e)) return nullptr;
    throw;
  }
  return loadBackupPlanFromStream(*in, warn);
}

// Image backup folders.

void saveBackupPlanToImageBackupFolder(basq::IFileSystem* fileSystem, const basq::CURI& folder,
                                       const CImageBackupPlan* plan) {
  basq::CStagedFileUpdate update(fileSystem, folder << "__plan__", false, basq::CURI());
  saveBackupPlanToStream(*update.getOutStream(), plan);
  update.finish(true);
}

basq::P<CImageBackupPlan> loadBackupPlanFromImageBackupFolder(basq::IFileSystem* fileSystem, const basq::CURI& folder,
                                                              bool warn, bool mustExist) {
  const basq::CURI file = folder << "__plan__";
  if (!mustExist && !fileSystem->fileExists(file)) return nullptr;
  basq::P<basq::IIOStream> stream =
      fileSystem->createStream(file, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  return basq::castTo<CImageBackupPlan>(loadBackupPlanFromStream(*stream, warn));
}

}  // namespace strx
