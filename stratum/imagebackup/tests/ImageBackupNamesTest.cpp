// Folder names of the image backup, source-object identifiers and the
// image backup errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <sstream>

#include "basq/Error.h"
#include "basq/Path.h"
#include "strx/EngineErrors.h"
#include "strxtest/TempDir.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strx/ImageBackupErrors.h"
#include "strx/ImageBackupFullDiskSourceVolume.h"
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupSourceVolume.h"
#include "strxtest/RunTool.h"

using basq::String;
using namespace strx;
using VI = CImageBackupRevisionVolumeInfo;

namespace {

// The names write these characters themselves; an unsafe set that held
// one would make some names fail to be made.
TEST(ImageBackupNames, TheUnsafeSetHoldsNoCharacterTheNamesWrite) {
  const String& unsafe = basq::CPathTraitsBase::getUnsafeComponentChars();
  const String written = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_#=!)";
  for (char16_t c : written) EXPECT_FALSE(unsafe.contains(c)) << char(c);
  for (char16_t c : String(u":/\\<>\"|?*\x01\x1f")) EXPECT_TRUE(unsafe.contains(c)) << int(c);
}

TEST(ImageBackupNames, VolumeFolderNames) {
  const struct {
    const char16_t* name;
    const char16_t* id;
    const char16_t* folder;
    // What parsing gives for the name, which differs from the input where that was altered: 40
    // characters shrink to the first 20, two underscores and the last 10, which makes 32, while a
    // name of exactly 32 stays whole.
    const char16_t* nameBack;
  } cases[] = {
      {u"C", u"\\\\?\\Volume{1b2c}\\", u"Disk C -- ))#3f)Volume{1b2c})", u"C"},
      // Each separator becomes one underscore, runs of them one.
      {u"a -- b -- -- c", u"x", u"Disk a_b_-- c -- x", u"a_b_-- c"},
      {u"a<>b", u"x", u"Disk a_b -- x", u"a_b"},
      // A tail of " --" would end the separator early.
      {u"data --", u"x", u"Disk data_ -- x", u"data_"},
      {u"1234567890123456789012345678901234567890", u"x",
       u"Disk 12345678901234567890__1234567890 -- x", u"12345678901234567890__1234567890"},
      {u"12345678901234567890123456789012", u"x", u"Disk 12345678901234567890123456789012 -- x",
       u"12345678901234567890123456789012"},
      {u"", u"dm:0-800-sig", u"Disk  -- dm=0-800-sig", u""},
      {u"n", u"#=!)", u"Disk n -- #23#3d#21#29", u"n"},
      {u"n", u":/\\", u"Disk n -- =!)", u"n"},
      {u"n", u"a?b*\x01", u"Disk n -- a#3fb#2a#01", u"n"},
  };
  for (const auto& c : cases) {
    const String folder = VI::makeFolderNameForCreation(c.name, c.id);
    EXPECT_EQ(folder, String(c.folder)) << String(c.name).toUTF8();
    String name, id;
    ASSERT_TRUE(VI::tryParseFolderName(folder, name, id)) << folder.toUTF8();
    EXPECT_EQ(name, String(c.nameBack));
    EXPECT_EQ(id, String(c.id));
    EXPECT_EQ(VI::tryGetVolumeIDFromFolderName(folder), String(c.id));
  }
  // Refused are an empty ID, an escape cut short (a#4, a#), an escape with a digit that is not hex
  // (#g0, #0g), a separator with one hyphen, a lower-case prefix, and "Disk -- x", where the
  // single space belongs to the prefix and cannot start the separator too.
  for (const char16_t* bad : {u"Disk n -- ", u"Disk n -- a#4", u"Disk n -- a#", u"Disk n -- #g0", u"Disk n -- #0g",
                              u"Disk n - x", u"disk n -- x", u"Disk -- x", u"tmp", u""}) {
    // Old values in the outputs show that a failed parse empties both.
    String name = u"stale", id = u"stale";
    EXPECT_FALSE(VI::tryParseFolderName(bad, name, id)) << String(bad).toUTF8();
    EXPECT_TRUE(name.isEmpty() && id.isEmpty());
    EXPECT_TRUE(VI::tryGetVolumeIDFromFolderName(bad).isEmpty());
  }
  // "Disk " and at once the separator: the name is empty, not the ID.
  String name, id;
  EXPECT_TRUE(VI::tryParseFolderName(u"Disk  -- x", name, id));
  EXPECT_EQ(id, String(u"x"));
}

TEST(ImageBackupNames, RandomNamesAndIDsRoundTrip) {
  // A fixed seed, and remainders in place of a library distribution, give the same texts in each
  // run, so a failing round can be repeated.
  std::mt19937 rng(20240305);
  // Hyphens and spaces are in here three times each, which makes separators inside names and IDs
  // more frequent; the other characters are there once.
  const String alphabet = String(u"aZ09 -_#=!):/\\<>\"|?*.{}~\u00e4\u20ac\x01\x1f") + String(u"--  ");
  auto randomText = [&](size_t maxLength) {
    String s;
    const size_t n = rng() % (maxLength + 1);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.length()];
    return s;
  };
  const String& unsafe = basq::CPathTraitsBase::getUnsafeComponentChars();
  for (int round = 0; round < 5000; ++round) {
    // Up to 45 characters goes past the 32 a name may keep, so shortening is exercised as well.
    const String volumeName = randomText(45);
    String volumeID = randomText(30);
    // An empty ID makes a folder name that parsing refuses, so it cannot round trip.
    if (volumeID.isEmpty()) volumeID = u"x";
    const String folder = VI::makeFolderNameForCreation(volumeName, volumeID);
    EXPECT_EQ(folder.findFirstOf(unsafe), String::npos) << folder.toUTF8();
    String name, id;
    ASSERT_TRUE(VI::tryParseFolderName(folder, name, id)) << volumeName.toUTF8() << " / " << volumeID.toUTF8();
    EXPECT_EQ(id, volumeID) << volumeName.toUTF8();
    EXPECT_LE(name.length(), 32u);
    // With no separator inside the name, the first one after the prefix is the true boundary; the
    // ID may hold more of them.
    EXPECT_FALSE(name.contains(u" -- "));
    // The search starts at 5, behind "Disk ", because a name beginning with "-- " would otherwise
    // match together with the prefix's own space; 4 is the length of the separator.
    EXPECT_EQ(folder, "Disk " + name + " -- " + folder.substr(folder.find(u" -- ", 5) + 4));
  }
}

TEST(ImageBackupNames, FixedNames) {
  EXPECT_EQ(VI::getDiskFileName(backupFormatImage), String("disk.vmdk"));
  EXPECT_EQ(VI::getDiskFileName(backupFormatImageVDKE), String("disk.vdke"));
  try {
    VI::getDiskFileName(backupFormatImageGrist);
    ADD_FAILURE();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getLocation(), String("CImageBackupRevisionVolumeInfo::getDiskFileName"));
    EXPECT_EQ(e.getMessage(), String("Invalid format: 4"));
  }
  const basq::CURI rev("file:///b/2024-01-01 00-00-00");
  EXPECT_EQ(CImageBackupRevisionInfo::getFinishedFileURI(rev), rev << "Finished");
  EXPECT_EQ(CImageBackupRevisionInfo::getStorageSystemInfoFileURI(rev), rev << "StorageSystemInfo.xml");
  EXPECT_EQ(CImageBackupRevisionInfo::makeVolumeFolderURIForCreation(rev, u"C", u"a:b"), rev << "Disk C -- a=b");
}

// The process's time zone for one test.
struct TimeZone {
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (old) saved = old, hadOld = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    // A TZ that was unset is removed again, not set to an empty string, which has a meaning of its
    // own.
    if (hadOld) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string saved;
  bool hadOld = false;
};

TEST(ImageBackupNames, RevisionNamesAreLocalWallClockTimes) {
  TimeZone berlin("Europe/Berlin");
  // Around both changes of 2024 (31 March 02:00 -> 03:00, 27 October
  // 03:00 -> 02:00), the repeated and the skipped hour included.
  const char* names[] = {"2024-03-05 21-07-09", "2025-02-01 09-05-03", "2024-03-31 00-59-59", "2024-03-31 01-30-00",
                         "2024-03-31 02-30-00", "2024-03-31 03-00-00", "2024-03-31 03-30-00", "2024-10-27 00-30-00",
                         "2024-10-27 01-30-00", "2024-10-27 02-00-00", "2024-10-27 02-30-00", "2024-10-27 03-00-00",
                         "2024-10-27 03-30-00", "2024-07-01 12-00-00", "1999-12-31 23-59-59"};
  std::string input;
  for (const char* n : names) input += std::string(n) + "\n";
  strxtest::TempDir dir;
  strxtest::writeFile(dir.file("names"), input);
  // The path hangs on the working directory, so the test has to be started from the folder that
  // contains imagebackup.
  const std::string script = (std::filesystem::current_path() / "imagebackup/tests/tools/revision_times.py").string();
  // The expected instants come from a second implementation, read as one line for each name: the
  // name, a tab and the microseconds. For the hour that exists twice and the one that does not
  // exist, parsing must make the same choice as the script.
  std::istringstream lines(strxtest::mustRunTool("python3 " + strxtest::shellQuote(script) + " Europe/Berlin < " +
                                                 strxtest::shellQuote(dir.file("names"))));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    const std::string name = line.substr(0, tab);
    const int64_t micros = std::stoll(line.substr(tab + 1));
    EXPECT_EQ(CImageBackupRevisionInfo::parseRevisionFolderName(String(name)).toMicros(), micros) << name;
    ++count;
  }
  // Without this the test would pass if the tool printed nothing or only some names.
  EXPECT_EQ(count, int(std::size(names)));

  // Writing pads every field; a name read back names the same instant.
  basq::CTime t = CImageBackupRevisionInfo::parseRevisionFolderName(u"2025-02-01 09-05-03");
  EXPECT_EQ(CImageBackupInfo::makeRevisionFolderNameForCreation(t), String("2025-02-01 09-05-03"));
  t = CImageBackupRevisionInfo::parseRevisionFolderName(u"2024-03-05 21-07-09");
  // The fraction is dropped, not rounded: 21:07:09.999999 still gives 21-07-09, so the name does
  // not lie after its instant.
  EXPECT_EQ(CImageBackupInfo::makeRevisionFolderNameForCreation(t + basq::CTimeSpan::fromMicros(999999)),
            String("2024-03-05 21-07-09"));
  // Missing seconds, text after the seconds, a day that February lacks and names of another form
  // are errors.
  for (const char* bad : {"2024-03-05 21-07", "2024-03-05 21-07-09 (2)", "2024-02-30 00-00-00", "base", "9"})
    EXPECT_THROW(CImageBackupRevisionInfo::parseRevisionFolderName(String(bad)), basq::CError) << bad;
}

TEST(SourceObjectIDs, ExtentIDsParseBack) {
  int64_t start = 0, length = 0;
  String sig;
  // Start and length are hexadecimal: 800 is 2048 and 1000 is 4096. The signature is the whole
  // rest after the second hyphen, so it may hold hyphens itself.
  ASSERT_TRUE(CImageBackupSourceVolume::tryParseNonIDVolumeSourceID(u"niv:800-1000-AB-CD", start, length, sig));
  EXPECT_EQ(start, 2048);
  EXPECT_EQ(length, 4096);
  EXPECT_EQ(sig, String("AB-CD"));
  EXPECT_EQ(CImageBackupSourceVolume::makeNonIDVolumeSourceID(2048, 4096, u"AB-CD"), String("niv:800-1000-AB-CD"));
  EXPECT_EQ(CImageBackupDiskMetaSourceVolume::makeDiskMetaID(0, 2048, u"{G}"), String("dm:0-800-{G}"));
  for (const char16_t* bad : {u"niv:800-1000-", u"niv:800-1000", u"dm:800-1000-AB", u"niv:x-1-s", u"niv:1-y-s",
                              u"niv:-1-s", u"niv:"}) {
    start = length = 7;
    sig = u"stale";
    EXPECT_FALSE(CImageBackupSourceVolume::tryParseNonIDVolumeSourceID(bad, start, length, sig)) << String(bad).toUTF8();
    // Failure is told by -1, since 0 is a valid start, as dm:0-800-{G} shows.
    EXPECT_EQ(start, -1);
    EXPECT_EQ(length, -1);
    EXPECT_TRUE(sig.isEmpty());
  }
  ASSERT_TRUE(CImageBackupDiskMetaSourceVolume::tryParseDiskMetaID(u"dm:3F-1-sig", start, length, sig));
  EXPECT_EQ(start, 63);
  // These look only at the prefix. A true answer does not promise that the ID parses: niv: alone
  // passes here and is refused above.
  EXPECT_TRUE(CImageBackupDiskMetaSourceVolume::isDiskMetaID(u"dm:"));
  EXPECT_TRUE(CImageBackupSourceVolume::isNonIDVolumeSourceID(u"niv:"));
  EXPECT_FALSE(CImageBackupSourceVolume::isNonIDVolumeSourceID(u"dm:"));
  EXPECT_FALSE(CImageBackupFullDiskSourceVolume::tryParseFullDiskID(u"fd:", sig));
  ASSERT_TRUE(CImageBackupFullDiskSourceVolume::tryParseFullDiskID(u"fd:X", sig));
  EXPECT_EQ(sig, String("X"));
  EXPECT_FALSE(CImageBackupFullDiskSourceVolume::tryParseFullDiskID(u"dm:X", sig));
  EXPECT_TRUE(sig.isEmpty());
  EXPECT_EQ(CImageBackupFullDiskSourceVolume::makeFullDiskID(u"12ab"), String("fd:12ab"));
}

TEST(SourceObjectIDs, FriendlyNamesFromMountPoints) {
  using Paths = basq::TArray<CWindowsPath>;
  const struct {
    Paths points;
    const char* name;
  } cases[] = {
      {Paths{CWindowsPath(u"D:\\Mounts\\Data\\"), CWindowsPath(u"F:\\")}, "F"},
      {Paths{CWindowsPath(u"C:\\Mnt\\B\\"), CWindowsPath(u"C:\\Mnt\\A\\")}, "C_Mnt_A"},
      {Paths{CWindowsPath(u"\\\\?\\Volume{1}\\"), CWindowsPath(u"E:\\a\\very\\long\\mount\\point\\")},
       "E_a_very_long_mount_point"},
      {Paths{CWindowsPath(u"c:\\")}, "C"},
      {Paths{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CImageBackupSourceVolume::getFriendlyNameForPathComponentFromMountPoints(c.points), String(c.name))
        << c.name;
}

TEST(ImageBackupErrorClasses, RebuiltFromDomainAndCodeWithTheirProperties) {
  const basq::CError cause("cause");
  const CImageBackupInIntermediateStateError withCause(basq::CURI("file:///b/x"), &cause);
  EXPECT_EQ(withCause.getProp(u"backupFolderURI"), basq::CURI("file:///b/x").toString());
  ASSERT_TRUE(withCause.getCause());
  EXPECT_EQ(withCause.getCause()->getMessage(), String("cause"));

  // The ID and both sizes are kept as properties too, and properties handed in by the caller
  // follow after them, which is why extra is the last entry.
  const CSourceObjectTooBigError big(u"vol", 10, 5, basq::CProps{{u"extra", u"1"}});
  EXPECT_EQ(big.getObjectID(), String("vol"));
  EXPECT_EQ(big.getObjectSize(), 10);
  EXPECT_EQ(big.getMaxObjectSize(), 5);
  EXPECT_EQ(big.getProps().entries().back().first, String("extra"));
  // Built from properties alone, with none given: a missing size reads as -1 and a missing ID as
  // empty. The braces keep this from being parsed as a function declaration.
  const CSourceObjectTooBigError bare{basq::CProps()};
  EXPECT_EQ(bare.getObjectSize(), -1);
  EXPECT_EQ(bare.getMaxObjectSize(), -1);
  EXPECT_TRUE(bare.getObjectID().isEmpty());
  try {
    // The copy has to be thrown with its full type: the catch names the derived class, so an error
    // sliced to its base would escape it.
    big.clone()->throwClone();
  } catch (const CSourceObjectTooBigError& e) {
    EXPECT_EQ(e.getProps(), big.getProps());
  }

  const CImageBackupVolumeTypeUnsupportedError byID(basq::CVolumePointer(basq::CVolumeID::fromString(u"\\\\?\\Volume{1}\\")),
                                                   basq::CProps{{u"k", u"v"}});
  EXPECT_EQ(byID.getProps().entries().front().first, String("volumeID"));
  const CImageBackupVolumeTypeUnsupportedError byPath(basq::CVolumePointer(String(u"\\\\.\\X:")), basq::CProps());
  EXPECT_EQ(byPath.getProp(u"volumePointer"), String("\\\\.\\X:"));

  for (const basq::CError* e : std::initializer_list<const basq::CError*>{&withCause, &big, &byID}) {
    basq::P<basq::CError> rebuilt = createErrorWithBestType(e->getMessage(), e->getDomain(), e->getCode(),
                                                            e->getProps(), nullptr);
    // typeid of the dereferenced pointer compares the dynamic types. The factory gets no type,
    // only message, domain, code and properties, so the pair of domain and code must lead to the
    // right class.
    EXPECT_EQ(typeid(*rebuilt), typeid(*e));
    EXPECT_EQ(rebuilt->getProps(), e->getProps());
  }
}

}  // namespace
