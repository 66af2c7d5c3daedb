#include "strx/OutlookFileSystemFactory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <wx/xml/xml.h>

#include <string>

#include "basq/DynamicLibrary.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/SystemPaths.h"
#include "paneli/XMLLoader.h"
#include "strx/BackupObjectsXMLSerializer.h"
#include "strx/SerializeError.h"
#include "strx/VirtualFileObjectFactories.h"
#include "strx/WinMAPI.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// A program the engine runs with its own rights must not be replaceable by
// another user: it and its folder belong to root and no one else may write.
void requireTrustedProgram(const CWindowsPath& program) {
  for (const CWindowsPath& p : {program, program.getParent()}) {
    struct stat st {};
    std::string host;
    try {
      host = basq::toHostPath(p);
    } catch (const basq::CError&) {
    }
    if (host.empty() || ::stat(host.c_str(), &st) != 0)
      throw basq::CError(u"The helper program is missing: " + p.toString(), String(), -1,
                         basq::CProps{{u"path", p.toString()}});
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
      throw basq::CError(u"The helper program or its folder may be changed by others than root: " + p.toString(),
                         String(), -1, basq::CProps{{u"path", p.toString()}});
  }
}

void copyLog(const CWindowsPath& logFile, basq::LogLevel level, const String& message) {
  String text;
  try {
    text = basq::readUTF8TextFile(logFile);
  } catch (const basq::CError&) {
  }
  basq::log(level, message + u"\n" + text);
}

}  // namespace

P<COutlookFileSystem> createOutlookFileSystem64BitSafe(IBackupFileSystem* realFileSystem, bool ntService) {
  P<CWinMAPI::CBootStrapper> bootStrapper(new CWinMAPI::CBootStrapper());
  const String dll = bootStrapper->tryGetMAPIDLLPath(u"Microsoft Outlook");
  if (!dll.isEmpty()) {
    try {
      P<basq::CDynamicLibrary> library(new basq::CDynamicLibrary(CWindowsPath(dll).toAbsolute()));
      library = nullptr;
      return P<COutlookFileSystem>(new COutlookFileSystem(realFileSystem, ntService));
    } catch (const basq::CError& e) {
      basq::logWarning(e, u"MAPI DLL could not be loaded directly. Assuming that this is because the DLL is 32 bit "
                          u"and we are 64 bit. Trying with 32 bit helper.");
    }
  }
  const String exe = basq::CProcess::getOwnExecutablePath();
  CWindowsPath exeFolder =
      (exe.startsWith(u"/") ? basq::fromHostPath(exe.toUTF8()) : CWindowsPath(exe)).getParent();
  basq::logInfo(u"createOutlookFileSystem64BitSafe: using stratumHelper32");
  basq::logInfo(u"createOutlookFileSystem64BitSafe: default exeFolder:" + exeFolder.toString());
  if (exeFolder.getParent().getName() == u"bin_x64") {
    exeFolder = exeFolder.getParent().getParent() << String(u"bin") << exeFolder.getName();
    basq::logInfo(u"createOutlookFileSystem64BitSafe: changing exeFolder to:" + exeFolder.toString());
  }
  const CWindowsPath candidate = exeFolder.getParent() << String(u"bin32");
  basq::logInfo(u"createOutlookFileSystem64BitSafe: checking if bin32 folder exists:" + candidate.toString());
  if (basq::folderExists(candidate)) {
    exeFolder = candidate;
    basq::logInfo(u"createOutlookFileSystem64BitSafe: changing exeFolder to bin32.");
  } else {
    basq::logInfo(u"createOutlookFileSystem64BitSafe: bin32 folder does not exist.");
  }
  const CWindowsPath helper = exeFolder << String(u"stratumHelper32.exe");
  P<IVirtualFolder> root;
  CWindowsPath logFile, resultFile;
  try {
    logFile = basq::createTempFile(String(), u".tmp");
    resultFile = basq::createTempFile(String(), u".tmp");
    requireTrustedProgram(helper);
    basq::execSync(basq::CExecCommand(helper.toString(), {u"getOutlookSmartInfos", resultFile.toString(),
                                                          logFile.toString()}));
    wxXmlDocument document;
    const std::string result = basq::readUTF8TextFile(resultFile).toUTF8();
    if (!paneli::loadXMLDocument(document, result.data(), result.size()) || !document.GetRoot())
      throw CSerializeError(0, u"outlook-root-folder");
    P<CVirtualRootFolderFactory> factory =
        CBackupObjectsXMLSerializer::createVirtualRootFolderFactoryFromXML(document.GetRoot(), false);
    root = factory->createRootFolder(realFileSystem);
    copyLog(logFile, basq::LogInfo, u"Helper finished successfully");
  } catch (const basq::CError& e) {
    basq::logError(e, u"Error initializing outlook filesystem via external process.");
    if (!logFile.isEmpty()) copyLog(logFile, basq::LogError, u"Error executing helper");
    root = COutlookFileSystem::createRootFolder();
  }
  for (const CWindowsPath& f : {logFile, resultFile})
    if (!f.isEmpty()) ::unlink(basq::toHostPath(f).c_str());
  return P<COutlookFileSystem>(new COutlookFileSystem(realFileSystem, root));
}

}  // namespace strx
