// The image backup and restore parameter INI text, against a reader and
// writer of its own kind.
#include <gtest/gtest.h>
#include <wx/fileconf.h>

#include <filesystem>

#include "basq/Error.h"
#include "strx/ImageBackupRestoreParamsBase.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::String;
using namespace strx;

namespace {

// A derived record with one key of its own, as the restore's records add.
class CParams : public CImageBackupRestoreParamsBase {
 public:
  String extra = u"x";

 protected:
  // Called by the base for keys beyond its own; this key stands last in the stored text, as the
  // reader's output below shows.
  void writeAdditionalConfig(wxFileConfig& config) const override { writeVal(config, u"restoreExtra", extra); }
  void readAdditionalConfig(wxFileConfig& config) override { extra = readVal(config, u"restoreExtra"); }
};

// The result is already quoted for the shell, so callers put it into a command line as it is.
std::string script() {
  return strxtest::shellQuote((std::filesystem::current_path() / "imagebackup/tests/tools/params_ini.py").string());
}

CImageBackupRestoreParamsBase::WindowsPath hostPath(const std::string& p) {
  // The machine's C: is the host's root.
  std::string windows = "C:" + p;
  for (char& c : windows)
    if (c == '/') c = '\\';
  return CImageBackupRestoreParamsBase::WindowsPath(String(windows));
}

TEST(ImageBackupRestoreParams, StoredTextReadsBackHereAndElsewhere) {
  strxtest::TempDir dir;
  CParams p;
  p.setControlFolder(CImageBackupRestoreParamsBase::WindowsPath(u"C:\\ProgramData\\strx\\plan 1"));
  // Blanks at both ends, an equals sign and a letter outside ASCII here, a line break and a
  // backslash in extra: INI text can lose or misread such characters unless they are quoted or
  // escaped.
  p.setControlServerNameSuffix(u" suffix \u00e4=1 ");
  p.setBackupFolderURI(basq::CURI("file://srv/share/Backups/Image%20A"));
  p.setBackupFormat(backupFormatImageVDKE);
  p.extra = u"line\nbreak\\end";
  p.storeINIFile(hostPath(dir.file("p.ini")));

  const std::string read = strxtest::mustRunTool("python3 " + script() + " read " + strxtest::shellQuote(dir.file("p.ini")));
  // Compared as a whole, so the key names, their order and the written name of the format are part
  // of the stored form; changing one of them breaks this check.
  EXPECT_EQ(read,
            "controlFolder\tC:\\ProgramData\\strx\\plan 1\n"
            "controlServerNameSuffix\t suffix \xc3\xa4=1 \n"
            "backupFolderURI\t" + p.getBackupFolderURI().toString(false).toUTF8() + "\n"
            "backupFormat\timageVDKE\n"
            "restoreExtra\tline\nbreak\\end\n");

  // A fresh object, so that the values compared were read from the file and are not left over from
  // storing.
  CParams back;
  back.loadINIFile(hostPath(dir.file("p.ini")));
  EXPECT_EQ(back.getControlFolder().toString(), p.getControlFolder().toString());
  EXPECT_EQ(back.getControlServerNameSuffix(), p.getControlServerNameSuffix());
  EXPECT_EQ(back.getBackupFolderURI(), p.getBackupFolderURI());
  EXPECT_EQ(back.getBackupFormat(), backupFormatImageVDKE);
  EXPECT_EQ(back.extra, p.extra);

  // Keys in another order, written by the other writer, and one more.
  strxtest::mustRunTool("python3 " + script() + " write " + strxtest::shellQuote(dir.file("q.ini")) +
                        " backupFormat=imageGrist restoreExtra=e unknown=1 'backupFolderURI=file:///D:/b' "
                        "controlServerNameSuffix=s 'controlFolder=D:\\c'");
  // Keys are found by name: their order in the file does not matter, and the unknown one is passed
  // over without an error.
  CParams q;
  q.loadINIFile(hostPath(dir.file("q.ini")));
  EXPECT_EQ(q.getControlFolder().toString(), String("D:\\c"));
  EXPECT_EQ(q.getBackupFolderURI(), basq::CURI("file:///D:/b"));
  EXPECT_EQ(q.getBackupFormat(), backupFormatImageGrist);
  EXPECT_EQ(q.extra, String("e"));
}

TEST(ImageBackupRestoreParams, AMissingKeyStopsTheLoadingThere) {
  strxtest::TempDir dir;
  strxtest::mustRunTool("python3 " + script() + " write " + strxtest::shellQuote(dir.file("p.ini")) +
                        " backupFormat=image controlServerNameSuffix=s 'controlFolder=D:\\c'");
  CParams p;
  try {
    p.loadINIFile(hostPath(dir.file("p.ini")));
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Error reading value from imageBackupRestoreParams (name: 'backupFolderURI')"));
  }
  // The loading asks for the keys in its own order, not in the file's. backupFormat comes first in
  // the file, yet it stays at -1, because the missing URI ended the loading before its turn. A
  // failed load thus leaves a partly filled object.
  EXPECT_EQ(p.getControlFolder().toString(), String("D:\\c"));
  EXPECT_EQ(p.getControlServerNameSuffix(), String("s"));
  EXPECT_EQ(p.getBackupFormat(), static_cast<BackupFormat>(-1));

  // A format the names do not know fails as the names fail.
  strxtest::mustRunTool("python3 " + script() + " write " + strxtest::shellQuote(dir.file("f.ini")) +
                        " backupFormat=tape backupFolderURI=file:///b controlServerNameSuffix=s controlFolder=c "
                        "restoreExtra=e");
  // The other keys are all present in this file, so the unknown name tape is what makes the
  // loading fail.
  EXPECT_THROW(p.loadINIFile(hostPath(dir.file("f.ini"))), basq::CError);
}

// The parameters are held to a bound where they are written and read: a
// file past it (the restore tool reads it whole) is refused naming it.
TEST(ImageBackupRestoreParams, AParametersFilePastItsBoundIsNeitherWrittenNorRead) {
  strxtest::TempDir dir;
  CParams p;
  p.setBackupFormat(backupFormatImageVDKE);
  // 1 << 20 is 1048576, so this value alone uses up the bound, and the key names and other values
  // take the text over it.
  p.extra = String(std::u16string(1 << 20, u'x'));
  try {
    p.storeINIFile(hostPath(dir.file("p.ini")));
    ADD_FAILURE() << "written";
  } catch (const basq::CError& e) {
    EXPECT_NE(e.getMessage().toUTF8().find("more than the 1048576 its reader takes"), std::string::npos)
        << e.getMessage().toUTF8().substr(0, 300);
  }
  // A refused store must leave no file, not even a cut one, for a later load to find.
  EXPECT_FALSE(std::filesystem::exists(dir.file("p.ini")));
  strxtest::mustRunTool("python3 " + script() + " write " + strxtest::shellQuote(dir.file("p.ini")) +
                        " backupFormat=image backupFolderURI=file:///b controlServerNameSuffix=s controlFolder=c "
                        "restoreExtra=e");
  // Lengthens a valid file to 1 GiB with zero bytes. Its keys are still at the front, so the
  // refusal has to come from the size.
  std::filesystem::resize_file(dir.file("p.ini"), 1u << 30);
  try {
    p.loadINIFile(hostPath(dir.file("p.ini")));
    ADD_FAILURE() << "read";
  } catch (const basq::CFileCorruptedError& e) {
    EXPECT_NE(e.getMessage().toUTF8().find("p.ini' holds more than 1048576 bytes"), std::string::npos)
        << e.getMessage().toUTF8();
  }
}

}  // namespace
