// What a plan controller reads back from its control folder: the last
// logged ready-check failure in the tail of the plan's log, as the next
// check finds it after a crash or on a damaged disk. The answer is a ready
// state of a failure (3 to 8) or -1 with no time.

#include <fstream>
#include <sstream>

#include "../FuzzSupport.h"
#include "basq/Path.h"
#include "strx/BackupPlanControllerBase.h"
#include "strx/BackupReportWriter.h"
#include "strx/PlanControlErrors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strxfuzz::selector(data, size);
  const std::string file = strxfuzz::writeInput("structlog.txt", data, size);
  strxfuzz::tolerate([&] {
    basq::CTime time;
    const int state =
        strx::CBackupPlanControllerBase::getLastLoggedReadyErrorStateFromLogFile(basq::fromHostPath(file), &time);
    if (state != -1 && (state < 3 || state > 8)) __builtin_trap();
    if (state == -1 && time.isValid()) __builtin_trap();
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::string file = strxfuzz::privateFolder() + "/seed-structlog.txt";
  {
    basq::P<strx::CBackupReportWriter> writer(
        new strx::CBackupReportWriter(basq::fromHostPath(file), true, false, nullptr));
    writer->logState(strx::CBackupStateLogEntry::ACTIVATING_START);
    writer->logError(strx::CStorageLostError(basq::CURI("file:///C:/storage"),
                                             strx::CStorageLostError::storageUnavailable),
                     "error");
    writer->logState(strx::CBackupStateLogEntry::ACTIVATING_START);
    writer->logError(strx::CBackupPlanBlockedError(), "error");
    writer->flush();
  }
  std::ostringstream bytes;
  bytes << std::ifstream(file, std::ios::binary).rdbuf();
  const std::string log = bytes.str();
  strxfuzz::putSeed(put, "ours-ready-errors", 0, log.data(), log.size());
  const std::string longLog = std::string(17000, 'x') + "\n" + log;
  strxfuzz::putSeed(put, "ours-ready-errors-after-16k", 0, longLog.data(), longLog.size());
}
