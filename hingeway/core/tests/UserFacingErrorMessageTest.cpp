// The texts the user sees for errors: one table of (domain, code,
// properties, cause) to the exact English text, then again through a
// catalogue made by msgfmt.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "CoreTestSupport.h"
#include "basq/TranslationService.h"
#include "hgwy/CallbackServices.h"
#include "hgwy/UserFacingErrorMessage.h"
#include "strxtest/TempDir.h"

using basq::CError;
using basq::CProps;
using basq::P;
using basq::String;

namespace {

// An aggregate filled by position in both tests, so a new or moved field changes the meaning of
// each row. The fields from domain to cause are the input of one error; name and want belong to
// the check alone.
struct Case {
  const char* name;
  const char* domain;
  // Domain and code together pick the rule for the text. A pair without a rule of its own falls
  // back to the error's message followed by the pair, as in "Refused. (startBackup:11)", or to "An
  // error (basqbck:12) occurred." when the message is empty.
  int64_t code;
  // How much of this reaches the user depends on the rule. The "io" rows drop "read failed"
  // altogether, "sys" shows its message as it is, and others put it in brackets, as in "[index
  // damaged]". With an empty message, "sys" 2 gives the system's own text, "No such file or
  // directory".
  const char* message;
  // Properties can outweigh domain and code: fsProblem 5 gives the access-denied text both for
  // "filesystem" 0 and for "sys" 13. The path may come as "path", "PATH", "itempath" or
  // "currentfolder", and the rows vary the spelling on purpose to cover these names.
  CProps props;
  // Null means that the error has no cause. A cause can also be described by the properties
  // cause.domain and cause.errorcode, but that form counts only for some rules: "retry" takes its
  // wording from them, while "startBackup" 7 gives the same text as if there were no cause.
  P<CError> cause;
  // A std::string rather than a literal pointer, because some rows join a shared constant with
  // further text at run time.
  std::string want;
};

// Takes the domain first, unlike the CError constructor, which takes the message first. The table
// passes only domain and code, so a cause's wording in the result must come from the rules for
// that pair: err("basqbck", 17) has no message, yet yields "The source file changed during the
// backup."
P<CError> err(const char* domain, int64_t code, const char* message = "", CProps props = CProps(),
              const CError* cause = nullptr) {
  return new CError(String(message), String(domain), code, props, cause);
}

// The one path from a row to its text, used by both tests. The result depends on the process-wide
// translation service as well as on the row, so a test has to put that service into the state it
// needs before calling this.
String textOf(const Case& c) {
  // The error lives on the stack while the case keeps its hold on the cause, so the case has to
  // outlive this call. The text is returned as a value and does not depend on either afterwards.
  const CError e(String(c.message), String(c.domain), c.code, c.props, c.cause.get());
  return hgwy::UserFacingErrorMessage(e).getText();
}

// Expected alone for "curl" 7 and again behind the report mail's sentence when that error is the
// cause, which shows that a cause's text is made by the same rules as a text of its own.
const char* const kConnect =
    "A network connection could not be established.\nPlease check the following solutions:\n\n- Please make sure "
    "that you have a working internet connection.\n- If you have a working internet connection and the problem "
    "persists, please contact the support team.";
// Compared byte for byte, spelling and line breaks included: a single line break precedes the list
// here, where the connection text has an empty line. It is what HTTP 500 gives, and also a "curl"
// 67 whose response domain is not smtp.
const char* const kCommunication =
    "A network communication error ocurred.\nPlease check the following solutions:\n- Please check if there is a "
    "software update available\n- Please contact the support if the problem persists.";
// The same sentence has two endings. As an error of its own it is followed by " (sysshot:2)"; as
// the cause of a retry it replaces the general "A temporary problem occurred." and is followed by
// the time of the next attempt, without the code.
const char* const kSourceSpace =
    "There is not enough free space on one of the source(!) hard disks to perform the backup. About 100 MB of free "
    "space are needed on each source drive during the backup.";

// Builds the rows anew on each call, so no test can see changes another made to a row. Rows are
// independent of each other and their order has no effect; the table letters only group them.
std::vector<Case> cases() {
  // Shared by rows that differ in whether the path may show. "basqbck" 12 appends "(Path:
  // 'C:\data\a.txt')", while the friendly, storage-full and "curlm" rows carry the same path and
  // must leave it out.
  const CProps path{{"path", "C:\\data\\a.txt"}};
  // Some rows fix arithmetic and limits. A wait of 61 seconds is rounded up to 2 minutes, while 60
  // stays 1. Bad sectors are added up, 3 unknown and 4 undetermined giving 7, a blank label
  // becomes "Disk", and the mount point loses its trailing backslashes. Sizes use steps of 1024:
  // 3298534883328 / 1024^4 is 3.00 TB. Of six sub-errors given out of order, the first five by
  // name are listed. A server message that already starts with its code 535 is not given the code
  // twice, while one without it gets 550 in front and brackets around it.
  return {
      // Table A
      {"friendly", "friendly-plan", 3, "Your own words.", path, nullptr, "Your own words."},
      {"friendly remote management", "friendly-enableremotemanagement", 1, "x", {{"grantToUserName", "bob"}}, nullptr,
       "On this computer there is no account with the login name 'bob'.\nOnly accounts that exist on this computer "
       "can be used."},
      {"io with path", "io", 4, "read failed", {{"itempath", "C:\\x"}}, nullptr, "Error accessing file 'C:\\x'."},
      {"io without path", "io", 4, "read failed", {}, nullptr, "Error accessing a file."},
      {"not found", "filesystem", 0, "gone", {{"fsProblem", "1"}, {"PATH", "D:\\b"}}, nullptr,
       "The backup destination path wasn't found.\nPlan names can only be modified when the backup destination drive "
       "or path is available / connected.\nPlease connect your backup drive or cloud service.\nPath: D:\\b"},
      {"access denied", "filesystem", 0, "", {{"fsProblem", "5"}, {"currentfolder", "E:\\c"}}, nullptr,
       "Access to 'E:\\c' was denied."},
      {"access denied, no path", "sys", 13, "", {{"fsProblem", "5"}}, nullptr, "Access to an object was denied."},
      {"out of space", "filesystem", 0, "", {{"fsProblem", "4"}}, nullptr, "There is not enough disk space."},
      {"out of space with path", "filesystem", 0, "", {{"fsProblem", "4"}, {"path", "F:\\"}}, nullptr,
       "There is not enough disk space for 'F:\\'."},
      {"unsupported with path", "filesystem", 0, "no xattrs", {{"fsProblem", "6"}, {"path", "G:\\d"}}, nullptr,
       "Operation not supported. [no xattrs] (Path: 'G:\\d')"},
      {"bad sectors", "filesystem", 0, "", {{"fsProblem", "7"}}, nullptr,
       "There seem to be errors on the storage device. Please try checking it for errors."},
      {"login expired", "http", 401, "expired", {{"fsProblem", "10"}}, nullptr,
       "The login information is incorrect or has expired. [expired]"},
      {"path too long", "filesystem", 0, "", {{"fsProblem", "12"}}, nullptr,
       "The file path is too long. This is a limitation of the file storage system."},
      {"sys with message", "sys", 5, "Input/output error: read", {}, nullptr, "Input/output error: read"},
      {"sys without message", "sys", 2, "", {}, nullptr, "No such file or directory"},
      {"plan not loaded", "strx.ser", 0, "", {{"FILETYPE", "backupplan"}, {"path", "C:\\p.xml"}}, nullptr,
       "Error loading backup plan from 'C:\\p.xml'."},
      {"not saved", "strx.ser", 1, "", {{"FILETYPE", "report"}, {"path", "C:\\r"}}, nullptr,
       "Error saving report to 'C:\\r'."},
      {"serialize, other code", "strx.ser", 2, "bad", {{"FILETYPE", "report"}}, nullptr, "bad (strx.ser:2)"},
      // Table B
      {"snapshot warning", "sysshot", 1, "", {{"hresult", "8004230f"}}, nullptr,
       "Information: there was a problem starting the Windows component for backing up open files (VSS 0x8004230f). "
       "If there are additional errors reported then this might be the reason. Otherwise the component was not "
       "needed and everything is OK."},
      {"snapshot space", "sysshot", 2, "", {{"severity", "error"}}, nullptr,
       (std::string(kSourceSpace) + " (sysshot:2)")},
      {"snapshot unsupported drive", "sysshot", 5, "", {{"severity", "error"}, {"hresult", "80042306"}}, nullptr,
       "One of the source drives is not supported for this type of backup (error VSS 0x80042306). This is a "
       "limitation of Windows and the source drive, not of this software."},
      {"snapshot other", "sysshot", 3, "", {{"severity", "error"}}, nullptr,
       "Error starting a Windows component (Volume Shadow Copy Service) that is essential for the backup (error "
       "sysshot:3).\nPlease restart your computer and try again."},
      // Table C
      {"retry 61 s", "retry", 1, "", {{"waitTime", "61"}}, nullptr,
       "A temporary problem occurred. The backup service will try to resume the backup in 2 minutes."},
      {"retry 60 s", "retry", 1, "", {{"waitTime", "60"}}, nullptr,
       "A temporary problem occurred. The backup service will try to resume the backup in 1 minutes."},
      {"retry without wait", "retry", 1, "", {}, nullptr,
       "A temporary problem occurred. The backup service will try to resume the backup in a few minutes."},
      {"retry, snapshot space", "retry", 1, "", {{"waitTime", "600"}}, err("sysshot", 2),
       (std::string(kSourceSpace) + " The backup service will try to resume the backup in 10 minutes.")},
      {"retry, cause by properties", "retry", 1, "", {{"cause.domain", "sysshot"}, {"cause.errorcode", "4"}}, nullptr,
       "A system resource that the backup requires is currently in use. The backup service will try to resume the "
       "backup in a few minutes."},
      // FATBAK, rate limits, storage lost
      {"fatal without cause", "FATBAK", 1, "", {}, nullptr,
       "The backup was stopped because of the following error:\nAn unknown error occurred."},
      {"fatal with cause", "FATBAK", 1, "", {}, err("basqbck", 17),
       "The backup was stopped because of the following error:\nThe source file changed during the backup."},
      {"fatal flag", "basqbck", 16, "", {{"fatalBackupError", "true"}}, nullptr,
       "The backup was stopped because of the following error:\nThe file cannot be backed up because it is encrypted."},
      {"rate limit, no uri", "ratelimit", 1, "", {}, nullptr,
       "The service provider (unknown provider) has temporarily blocked access to the storage because too much data "
       "was stored too quickly. The process will continue automatically after a cool-down time."},
      {"storage lost 2, dropbox", "STORLOST", 2, "", {{"uri", "dropbox://ann@/app/Backups/PC"}}, nullptr,
       "The service provider (Dropbox) has temporarily blocked access to the storage because too much data was "
       "stored too quickly. The process will continue automatically after a cool-down time."},
      {"provider down", "ratelimit", 2, "", {{"uri", "googledrive://ann@drive/root/B"}}, nullptr,
       "The service provider (Google Drive) is experiencing technical problems or is temporarily unavailable."},
      {"device lost", "filesystem", 0, "", {{"fsProblem", "8"}}, nullptr,
       "The service provider (unknown provider) is experiencing technical problems or is temporarily unavailable."},
      {"storage lost, root exists", "STORLOST", 1, "", {{"rootExists", "1"}, {"path", "H:\\b"}}, nullptr,
       "The destination folder for the backup was not found. Maybe you renamed or moved it? Please contact the "
       "support team if you need assistance. (Path: 'H:\\b')"},
      {"storage lost", "STORLOST", 1, "", {{"uri", "file:///H:/b"}}, nullptr,
       "The backup folder was not found.\nPlease make sure that the backup drive is connected and that the folder "
       "for the backup data still exists. Also note that if you have formatted the backup drive after creating the "
       "backup plan then it will NOT be recognized and you have to re-select the backup folder.\nPath: H:\\b"},
      // Table D
      {"storage full", "basqbck", 1, "", path, nullptr, "The backup size has exceeded the storage space."},
      {"unexpected at start", "basqbck", 2, "", {}, err("basqbck", 19),
       "Cannot start backup because of an unexpected error.\n\nThe folder must be empty."},
      {"report mail, cause", "basqbck", 3, "", {}, err("curl", 7),
       (std::string("There was an error sending the backup report via email. ") + kConnect)},
      {"report mail", "basqbck", 3, "", {}, nullptr,
       "There was an error sending the backup report via email (possibly because there is no internet connection)."},
      {"disk not accessible", "basqbck", 4, "", {{"volumeID", "vol-unknown-7"}}, nullptr,
       "The disk 'vol-unknown-7' was not backed up because it is not accessible at the moment."},
      {"disk not accessible, no id", "basqbck", 4, "", {}, nullptr,
       "The disk '<unknown>' was not backed up because it is not accessible at the moment."},
      {"no source disk", "basqbck", 5, "", {}, nullptr,
       "The backup cannot be started because none of the source disks can be accessed at the moment."},
      {"locked", "basqbck", 6, "", {}, nullptr,
       "The backup cannot be performed because the backup data is currently locked. Are you restoring or browsing "
       "the backup right now?"},
      {"unsupported disk", "basqbck", 7, "", {}, nullptr,
       "At least one of the source disks has a type that is currently not supported for this kind of backup."},
      {"bad sectors found", "basqbck", 10, "",
       {{"volumeLabel", "  "}, {"volumeMountPoint", "D:\\\\"}, {"unknownBadSectors", "3"}, {"undeterminedBadSectors", "4"}},
       nullptr,
       "7 bad sectors were found on the disk 'Disk (D:)'. Their data could not be read. We recommend that you check "
       "the hard disk for errors."},
      {"unsupported features", "basqbck", 13, "", {}, nullptr,
       "The backup plan was created with a different version of this software and it uses features that are not "
       "supported by Strx Backup."},
      {"too big", "basqbck", 14, "", {{"objectID", "disk0"}, {"objectSize", "3298534883328"}, {"maxObjectSize", "2199023255552"}},
       nullptr,
       "The source object for the backup exceeds the maximum supported size (size: 3.00 TB, maximum size: 2.00 TB, "
       "object ID: disk0)"},
      {"user command", "basqbck", 15, "", {{"commandName", "connect"}}, nullptr,
       "The custom command connect has failed."},
      {"verify failed, no cause", "basqbck", 20, "index damaged", {}, nullptr,
       "There was an error verifying the backup automatically.\n[index damaged]"},
      {"code 12 with message and path", "basqbck", 12, "Odd.", path, nullptr,
       "Odd. (basqbck:12) (Path: 'C:\\data\\a.txt')"},
      {"code 12 without message", "basqbck", 12, "", {}, nullptr, "An error (basqbck:12) occurred."},
      {"nothing at all", "", 0, "", {}, nullptr, "An unknown error occurred."},
      // Table E
      {"start: not installed", "startBackup", 1, "", {}, nullptr,
       "The backup plan does not seem to be installed correctly.\n\nYou can try to have it re-installed by clicking on "
       "\"Change Backup Plan\" and going through the whole wizard. At the end it will be installed again."},
      {"start: temporary, cause", "startBackup", 3, "", {}, err("basqbck", 6),
       "The backup cannot be started at the moment because of a temporary problem. If this error persists then please "
       "contact the support team.\n\n[The backup cannot be performed because the backup data is currently locked. "
       "Are you restoring or browsing the backup right now?]"},
      {"start: cause by properties is none", "startBackup", 7, "", {{"cause.domain", "basqbck"}, {"cause.errorcode", "6"}},
       nullptr, "The backup cannot be started because of an unexpected error. Please contact the support team."},
      {"start: full", "startBackup", 6, "", {}, nullptr,
       "The backup cannot be started because there is not enough free space on the destination storage."},
      {"start: blocked", "startBackup", 12, "", {}, nullptr,
       "The backup cannot be started because the storage service provider has temporarily blocked access because too "
       "much data was stored too quickly."},
      {"start: other code", "startBackup", 11, "Refused.", {}, nullptr, "Refused. (startBackup:11)"},
      // Table F and the rest
      {"curl 60", "curl", 60, "", {}, nullptr,
       "A network connection could not be established securely.\nPlease contact the support team or check if a "
       "software update exists."},
      {"curl 83", "curl", 83, "", {{"responseCode", "x"}}, nullptr,
       "A network connection could not be established securely.\nPlease contact the support team or check if a "
       "software update exists."},
      {"curl 7", "curl", 7, "", {}, nullptr, kConnect},
      {"http 401", "curl", 22, "", {{"responseCode", "401"}}, nullptr,
       "The username and/or the password are not correct.\nPlease enter them correctly and try again."},
      {"http 413", "curl", 22, "", {{"responseCode", "413"}, {"responseCodeDomain", "http"}}, nullptr,
       "The message is too big."},
      {"http 500", "curl", 22, "", {{"responseCode", "500"}}, nullptr, kCommunication},
      {"smtp with the code prefix", "curl", 67, "", {{"responseCode", "535"}, {"responseCodeDomain", "smtp"},
                                                      {"serverMessage", " 535 5.7.8 Authentication failed \r\n"}},
       nullptr, "The mail server has returned an error: SMTP 535 5.7.8 Authentication failed"},
      {"smtp without the prefix", "curl", 67, "", {{"responseCode", "550"}, {"responseCodeDomain", "smtp"},
                                                    {"serverMessage", "Mailbox unavailable"}},
       nullptr, "The mail server has returned an error: SMTP 550 (Mailbox unavailable)"},
      {"smtp, other domain", "curl", 67, "", {{"responseCode", "1"}, {"responseCodeDomain", "ftp"}}, nullptr,
       kCommunication},
      {"curlm", "curlm", 1, "", path, nullptr,
       "A network problem occurred. Please contact the support team if the problem persists."},
      {"sqlite 11", "sqlite", 11, "", {}, nullptr,
       "The destination drive for the backup seems to have lost some data. This has damaged the backup "
       "database.\n\nThis can happen when an external drive is removed without using the \"Safely Remove\" function "
       "or when your computer crashes due to a serious problem.\n\nThe backup may be repairable with the \"Verify\" "
       "function, if you need it. It is recommended that you:\n\n1) Test your hard disk for errors, because other data "
       "may have been damaged as well.\n2) Create a new backup plan and make a completely new backup."},
      {"dropbox restricted", "http", 409, "", {{"dropBox.errorCode", "path.restricted_content"}, {"uri", "dropbox://a@/app/x"}},
       nullptr,
       "The service provider (Dropbox) restricted the access to the file for some reason, e.g. due to copyright "
       "claims. (Path: 'Dropbox: [App Data]/x')"},
      {"six sub-errors", "basqbck", 17, "",
       {{"subErrorMessage_f", "6"}, {"subErrorMessage_b", "2"}, {"subErrorMessage_a", "1"}, {"subErrorMessage_e", "5"},
        {"subErrorMessage_c", "3"}, {"subErrorMessage_d", "4"}},
       nullptr, "The source file changed during the backup.\na: 1\nb: 2\nc: 3\nd: 4\ne: 5"},
      {"a placeholder without a value stays", "basqbck", 99, "50% of %NOTHING% at %PATH%", path, nullptr,
       "50% of %NOTHING% at C:\\data\\a.txt (basqbck:99) (Path: 'C:\\data\\a.txt')"},
  };
}

}  // namespace

TEST(UserFacingErrorMessage, EveryRuleGivesItsExactText) {
  coretest::loadConfiguration();
  // With no translation service the texts stay in English, as the table expects. The service is
  // process-wide, so this must not rely on what a test that ran earlier left behind.
  basq::ITranslationService::set(nullptr);
  // A mismatch does not end the loop, so one run reports each row that differs, identified by its
  // name.
  for (const Case& c : cases()) EXPECT_EQ(textOf(c).toUTF8(), c.want) << c.name;
  // A std::exception that is no engine error.
  EXPECT_EQ(hgwy::UserFacingErrorMessage(std::runtime_error("boom")).getText().toUTF8(), "boom (stdexception:1)");
}

// Shows that texts are looked up with their placeholders still in them and filled in afterwards.
// If "%PATH%" were replaced first, the catalogue's msgid would no longer match and the English
// text would remain.
TEST(UserFacingErrorMessage, TextsPassTheTranslationCatalogue) {
  coretest::loadConfiguration();
  // Has to live until the tools below have read and written their files, since the catalogue's
  // source and its compiled form both lie in this folder.
  strxtest::TempDir dir;
  // The entry with the empty msgid is the gettext header; its charset tells the tools how to read
  // the other entries. The translation of the loading error moves %FILETYPE% to the front, so the
  // values must be filled in by name and not by position. The two entries with a msgctxt are found
  // only when the lookup names the same context.
  strxtest::writeFile(dir.file("de.po"),
                      "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                      "msgid \"Path:\"\nmsgstr \"Pfad:\"\n\n"
                      "msgid \"(Path: '%PATH%')\"\nmsgstr \"(Pfad: '%PATH%')\"\n\n"
                      "msgctxt \"fileType\"\nmsgid \"backup plan\"\nmsgstr \"Sicherungsplan\"\n\n"
                      "msgid \"Error loading %FILETYPE% from '%PATH%'.\"\nmsgstr \"%FILETYPE% aus '%PATH%' nicht geladen.\"\n\n"
                      "msgid \"The backup size has exceeded the storage space.\"\nmsgstr \"Der Speicher ist voll.\"\n\n"
                      "msgctxt \"shortForHardDisk\"\nmsgid \"Disk\"\nmsgstr \"Platte\"\n");
  // Compiling with the real msgfmt and reading the result back means the map below is taken from
  // an actual catalogue, not from a copy of the entries typed in by hand.
  strxtest::mustRunTool("msgfmt -o " + dir.file("de.mo") + " " + dir.file("de.po"));
  // The catalogue as the API program hands it over: a context joins its id
  // with "#||#".
  const std::string dump = strxtest::mustRunTool(
      "python3 -c 'import gettext,json,sys; t=gettext.GNUTranslations(open(sys.argv[1],\"rb\")); "
      "print(json.dumps({k.replace(\"\\x04\",\"#||#\"):v for k,v in t._catalog.items() if k}))' " +
      dir.file("de.mo"));
  std::map<String, String> map;
  // The parsed object needs a name of its own: items() only refers to it, and before C++23 a
  // range-for over items() of a temporary would walk a destroyed object. The header is not among
  // the entries, because the script leaves out the empty key.
  const nlohmann::json catalogue = nlohmann::json::parse(dump);
  for (const auto& [k, v] : catalogue.items()) map[String(k)] = String(v.get<std::string>());
  // Must come before the first textOf below, as the texts are translated with whatever is
  // installed when they are made.
  hgwy::TranslationServiceInitializerForCS::initTranslations(map);
  // Name and want stay empty in these cases, as the expected text is the pair's second half. In
  // the first row "backupplan" becomes "backup plan", which the context "fileType" turns into
  // "Sicherungsplan" before it is put into the translated sentence. The later rows mix languages:
  // what the catalogue lacks stays English, while the parts it has, such as "Pfad:" and "Platte",
  // are translated on their own. The last row has no undetermined sectors, so the missing property
  // counts as 0 and the sum is 1.
  const std::pair<Case, const char*> translated[] = {
      {{"", "strx.ser", 0, "", {{"FILETYPE", "backupplan"}, {"path", "C:\\p.xml"}}, nullptr, ""},
       "Sicherungsplan aus 'C:\\p.xml' nicht geladen."},
      {{"", "basqbck", 1, "", {{"path", "C:\\d"}}, nullptr, ""}, "Der Speicher ist voll."},
      {{"", "basqbck", 12, "Odd.", {{"path", "C:\\d"}}, nullptr, ""}, "Odd. (basqbck:12) (Pfad: 'C:\\d')"},
      {{"", "filesystem", 0, "", {{"fsProblem", "1"}, {"path", "C:\\d"}}, nullptr, ""},
       "The backup destination path wasn't found.\nPlan names can only be modified when the backup destination drive "
       "or path is available / connected.\nPlease connect your backup drive or cloud service.\nPfad: C:\\d"},
      {{"", "basqbck", 10, "", {{"volumeLabel", ""}, {"volumeMountPoint", "E:"}, {"unknownBadSectors", "1"}}, nullptr, ""},
       "1 bad sectors were found on the disk 'Platte (E:)'. Their data could not be read. We recommend that you check "
       "the hard disk for errors."},
  };
  // The cases have no name here, so a failure is labelled with domain and code run together, for
  // example "basqbck12".
  for (const auto& [c, want] : translated) EXPECT_EQ(textOf(c).toUTF8(), std::string(want)) << c.domain << c.code;
  // The service outlives this test, so without this a later test in the same process would get
  // German texts where it expects English ones.
  basq::ITranslationService::set(nullptr);
}
