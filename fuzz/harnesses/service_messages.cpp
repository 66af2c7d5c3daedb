// What the service reads from its clients and what they read from it: the
// first byte picks the reader. 0: framed messages one after another as a
// control connection reads them (types no class knows read past); 1: bare
// service status records as the status client reads them.

#include "../FuzzSupport.h"
#include "strx/BackupDaemonStatus.h"
#include "strx/ServiceMessages.h"

namespace {

// The seeds are made with this, and the target calls it on each message it has read, dropping the
// result, so that reading is followed by writing.
std::string framed(const strx::CBackupMessage& m) {
  basq::P<basq::TBuffer<unsigned char>> bytes(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(bytes);
  basq::CDataOutStream out(stream);
  strx::CBackupMessage::writeMessage(out, m);
  return std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getUsed());
}

// Like framed, but the status stores itself straight into the stream, with no writeMessage around
// it. That is the form loadIfAnyDataAvailable is given in the target.
std::string record(const strx::CBackupDaemonStatus& s) {
  basq::P<basq::TBuffer<unsigned char>> bytes(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(bytes);
  basq::CDataOutStream out(stream);
  s.store(out);
  return std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getUsed());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // One stream serves all rounds, so each read starts where the one before stopped.
  basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data + 1, size - 1);
  strxfuzz::tolerate([&] {
    for (int i = 0; i < 16; ++i) {
      // Any first byte other than 0 picks the status records, not just 1.
      if (data[0] == 0) {
        int unknownType = -1;
        basq::P<strx::CBackupMessage> m = strx::CBackupMessage::readAvailableMessage(*stream, &unknownType);
        // Null alone does not end the loop: a message of an unknown type also gives null, but with
        // unknownType set, and the next one is tried.
        if (!m && unknownType < 0) break;
        if (m) framed(*m);
      } else {
        // A new object in each round, so no field of one record carries over into the next.
        strx::CBackupDaemonStatus s;
        if (!s.loadIfAnyDataAvailable(*stream)) break;
        record(s);
      }
    }
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  using namespace strx;
  basq::TArray<basq::String> ids;
  ids.add(u"plan-a");
  ids.add(u"plan-b");
  CBackupMessage_Restore restore;
  restore.setLocationXML(u"<location type=\"filesystem\"/>");
  restore.setControlFolder(u"C:\\control");
  restore.setDestinationFolderURI(basq::CURI(u"file:///C:/dest"));
  restore.setIgnoreStartTime(basq::CTime::fromMicros(1700000000000000));
  // Held here until the function ends, so the raw pointer given to restore stays good while the
  // message is framed.
  basq::P<CBackupItem> item(new CBackupItem());
  restore.setSelectionBaseItem(item.get());
  // cause and error are declared ahead of the table because their addresses are passed on; both
  // must live until the rows are framed.
  basq::CError cause("disk gone", u"sys", 5);
  basq::CError error("storage unavailable", u"STORLOST", 1, basq::CProps{{u"uri", u"file:///C:/st"}}, &cause);
  const std::pair<const char*, std::string> messages[] = {
      {"reload", framed(CReloadPlansMessage(u"plan-a", true, true))},
      {"restore", framed(restore)},
      {"abort", framed(CAbortMessage())},
      {"start", framed(CStartBackupMessage(u"plan-a"))},
      {"start-response", framed(CStartBackupResponse(5, &error))},
      {"stop-if-necessary", framed(CBackupMessage_StopBackupIfNecessary())},
      {"storage-info", framed(CBackupMessage_QueryStorageSystemInfo())},
      {"storage-info-response", framed(CBackupMessage_QueryStorageSystemInfoResponse(nullptr))},
      {"plan-status", framed(CBackupMessage_GetBackupPlanStatus(u"plan-a"))},
      {"plan-status-response", framed(CBackupMessage_GetBackupPlanStatusResponse(true))},
      {"abort-backup", framed(CBackupMessage_AbortBackup(u"plan-a"))},
      {"restore-response", framed(CBackupMessage_RestoreResponse(basq::CIPCAddress(u"app", u"restore_1", true)))},
      {"should-start", framed(CBackupMessage_ShouldStartBackup(u"plan-a", basq::CTime::fromMicros(1)))},
      {"batch", framed(CBackupMessage_StartBatchModeBackups(ids, true))},
      {"batch-status", framed(CBackupMessage_GetBatchModeStatus())},
      {"challenge", framed(CBackupMessage_AuthorizationChallenge(basq::CURI(u"file:///C:/dest/.x")))},
      {"challenge-response", framed(CBackupMessage_AuthorizationChallengeResponse())},
      {"authorization-result", framed(CBackupMessage_AuthorizationResult(true))},
      {"error", framed(CBackupMessage_CompleteErrorResponse(error))},
  };
  // A storage layout answer nested as deep as overflowed the stack of wx's
  // nodes freeing their children, and one of many volumes.
  {
    // 200000 elements, each inside the one before: 16 + 1200000 + 1400000 + 17 = 2600033 bytes of
    // XML.
    std::string xml = "<storage-system>";
    for (int i = 0; i < 200000; ++i) xml += "<disk>";
    for (int i = 0; i < 200000; ++i) xml += "</disk>";
    xml += "</storage-system>";
    // The body is put together by hand: a byte 1, the XML's length in four bytes, lowest first,
    // then the XML. 2600033 is 0x27AC61, so the length goes out as 61 AC 27 00.
    std::string body(1, '\x01');
    for (int i = 0; i < 4; ++i) body += static_cast<char>(uint32_t(xml.size()) >> (8 * i));
    body += xml;
    // Selector, type byte, then the body's length in the same byte order. The body is 5 bytes
    // longer than the XML, 2600038, which gives 66 AC 27 00. Both lengths are computed, so the
    // depth can be changed without touching them.
    std::string seed(1, '\0');
    seed += static_cast<char>(msgQueryStorageSystemInfoResponse);
    for (int i = 0; i < 4; ++i) seed += static_cast<char>(uint32_t(body.size()) >> (8 * i));
    seed += body;
    put("ours-storage-info-response-nested-200000", seed.data(), seed.size());
    basq::P<CStorageSystemInfo> many(new CStorageSystemInfo());
    // The index goes into both the volume name and the mount point, so no two of the 2000 volumes
    // are alike.
    for (int i = 0; i < 2000; ++i) {
      basq::P<CVolumeInfo> v = new CVolumeInfo("\\\\?\\Volume{" + basq::toString(i) + "}\\", 1 << 30, "NTFS", u"label",
                                               4096, -1, -1, 1, 1, 0, -1, 1, 0, 0);
      v->getMountPoints().add("C:\\mnt\\" + basq::toString(i) + "\\");
      many->getVolumes().add(v);
    }
    const std::string large = std::string(1, '\0') + framed(CBackupMessage_QueryStorageSystemInfoResponse(many));
    put("ours-storage-info-response-large", large.data(), large.size());
  }
  // The selector is read once per input, so the session has a single one in front and takes each
  // message without the one its own seed gets.
  std::string session(1, '\0');
  for (const auto& [name, bytes] : messages) {
    const std::string seed = std::string(1, '\0') + bytes;
    put((std::string("ours-") + name).c_str(), seed.data(), seed.size());
    session += bytes;
  }
  put("ours-session", session.data(), session.size());
  CBackupDaemonStatus plain;
  plain.setActivePlanID(u"plan-a");
  plain.setState(1);
  plain.setPauseReasons(2);
  // Copied before the shutdown info is set, so the two records differ in that part only.
  CBackupDaemonStatus withShutdown = plain;
  CAutoShutDownInfo info(basq::CTime::fromMicros(1700000000000000), basq::CIPCAddress(u"app", u"abortAutoShutDown", true));
  withShutdown.setAutoShutDownInfo(&info);
  // Two records back to back behind one selector: the loop has to find the second exactly where
  // the first ends.
  const std::string records = std::string(1, '\1') + record(plain) + record(withShutdown);
  put("ours-status-records", records.data(), records.size());
}
