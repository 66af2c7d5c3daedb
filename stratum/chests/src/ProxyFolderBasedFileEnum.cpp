/*
 * Walks the listing of a remote folder that arrives in pages over a channel. next() steps through
 * the page it holds and calls fetchPage() when that page is used up; the resume data of one answer
 * goes into the next request, which joins the pages without the caller noticing. storeState() and
 * loadState() carry the whole position, held page included, so a listing can go on in another
 * object; the two must agree field by field.
 */
#include "strx/BackupStorageProxyClient.h"
#include "strx/EngineErrors.h"
#include "strx/StorageMessages.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::P;
using basq::String;

CBackupStorageProxyClient::CFolderBasedFileEnum::CFolderBasedFileEnum(IBackupStorageProxyClientChannel* channel,
                                                                      const basq::CURI& storageURI,
                                                                      const String& encryptedFolderPath)
    : m_channel(channel), m_encryptedFolderPath(encryptedFolderPath), m_storageURI(storageURI) {}

// The folder path is no parameter here because loadState() takes it from the stream. A null state
// leaves the path and the position at their defaults.
CBackupStorageProxyClient::CFolderBasedFileEnum::CFolderBasedFileEnum(IBackupStorageProxyClientChannel* channel,
                                                                      const basq::CURI& storageURI,
                                                                      basq::CDataInStream* state)
    : m_channel(channel), m_storageURI(storageURI) {
  if (state) loadState(*state);
}

bool CBackupStorageProxyClient::CFolderBasedFileEnum::next() {
  if (m_finished) return false;
  // The index moves first and is tested afterwards: in a page of 3 entries the step from index 2
  // gives 3, which is past the end, and fetchPage() then sets it to 0.
  ++m_indexInPage;
  const bool inPage = m_page && m_indexInPage < static_cast<int32_t>(m_page->size());
  if (!inPage) {
    if (m_moreData) fetchPage();
    // Tested a second time because there may have been nothing left to fetch, or the fetched page
    // may hold no entries. Both end the listing, and m_finished keeps later calls from asking
    // again.
    if (!m_page || m_indexInPage >= static_cast<int32_t>(m_page->size())) {
      m_finished = true;
      return false;
    }
  }
  const CFolderBasedFileDesc& desc = *(*m_page)[static_cast<size_t>(m_indexInPage)];
  m_currFileID = desc.getID();
  m_currStoreTime = desc.getStoreTime();
  return true;
}

void CBackupStorageProxyClient::CFolderBasedFileEnum::fetchPage() {
  P<const CBackupMessage> request(new CBackupMessage_ListFolderBasedFiles(m_encryptedFolderPath, &m_resumeData));
  P<basq::IBase> result;
  try {
    P<IOperation> op = m_channel->send(request);
    op->waitFinished(-1);
    result = op->getResult();
  } catch (const CNetworkOrServiceDownError&) {
    throw CStorageLostError(m_storageURI, CStorageLostError::storageUnavailable);
  }
  if (!result) throw basq::CError("Internal error: the storage channel finished a listing without an answer.");
  P<CBackupMessage_ListFolderBasedFilesResponse> answer = basq::castTo<CBackupMessage_ListFolderBasedFilesResponse>(result);
  // The members change only once an answer is there. After an error the old page, resume data and
  // flag still stand, so another next() asks for the same page again.
  m_page = answer->getDescs();
  m_resumeData = answer->getResumeData();
  m_moreData = answer->getHasMoreData();
  m_indexInPage = 0;
}

void CBackupStorageProxyClient::CFolderBasedFileEnum::storeState(basq::CDataOutStream& out) const {
  // This byte covers the whole state; each descriptor below has a version byte of its own, which
  // loadState() checks separately.
  out.writeUInt8(2);
  out.writeString(m_currFileID.toString());
  out.writeInt64(m_currStoreTime.toMicros());
  out.writeBool(m_page != nullptr);
  if (m_page) {
    out.writeInt32(static_cast<int32_t>(m_page->size()));
    for (const auto& desc : *m_page) {
      out.writeUInt8(1);
      out.writeString(desc->getID().toString());
      out.writeInt64(desc->getStoreTime().toMicros());
    }
  }
  out.writeInt32(m_indexInPage);
  out.writeBool(m_finished);
  out.writeBool(m_moreData);
  out.writeInt32(static_cast<int32_t>(m_resumeData.getUsed()));
  out.write(m_resumeData.getData(), static_cast<int64_t>(m_resumeData.getUsed()));
  out.writeString(m_encryptedFolderPath);
}

void CBackupStorageProxyClient::CFolderBasedFileEnum::loadState(basq::CDataInStream& in) {
  const int version = in.readUInt8();
  if (version != 1 && version != 2)
    throw CStreamFormatError("Unknown version for folder based enum state data.", CStreamFormatError::unsupportedVersion);
  const String currID = in.readString();
  const basq::CTime currTime = basq::CTime::fromMicros(in.readInt64());
  P<basq::TArray<P<CFolderBasedFileDesc>>> page;
  if (in.readBool()) {
    // A stored descriptor takes at least a version, a string count and a time.
    const int32_t count = readCheckedCount(in, 1 + 4 + 8, "folder based enum page");
    page = new basq::TArray<P<CFolderBasedFileDesc>>();
    for (int32_t i = 0; i < count; ++i) {
      if (in.readUInt8() != 1)
        throw CStreamFormatError("Invalid version number for CFolderBasedFileDesc data.",
                                 CStreamFormatError::unsupportedVersion);
      const CFolderBasedFileID id(in.readString());
      page->add(new CFolderBasedFileDesc(id, basq::CTime::fromMicros(in.readInt64())));
    }
  }
  const int32_t index = in.readInt32();
  const bool finished = in.readBool();
  const bool moreData = in.readBool();
  const int32_t resumeLength = readCheckedCount(in, 1, "folder based enum resume data");
  basq::TBuffer<unsigned char> resume(static_cast<size_t>(resumeLength));
  in.read(resume.getData(), resumeLength);
  // A version 1 state ends with the resume data, so reading on would run past it; the path stays
  // empty then.
  const String path = version >= 2 ? in.readString() : String();

  // Everything was read into locals first, so an error thrown while reading leaves the object as
  // it was. An empty ID text gives the default ID and is not parsed.
  m_currFileID = currID.isEmpty() ? CFolderBasedFileID() : CFolderBasedFileID(currID);
  m_currStoreTime = currTime;
  m_page = page;
  m_indexInPage = index;
  m_finished = finished;
  m_moreData = moreData;
  m_resumeData = std::move(resume);
  m_encryptedFolderPath = path;
}

}  // namespace strx
