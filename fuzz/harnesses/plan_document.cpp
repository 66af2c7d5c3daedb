// Whole stored plans and what other processes read of a plan: by the
// selector, the plan document of either kind as a plan file gives it (0), a
// storage's plan file "P", plain XML or an envelope around the document
// (1), and a control folder's "lastStartTime" (2). Plans that read are
// written again and read back.

#include "../FuzzSupport.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "reliq/CipherManager.h"
#include "strx/AppConfig.h"
#include "strx/BackupPlanFile.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/BackupPlan.h"
#include "strx/ImageBackupPlan.h"
#include "strx/PlanDocument.h"
#include "strx/SmartRuleInfos.h"
#include "strx/VirtualFileObjectFactories.h"

namespace {

// Loads the text, saves the plan that came out, and loads that saved text again, so the reader
// also meets what the writer makes. The last plan is dropped and nothing compares the two; a
// mismatch between them goes unnoticed as long as both loads succeed. The flag is true for the
// text from outside and false for the text just written.
void readDocument(const uint8_t* data, size_t size) {
  const basq::String text = basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  basq::P<strx::IBackupPlanBase> plan = strx::loadBackupPlanFromXMLString(text, true);
  strx::loadBackupPlanFromXMLString(strx::saveBackupPlanToXMLString(plan.get()), false);
}

// Key derivation is bounded by the reader; counts above this are left to
// the unit tests.
constexpr int32_t kMaxFuzzIterations = 64;

// Reads the bytes as a plan file, encrypted or plain, and writes the plan it held as XML. The key
// cache is static, so it is shared by the inputs of one process and its password is the one that
// encrypted seeds must be stored with.
void readPlanFile(const uint8_t* data, size_t size) {
  static reliq::CPasswordKeyCache keys(basq::TCryptBuffer<char>::fromString("fuzz password"));
  // The bytes at 11 to 14 are read below, so 15 are needed; a shorter input skips the check and
  // goes to the reader as it is.
  if (size >= 15) {
    // Puts the count together from four bytes, lowest first: 50 0 0 0 is 50 and passes, 0 1 0 0 is
    // 256 and is dropped. With the top bit set the cast gives a negative number, which is not
    // above the limit and so still reaches the reader.
    const int32_t iterations = int32_t(uint32_t(data[11]) | uint32_t(data[12]) << 8 | uint32_t(data[13]) << 16 |
                                       uint32_t(data[14]) << 24);
    // The limit applies just to inputs that begin with byte 1. Others, such as plain XML, have
    // ordinary content at those places and must not be dropped for it.
    if (data[0] == 1 && iterations > kMaxFuzzIterations) return;
  }
  // The data stream below works on a raw pointer to this one, so this one must be declared first
  // and outlive it.
  basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data, size);
  basq::CDataInStream in(stream.get());
  strx::CBackupPlanReader reader;
  reader.load(in, keys, true);
  strx::saveBackupPlanToXMLString(reader.getPlan().get());
}

// Writes the input as the control folder's "lastStartTime" and asks a status checker about it. The
// folder is made on the first call and kept; the file in it is written anew for each input.
void readLastStartTime(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    const std::string f = strxfuzz::privateFolder() + "/control";
    basq::ensureFolderExists(basq::fromHostPath(f));
    return f;
  }();
  const std::string path = folder + "/lastStartTime";
  {
    // The scope ends the stream before the checker is made, so that the checker does not meet a
    // file still being written.
    basq::CWindowsFileOutStream out(basq::fromHostPath(path), true);
    out.write(data, static_cast<int64_t>(size));
  }
  strx::CBackupPlanStatusChecker checker(u"fuzz", basq::fromHostPath(folder), strx::backupFormatStandard);
  // Both answers are dropped, since just the reading matters. An exception from the first call
  // leaves the function, and the second is then not tried for this input.
  checker.getLastStartTime();
  checker.getLastBackupStartType();
}

}  // namespace

// Takes the selector off the input first, and by its remainder of 3 hands what is left to one
// reader: 0 and 3 go to readDocument, 4 to readPlanFile, 5 to readLastStartTime. The lambdas hold
// data and size by reference and run after the selector call, so they see the input without it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static's initialiser runs on the first call alone, which puts the setting in place before
  // the first input is read and does not repeat it for later ones. StrxFuzzSeeds does not pass
  // through here.
  static const bool configured = [] {
    strx::CAppConfig::get()->setValueNonPersistent("vmdkImageBackupFormatEnabled", "1");
    return true;
  }();
  (void)configured;
  switch (strxfuzz::selector(data, size) % 3) {
    case 0: strxfuzz::tolerate([&] { readDocument(data, size); }); break;
    case 1: strxfuzz::tolerate([&] { readPlanFile(data, size); }); break;
    default: strxfuzz::tolerate([&] { readLastStartTime(data, size); }); break;
  }
  return 0;
}

// Makes the starting inputs with the program's own writers. The number given with a seed is the
// selector that LLVMFuzzerTestOneInput later divides by 3, so the two must change together.
extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  auto seed = [&](const char* name, unsigned which, const strx::IBackupPlanBase* plan) {
    const std::string text = strx::saveBackupPlanToXMLString(plan).toUTF8();
    strxfuzz::putSeed(put, std::string("ours-") + name, which, text.data(), text.size());
  };
  basq::P<strx::CBackupPlan> file = basq::makeP<strx::CBackupPlan>(u"seed");
  // This plan is the base of several seeds: the document, the plain plan file, the two nested
  // texts and the two stored by CBackupPlanWriter. What is set on it before the first seed call
  // shows up in all of them.
  file->setName(u"Documents");
  file->getInclusionRules()->add(basq::makeP<strx::CRule>(
      basq::makeP<strx::CFileSet>(strx::CBackupPathSet(basq::String(u"C:\\Users")), u"*.doc",
                                  strx::CFileSet::Recursive, strx::CFileSet::FoldersTransparent,
                                  strx::CFileSet::CaseInsensitive).get(),
      true, u"id"));
  basq::P<strx::CVirtualRootFolderFactory> root =
      basq::makeP<strx::CVirtualRootFolderFactory>(strx::CBackupPath(basq::String(u"|$outlook|/")));
  basq::P<strx::CVirtualFolderFactory> folder = basq::makeP<strx::CVirtualFolderFactory>(u"Mail");
  folder->addChildFactory(
      basq::makeP<strx::CVirtualFileFactory>(u"a.pst", strx::CBackupPath(basq::String(u"C:\\a.pst"))).get());
  root->addChildFactory(folder.get());
  basq::TSet<basq::String> patterns{u"*.tmp"};
  // The pattern set is the last argument here and the last but one for the Firefox root below, so
  // the two factories between them give each position once a set and once null.
  root->addChildFactory(basq::makeP<strx::CVirtualMountPointFactory>(
                            u"Sig", strx::CBackupPath(basq::String(u"C:\\Sig")), nullptr, &patterns)
                            .get());
  file->getSmartRuleInfos()->setOutlookVirtualRootFactory(root.get());
  file->getSmartRuleInfos()->setFirefoxVirtualRootFactory(
      basq::makeP<strx::CVirtualRootMountPointFactory>(strx::CBackupPath(basq::String(u"|$firefox|/")),
                                                       strx::CBackupPath(basq::String(u"C:\\Firefox")), &patterns,
                                                       nullptr)
          .get());
  file->getUserCommands()->setBeforeStartCommand(strx::CUserCommand(u"run.cmd", true));
  seed("file-plan", 0, file.get());
  basq::P<strx::CImageBackupPlan> image = basq::makeP<strx::CImageBackupPlan>(u"seed-image");
  image->getSourceVolumeIDs().add(
      basq::CVolumeID::fromString(u"\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\"));
  seed("image-plan", 0, image.get());
  // The same XML as "file-plan", but sent to readPlanFile. It does not begin with byte 1, so the
  // iteration limit leaves it alone.
  seed("plain-plan-file", 1, file.get());
  // Elements nested as deep as overflowed the stack of wx's nodes freeing
  // their children, in a document and in a plain plan file; a large plan.
  const std::string saved = strx::saveBackupPlanToXMLString(file.get()).toUTF8();
  // Opens 200000 elements and closes them again, 7 bytes a pair, which adds 1.4 million bytes to
  // the document.
  std::string nested;
  for (int i = 0; i < 200000; ++i) nested += "<a>";
  for (int i = 0; i < 200000; ++i) nested += "</a>";
  // The nest goes in just before the root's closing tag, so the document stays well formed. The
  // tag must be in the saved text: if the root element were renamed, find would give npos and
  // insert would throw.
  const std::string deep = std::string(saved).insert(saved.find("</backup-plan>"), nested);
  strxfuzz::putSeed(put, "ours-file-plan-nested-200000", 0, deep.data(), deep.size());
  strxfuzz::putSeed(put, "ours-plain-plan-file-nested-200000", 1, deep.data(), deep.size());
  // Has 2000 rules, with paths and IDs that differ by their number, "rule-0" to "rule-1999".
  basq::P<strx::CBackupPlan> large = basq::makeP<strx::CBackupPlan>(u"seed-large");
  for (int i = 0; i < 2000; ++i)
    large->getInclusionRules()->add(basq::makeP<strx::CRule>(
        basq::makeP<strx::CFileSet>(strx::CBackupPathSet(basq::String(u"C:\\Users\\ann\\") + basq::toString(i)),
                                    u"*.doc", strx::CFileSet::Recursive, strx::CFileSet::FoldersTransparent,
                                    strx::CFileSet::CaseInsensitive)
            .get(),
        true, basq::String(u"rule-") + basq::toString(i)));
  seed("file-plan-large", 0, large.get());
  for (const char* cipher : {"null", "aes256cbc"}) {
    basq::P<strx::CBackupParams> params = basq::makeP<strx::CBackupParams>();
    params->setCipher(reliq::CCipherManager::get().getCipher(cipher).get());
    // Must be the password of the key cache in readPlanFile, or the encrypted seed could not be
    // opened there.
    params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("fuzz password"));
    // Kept under kMaxFuzzIterations (64), as readPlanFile drops files with a larger count.
    params->setEncryptKeyIterations(50);
    strx::CBackupPlanWriter writer(params.get());
    writer.setPlan(file.get());
    basq::CBufferStream out;
    basq::CDataOutStream stored(out);
    writer.store(stored);
    strxfuzz::putSeed(put, std::string("ours-plan-file-") + cipher, 1, out.getBuffer().getData(),
                      out.getBuffer().getUsed());
  }
  for (int version : {1, 2}) {
    basq::CBufferStream out;
    basq::CDataOutStream record(out);
    // A record is a version byte and an eight-byte time, 9 bytes in version 1; version 2 adds the
    // two-byte start type and has 11.
    record.writeUInt8(static_cast<uint8_t>(version)).writeInt64(1700000000000000);
    if (version == 2) record.writeUInt16(strx::IBackupPlanController::triggerSchedule);
    strxfuzz::putSeed(put, "ours-last-start-time-" + std::to_string(version), 2, out.getBuffer().getData(),
                      out.getBuffer().getUsed());
  }
}
