// Writing the medium: the ISO file, the USB stick and the disc, all through
// the kit's MakeWinPEMedia; diskpart partitions and formats the stick.

#include <regex>

#include "RMBFiles.h"
#include "basq/Path.h"
#include "basq/SystemPaths.h"
#include "basq/TempFile.h"
#include "basq/Thread.h"
#include "basq/Time.h"
#include "hgwy/RMBBatchRunner.h"
#include "hgwy/RMBLibraryBurner.h"
#include "hgwy/RMBLibraryCreatorThread.h"
#include "win/CodePages.h"
#include "win/SystemApi.h"

namespace RescueMediaBuilderLibrary {

namespace {

constexpr const char* kFile = "rescueMedia/src/rescueMedia/RMBLibraryCreatorThread";

basq::String api(const basq::String& path) { return basq::CWindowsPathTraits::toAPIPath(path); }

}  // namespace

bool CreatorThread::makeWinPEMedia(const basq::String& arguments, const ProgressRange& range) {
  logInfoText("Rescue creation: calling makeWinPEMedia");
  const basq::String text = translateWithGlobalService("Creating disk image");
  sendProgress(range, 0, text);
  const basq::String script = adk().getMakeWinPEMediaPath();
  basq::CTempFile output(basq::CSystemPaths::getTempFolder(), basq::String(), ".tmp");
  // Standard output to the file first, then errors after it: the retry and
  // the error texts below read the tool's errors from the file.
  const basq::String command =
      "call \"" + script + "\" " + arguments + " > \"" + api(output.getPath().toString()) + "\" 2>&1";
  logInfoText("MakeWinPEMedia command line: " + command);
  int32_t code = 0;
  basq::String out, lower;
  for (int run = 1; run <= 6; ++run) {
    code = runWithDeploymentToolsEnvironment(adk().getDandISetEnvPath(), command);
    std::string bytes;
    files::readBytes(output.getPath().toString(), bytes);
    out = basq::String::fromUTF8(bytes);
    lower = out.toLower();
    if (code == 0 || !lower.contains("diskpart errorlevel")) break;
    // 10 s before the next of at most six runs: a freshly plugged stick may still be busy.
    basq::CThread::sleep(10000);
  }
  if (code == 0) {
    logInfoText("Rescue creation: makeWinPEMedia done");
    sendProgress(range, 1, text);
    return true;
  }
  RescueBuildResult result = makeRescueBuildResultOk();
  std::smatch m;
  const std::string l = lower.toUTF8(), o = out.toUTF8();
  static const std::regex level(R"(diskpart errorlevel\s(-[0-9]+)[\.\r\n]*$)");
  static const std::regex error(R"((error:\s[\s\S]+))");
  if (std::regex_search(l, m, level)) {
    int32_t hr = static_cast<int32_t>(0x80004005u);
    try {
      hr = static_cast<int32_t>(std::stoll(m[1].str()));
    } catch (const std::exception&) {
    }
    result = makeRescueBuildResultFromHresult(hr, "MakeWinPEMedia cannot format the media", __LINE__, kFile);
  }
  if (!result.failed && std::regex_search(o, m, error))
    result = makeRescueBuildResultFromError(
        "MakeWinPEMedia failed. " + basq::String::fromUTF8(m[1].str()).trimRight(), __LINE__, kFile);
  if (result.failed)
    reportError(result, false);
  else
    reportError("Failed executing MakeWinPEMedia. " + out, false);
  return false;
}

void CreatorThread::makeUsbMedium(const UsbConfiguration& configuration, const ProgressRange& range) {
  logInfoText("Rescue creation: Begin making USB");
  const char16_t letter = basq::String::toUpper(configuration.getDriveLetter());
  const basq::String drive = basq::String(1, letter) + ":";
  const basq::String root = drive + "\\";
  // diskpart's clean wipes the whole disk that holds the volume: only a
  // removable drive named by a plain letter is taken.
  if (letter < 'A' || letter > 'Z') {
    reportError("Refusing to format the target drive '" + root + "': it is no drive letter.", false);
    return;
  }
  if (win::GetDriveTypeW(root.c_str()) != win::DRIVE_REMOVABLE) {
    reportError("Refusing to format the target drive '" + root + "': it is not a removable drive.", false);
    return;
  }
  const basq::String text = translateWithGlobalService("Partitioning target drive");
  sendProgress(range, 0, text + " " + drive);
  uint64_t total = 0;
  if (!win::GetDiskFreeSpaceExW(root.c_str(), nullptr, &total, nullptr)) {
    reportError("Failed to determine capacity of target drive '" + root + "' (error " +
                    basq::toString(static_cast<uint64_t>(win::GetLastError())) + ").",
                false);
    return;
  }
  const uint64_t mb = total / 1048576;
  logInfoText("Capacity of target volume " + drive + " is " + basq::toString(total) + " bytes (" + basq::toString(mb) +
              " MB)");
  const basq::String l(1, letter);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    int64_t cap = -1;
    // Above 26624 MB the stick gets a 24576 MB partition: Windows formats FAT32 to 32 GB at most.
    if (mb > 26624) {
      logInfoText("Target volume is bigger than 26 GB. Reducing size to 24 GB to avoid problems with FAT32.");
      cap = 24576;
    }
    const int64_t size = attempt == 1 ? cap : (cap >= 0 ? cap : static_cast<int64_t>(mb));
    basq::String script;
    if (size < 0) {
      logInfoText("Formatting target drive...");
      script = "select volume " + l + "\r\nformat FS=FAT32 LABEL=\"Rescue\" QUICK\r\nactive\r\n";
    } else {
      logInfoText("Repartitioning target drive to " + basq::toString(size) + " MB and formatting it...");
      script = "select volume " + l + "\r\nclean\r\nconvert mbr\r\ncreate partition primary SIZE=" + basq::toString(size) +
               "\r\nformat FS=FAT32 LABEL=\"Rescue\" QUICK\r\nassign LETTER=" + l + "\r\nactive\r\n";
    }
    if (runDiskpart(script)) {
      logInfoText("Successfully formatted the target volume.");
      makeWinPEMedia("/UFD /F \"" + api(workFolder()) + "\" \"" + drive + "\"", subRange(range, 0.2, 0.8));
      return;
    }
    if (size >= 0) {
      logInfoText("Giving up. We cannot format this volume.");
      reportError(makeRescueBuildResultFromError("Failed to repartition/format the target drive. Please delete all "
                                                 "partitions from the target drive before retry.",
                                                 __LINE__, kFile),
                  false);
      return;
    }
    logInfoText("Trying again, this time with repartitioning.");
  }
}

bool CreatorThread::runDiskpart(const basq::String& script) {
  logInfoText("Calling Diskpart with script:\n" + script);
  const basq::String file = makeTempFileName("rmc");
  // 28591 is the Latin-1 code page: the script is written as single-byte Latin-1, as given.
  const std::string latin1 = win::WideCharToMultiByte(28591, script.u16());
  if (file.isEmpty() || !files::writeBytes(file, latin1)) {
    logErrorText("Failed to write temporary diskpart script: " + file);
    return false;
  }
  const basq::String command = "diskpart /s \"" + file + "\"";
  logInfoText("Diskpart command line: " + command);
  basq::String output;
  if (runCommand(command, &output) == 0) {
    logInfoText("Dispart succeeded:\n" + output);
    return true;
  }
  logErrorText("Diskpart FAILED:\n" + output);
  return false;
}

void CreatorThread::burnDisc(const DiskConfiguration& configuration, const ProgressRange& range) {
  const basq::String iso = (basq::CSystemPaths::getTempFolder() << ("rmb" + basq::toString(static_cast<int64_t>(
                                                                                 basq::CTime::now().toMillis())) +
                                                                    ".iso"))
                               .toString();
  if (!makeWinPEMedia("/iso /f \"" + api(workFolder()) + "\" \"" + iso + "\"", subRange(range, 0.0, 0.5))) return;
  const basq::String text = translateWithGlobalService("Burning disc");
  sendProgress(range, 0.5, text);
  sendEvent(m_listener.get(), new StatusEvent(5));
  {
    Burner burner(m_creator, m_listener.get(), subRange(range, 0.5, 1.0));
    RescueBuildResult r = burner.initialize();
    if (r.failed) {
      reportError(r, false);
    } else if (r = burner.selectDevice(configuration.getBurnDeviceId()); r.failed) {
      reportError(r, false);
    } else if (r = burner.burn(iso); r.failed) {
      reportError(r, false);
    }
  }
  files::removeFile(iso);
  sendProgress(range, 1, text);
}

}  // namespace RescueMediaBuilderLibrary
