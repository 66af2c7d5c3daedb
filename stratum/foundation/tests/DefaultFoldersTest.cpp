/*
 * Pins the file and folder names built for logs, reports and plan control, and the suffix read
 * from an executable's name.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "strx/DefaultFolders.h"

using basq::String;

namespace {

TEST(DefaultFolders, NamesOfLogsAndReports) {
  strx::FolderPath logs("C:\\Logs");
  EXPECT_EQ(strx::getBackupDaemonLogFilePath(logs, "daemon").toString(), String("C:\\Logs\\backupDaemon_daemon.xml"));
  EXPECT_EQ(strx::getBackupDaemonLogFilePath(logs, "run").toString(), String("C:\\Logs\\backupDaemon_run.xml"));
  // The match is case-sensitive: "daemon" keeps its own file, while "Daemon" ends up with the
  // control log.
  EXPECT_EQ(strx::getBackupDaemonLogFilePath(logs, "Daemon").toString(),
            String("C:\\Logs\\backupDaemon_control.xml"));
  EXPECT_EQ(strx::getPlanReportsFolder(strx::getPlanControlFolder("C:\\P")).toString(), String("C:\\P\\control\\reports"));
  EXPECT_EQ(strx::getDefaultStructuredLogPath(strx::FolderPath("C:\\C")).toString(), String("C:\\C\\structlog.txt"));
  EXPECT_EQ(strx::getDefaultReportFileName(), String("report.txt"));
  EXPECT_EQ(strx::getDefaultReportSummaryFileName(), String("summary.txt"));
}

TEST(DefaultFolders, ExecutableSuffix) {
  EXPECT_EQ(strx::getProductExeSuffix("C:\\P\\tool-x64.exe"), String("-x64"));
  EXPECT_EQ(strx::getProductExeSuffix("C:\\P\\tool.exe"), String());
  // The .exe ending is required, even when the suffix itself is present.
  EXPECT_THROW(strx::getProductExeSuffix("C:\\P\\tool-x64"), basq::CError);
  try {
    // An extra dot inside the name is refused too, although the end, "-x64.exe", is the same as in
    // the accepted case.
    strx::getProductExeSuffix("C:\\P\\to.ol-x64.exe");
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Unable to extract product exe suffix from exe name."));
  }
}

}  // namespace
