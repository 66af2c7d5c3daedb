#pragma once
// What the two live storage-protocol harnesses share: the storage calls a
// storage proxy client makes, by number, a scripted session of them, a
// local storage in a fresh folder, and a channel that carries a session to
// a proxy server over that storage and records both directions (the seeds).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/SimpleType.h"
#include "basq/URI.h"
#include "reliq/Digests.h"
#include "strx/BackupStorageProxyClient.h"
#include "strx/BackupStorageProxyServer.h"
#include "strx/DataItemID.h"
#include "strx/FolderIndexFileID.h"
#include "strx/LocalStorage.h"
#include "strx/RunList.h"
#include "strx/StorageMessages.h"

namespace strxfuzz {

inline std::string framedMessage(const strx::CBackupMessage& m) {
  basq::P<basq::TBuffer<unsigned char>> bytes(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(bytes);
  basq::CDataOutStream out(stream);
  strx::CBackupMessage::writeMessage(out, m);
  return std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getUsed());
}

// A local storage in a folder of its own, emptied first; the folder goes
// with the object.
class CFreshLocalStorage {
 public:
  explicit CFreshLocalStorage(const std::string& name) : m_folder(privateFolder() + "/" + name) {
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
    std::filesystem::create_directories(m_folder + "/storage");
    basq::P<basq::IFileSystem> fs(new basq::CFileSystem());
    m_storage = new strx::CLocalStorage(fs, basq::CURI(basq::fromHostPath(m_folder + "/storage"), false),
                                        basq::CURI(basq::fromHostPath(m_folder), false), false, {}, nullptr);
    // As behind the channel of a real one.
    m_storage->setAlwaysLetInterruptingErrorsThrough(true);
  }
  ~CFreshLocalStorage() {
    m_storage = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
  strx::CLocalStorage* get() const { return m_storage; }

 private:
  std::string m_folder;
  basq::P<strx::CLocalStorage> m_storage;
};

// The names a session uses; the run and the upload slot come from answers.
struct CSessionNames {
  basq::String item = validItemID();
  basq::String folder = u"QUJD";
  int64_t runID = 1;
  int64_t slot = 1;

  basq::String revision() const { return folder + "-" + basq::toHexString(runID); }
  basq::String batch() const { return revision() + "-B-0"; }
  strx::CFolderIndexFileID part() const {
    return strx::CFolderIndexFileID(folder, runID, 0, strx::folderIndexFileTypeFull, true, 4);
  }

  static basq::String validItemID() {
    reliq::CDigestType_MD4_SHA1 block;
    reliq::CDigestType_MD4_SHA1_Adler32 full;
    reliq::CDigestType_MD4 name;
    basq::TBuffer<unsigned char> fullDigest(static_cast<size_t>(full.getDigestLength()));
    basq::TBuffer<unsigned char> nameHash(static_cast<size_t>(name.getDigestLength()));
    for (size_t i = 0; i < fullDigest.getUsed(); ++i) fullDigest[i] = static_cast<unsigned char>(i * 7);
    return strx::CDataItemID(4, 0x10000, &block, &full, fullDigest, &name, nameHash).toString();
  }
};

// The storage calls of a proxy client, by number: those that wait for an
// answer first, then the decoupled uploads.
enum ClientOp : unsigned {
  opFreeSpace,
  opLatestRunID,
  opBeginRun,
  opBeginDataItemUpload,
  opFlush,
  opListFolder,
  opDownloadFolderIndexPart,
  opDownloadDataBatch,
  opDownloadHead,
  opDownloadPart,
  opListRuns,
  opListLastRuns,
  opDownloadBeginRunFile,
  opEndRun,
  opDownloadEndRunFile,
  opDownloadPlanFile,
  opDownloadLegacyRunFile,
  opMakeCrashSafe,
  // decoupled
  opUploadPart,
  opUploadHead,
  opUploadBatch,
  opUploadFolderIndexPart,
  opUploadLinks,
  opUploadPlanFile,
  opPostFolderRevisionMaintenance,
  kClientOps
};

// A run as a backup makes it: the order of the recorded session.
constexpr ClientOp kSession[] = {
    opLatestRunID, opFreeSpace,       opBeginRun,   opBeginDataItemUpload, opUploadPart,
    opUploadHead,  opUploadBatch,     opUploadFolderIndexPart, opUploadLinks, opUploadPlanFile,
    opFlush,       opListFolder,      opDownloadFolderIndexPart, opDownloadDataBatch, opDownloadHead,
    opDownloadPart, opListRuns,       opListLastRuns, opDownloadBeginRunFile, opPostFolderRevisionMaintenance,
    opEndRun,      opDownloadEndRunFile, opDownloadPlanFile, opDownloadLegacyRunFile, opMakeCrashSafe};

inline basq::P<basq::IBase> finished(const basq::P<strx::IOperation>& op) {
  op->waitFinished(-1);
  return op->getResult();
}

// One call, waited for, its result looked at as a caller would.
inline void runClientOp(strx::IBackupStorage& client, unsigned op, CSessionNames& names) {
  static const char kPayload[] = "payload bytes";
  const int payloadSize = int(sizeof kPayload - 1);
  switch (op % kClientOps) {
    case opFreeSpace: finished(client.checkReasonableFreeSpace()); break;
    case opLatestRunID: finished(client.loadLatestRunID()); break;
    case opBeginRun: {
      basq::P<basq::IBase> r = finished(client.beginRun(strx::runTypeFull, kPayload, payloadSize, nullptr, 0));
      names.runID = basq::castTo<basq::TSimpleType<int64_t>>(r)->get();
      break;
    }
    case opBeginDataItemUpload: {
      basq::P<basq::IBase> r = finished(client.beginDataItemUpload(names.item, basq::String(), names.revision()));
      names.slot = basq::castTo<basq::TSimpleType<int64_t>>(r)->get();
      break;
    }
    case opFlush: finished(client.flushStagingCaches()); break;
    case opListFolder: {
      basq::P<strx::IFolderBasedFileEnum> e = client.createFolderBasedFileEnum(names.folder);
      for (int i = 0; i < 64 && e->next(); ++i) {
        e->getCurrFileID().toString();
        e->getCurrFileStoreTime();
      }
      // A listing stored and resumed goes on from where it was.
      basq::CBufferStream state;
      basq::CDataOutStream out(state);
      e->storeState(out);
      basq::CBufferStream in(&state.getBuffer());
      basq::CDataInStream data(in);
      basq::P<strx::IFolderBasedFileEnum> resumed = client.createFolderBasedFileEnum(data);
      for (int i = 0; i < 4 && resumed->next(); ++i) resumed->getCurrFileID().toString();
      break;
    }
    case opDownloadFolderIndexPart: finished(client.downloadFolderIndexPart(names.part())); break;
    case opDownloadDataBatch: finished(client.downloadDataBatch(names.batch())); break;
    case opDownloadHead: finished(client.downloadDataItemHead(names.item, 0, -1)); break;
    case opDownloadPart: finished(client.downloadDataItemPart(names.item, names.slot, 1, 0, -1)); break;
    case opListRuns:
    case opListLastRuns: {
      basq::P<basq::IBase> r =
          op % kClientOps == opListRuns
              ? finished(client.listRuns(1, names.runID == INT64_MAX ? names.runID : names.runID + 1))
              : finished(client.listLastRuns(10, true, basq::CTime()));
      basq::P<strx::CRunList> list = basq::castTo<strx::CRunList>(r);
      for (const auto& entry : list->getEntries()) entry->getRunID();
      break;
    }
    case opDownloadBeginRunFile: finished(client.downloadBeginRunFile(names.runID, strx::runTypeFull)); break;
    case opEndRun: finished(client.endRun(names.runID, kPayload, payloadSize, nullptr, 0)); break;
    case opDownloadEndRunFile: finished(client.downloadEndRunFile(names.runID)); break;
    case opDownloadPlanFile: finished(client.downloadBackupPlanFile()); break;
    case opDownloadLegacyRunFile: finished(client.downloadLegacyRunFile(names.runID)); break;
    case opMakeCrashSafe: finished(client.makeChangesCrashSafe()); break;
    case opUploadPart: client.uploadDataItemPart(names.slot, names.item, 1, 0, kPayload, payloadSize); break;
    case opUploadHead:
      client.uploadDataItemHead(names.slot, names.item, names.item, names.revision(), basq::String(), kPayload,
                                payloadSize);
      break;
    case opUploadBatch: client.uploadDataBatch(names.revision(), 0, kPayload, payloadSize); break;
    case opUploadFolderIndexPart:
      client.uploadFolderIndexPart(names.revision(), 0, kPayload, 4, true, 4, strx::folderIndexFileTypeFull);
      break;
    case opUploadLinks:
      client.uploadFolderRevisionToDataItemLink(names.revision(), names.item);
      client.uploadFolderRevisionToDataBatchLink(names.revision(), names.batch());
      client.uploadDataItemToDataItemLink(names.item, names.item);
      break;
    case opUploadPlanFile: client.uploadBackupPlanFile(kPayload, payloadSize); break;
    case opPostFolderRevisionMaintenance:
      client.schedulePostFolderRevisionMaintenance(basq::CTime::now(), names.revision(),
                                                   strx::folderIndexFileTypeFull, nullptr);
      break;
    default: break;
  }
}

// Carries each request to a proxy server at once, in the caller's thread,
// and records the requests (framed, in order) and the answers the client
// waited for, each after the number of the call that asked for it.
class CRecordingChannel : public basq::CBase, public virtual strx::IBackupStorageProxyClientChannel {
 public:
  explicit CRecordingChannel(strx::CBackupStorageProxyServer* server) : m_server(server) {}

  std::vector<std::string> requests;
  // Of those, the decoupled ones (what a direct channel queues and stores).
  std::vector<std::string> decoupled;
  std::string callsAndAnswers;

  bool needsToWork() override { return false; }
  void work() override {}
  int64_t sendDecoupled(const strx::CBackupMessage* message) override {
    requests.push_back(framedMessage(*message));
    decoupled.push_back(requests.back());
    m_server->handleMessage(*message);
    return -1;
  }
  bool waitDecoupledDone(int) override { return true; }
  void setDecoupledSyncPoint(const basq::String&) override {}
  bool isDecoupledSyncPointScheduled(const basq::String&) override { return false; }
  basq::P<strx::IOperation> send(const strx::CBackupMessage* message) override {
    requests.push_back(framedMessage(*message));
    basq::P<strx::CBackupMessage> answer = m_server->handleMessage(*message);
    callsAndAnswers += framedMessage(*answer);
    return new CAnswered(answer);
  }

  // An answer at hand; an error answer is thrown, as channels do.
  class CAnswered : public basq::CBase, public virtual strx::IOperation {
   public:
    explicit CAnswered(strx::CBackupMessage* answer) : m_answer(answer) {}
    bool waitFinished(int) override {
      if (auto* error = dynamic_cast<strx::CBackupMessage_ErrorResponse*>(m_answer.get())) error->throwError();
      return true;
    }
    basq::P<basq::IBase> getResult() override { return m_answer; }

   private:
    basq::P<strx::CBackupMessage> m_answer;
  };

 private:
  basq::P<strx::CBackupStorageProxyServer> m_server;
};

// The recorded session: a proxy client over a fresh local storage runs
// kSession; fn gets the channel with both directions recorded.
inline void recordSession(const std::function<void(const CRecordingChannel&)>& fn) {
  CFreshLocalStorage storage("recorded-session");
  basq::P<strx::CBackupStorageProxyServer> server(new strx::CBackupStorageProxyServer(storage.get(), 3));
  basq::P<CRecordingChannel> channel(new CRecordingChannel(server));
  basq::P<strx::CBackupStorageProxyClient> client(new strx::CBackupStorageProxyClient(
      channel, basq::CURI(basq::fromHostPath(privateFolder() + "/recorded-session/storage"), false),
      basq::CTimeSpan::fromSeconds(5), false));
  CSessionNames names;
  for (ClientOp op : kSession) {
    channel->callsAndAnswers += static_cast<char>(op);
    try {
      runClientOp(*client, op, names);
    } catch (const std::exception&) {
      // Refusals are traffic too.
    }
  }
  fn(*channel);
}

}  // namespace strxfuzz
