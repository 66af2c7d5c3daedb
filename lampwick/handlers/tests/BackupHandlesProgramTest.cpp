// The backup-handle and file-system-handle routes through the running
// program, as curl sees them: an image backup of the image program opened,
// its revision's contents listed and a volume copied out under curl -N
// (compared with diff -r), then the handles closed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "../../browse/tests/ImageBackupTestSupport.h"
#include "CurlFetch.h"
#include "FilePlan.h"
#include "ProgramMachine.h"
#include "hgwy/UrlSafeShortId.h"

namespace {

using nlohmann::json;
using namespace volumetest;
using handlerstest::eventsOf;
using handlerstest::fetch;
using handlerstest::withBody;

// Fixture for requests sent by curl to a started program. The image backup is made once for the
// suite, with an empty password, and the program is started again for each test.
struct BackupHandlesProgram : handlerstest::ProgramMachine {
  static void SetUpTestSuite() {
    coretest::loadConfiguration();
    image = makeImageBackup(dir.str(), "image", "");
  }
  // Being in the constructor, the start comes before the test's body, which can use url at once.
  BackupHandlesProgram() { start("-handles-program"); }
  // The empty first argument adds no options, so curl sends a plain GET. A body that is not JSON
  // makes the parse throw, which ends the test.
  json getJson(const std::string& path) {
    const auto f = fetch("", url + path);
    EXPECT_EQ(f.status, 200) << path << ": " << f.body;
    return json::parse(f.body);
  }
  static inline strxtest::TempDir dir;
  static inline ImageBackupVolumes image;
};

TEST_F(BackupHandlesProgram, AnImageRevisionIsBrowsedAndCopiedOutUnderCurl) {
  const std::string uri = basq::CURI(basq::fromHostPath(image.folder), false).toString(false).toUTF8();
  // Leaves out the password field altogether, which fits a backup made with an empty password.
  const json request = {{"backupStorageUri", uri}, {"backupStorageLoginInfo", json::array()}};
  const auto opened = fetch(withBody("POST", request.dump()), url + "backupHandles");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string handle = json::parse(opened.body)["backupHandle"];
  EXPECT_EQ(json::parse(opened.body)["planType"], "image");
  const std::string revision = getJson("backupHandles/" + handle + "/image/revisions")["revisions"][0]["id"];
  const std::string contents =
      getJson("backupHandles/" + handle + "/image/revisions/" + revision + "/openContents")["fileSystemHandle"];
  // The backup handle is closed before the browsing starts, so the requests below work from the
  // file-system handle alone.
  EXPECT_EQ(fetch("-X DELETE", url + "backupHandles/" + handle).status, 204);

  const json roots = getJson("fileSystemHandles/" + contents + "/items/root/children")["children"];
  // The four volumes that were backed up; the areas the image program adds of itself do not
  // appear.
  EXPECT_EQ(roots.size(), 4u);
  std::string fatRoot;
  for (const auto& item : roots)
    if (item["displayName"].get<std::string>().find("Fat") != std::string::npos) fatRoot = item["itemId"];
  ASSERT_FALSE(fatRoot.empty());
  const json children = getJson("fileSystemHandles/" + contents + "/items/" + fatRoot + "/children")["children"];
  std::map<std::string, int64_t> sizes;
  for (const auto& item : children) sizes[item["displayName"]] = item["size"];
  // The entry at index 5 of treeFiles() must stay big.bin, or this compares the wrong size. If the
  // listing lacked the file, operator[] would add it with 0 and the comparison would fail without
  // an exception.
  EXPECT_EQ(sizes["big.bin"], static_cast<int64_t>(treeFiles()[5].second.size()));
  // count() rather than operator[], which would insert the very name whose absence is checked.
  EXPECT_EQ(sizes.count("System Volume Information"), 0u);

  // As a client names the folder: C: of the program's machine.
  const std::string dest = machine.windowsPath("curl-copy");
  // -N turns off curl's buffering of its output, so the events are passed on as they arrive.
  const auto copied = fetch("-N " + withBody("POST", json{{"destFolderPath", dest}}.dump()),
                            url + "fileSystemHandles/" + contents + "/items/" + fatRoot + "/copyToFolder");
  ASSERT_EQ(copied.status, 200);
  const std::vector<json> events = eventsOf(copied.body);
  // At least two events ahead of the final one, so that the loop has some progress to compare.
  // Fatal, because the last event is read afterwards.
  ASSERT_GE(events.size(), 3u);
  double before = 0;
  // Stops before the last event, which is checked on its own. Progress may stand still but not
  // fall: 0.2, 0.2, 0.5 passes and 0.5, 0.4 does not.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_GE(events[i]["progress"].get<double>(), before);
    before = events[i]["progress"];
  }
  EXPECT_EQ(events.back()["progress"].get<double>(), 1.0);
  EXPECT_EQ(events.back()["result"]["status"], 200) << events.back().dump();
  // The result's body is JSON inside a string, hence the second parse.
  const std::string path = json::parse(events.back()["result"]["bodyJson"].get<std::string>())["path"];
  EXPECT_EQ(fs::path(path).parent_path(), machine.hostFolder("curl-copy"));
  EXPECT_EQ(strxtest::runTool("diff -r " + shellQuote(image.tree) + " " + shellQuote(path) + " >&2").exitCode, 0);

  EXPECT_EQ(fetch("-X DELETE", url + "fileSystemHandles/" + contents).status, 204);
  EXPECT_EQ(fetch("", url + "fileSystemHandles/" + contents + "/items/root/children").status, 404);
}

// Mistakes of a client, answered with the codes of their routes: a volume's
// id where a disk's is asked, the file restore of an image storage, a plan
// record under another plan's id or of the other type, selections and plans
// past their bounds. A report id of another plan has no code of its own and
// stays 500 unknownError.
TEST_F(BackupHandlesProgram, ClientMistakesAreAnsweredWithTheirCodes) {
  strxtest::writeFile(machine.hostFolder("data") + "/a.txt", "a");
  auto fileUrl = [](const std::string& host) {
    return basq::CURI(basq::fromHostPath(host), false).toString(false).toUTF8();
  };
  const json created = json::parse(
      fetch(withBody("POST", json{{"plan", handlerstest::filePlanJson("Docs")},
                                  {"storageUrl", fileUrl(machine.hostFolder("storages") + "/docs")},
                                  {"storageLoginInfo", json::array()}}
                                 .dump()),
            url + "plans")
          .body);
  // Fatal, with the whole answer shown, since the id goes into several of the routes below.
  ASSERT_TRUE(created.contains("id")) << created.dump();
  const std::string fileId = created["id"];
  // Turns the record of a file plan into one of an image plan: another type and format, no file
  // parameters, and image parameters in their place. The number of volumes can be chosen so that
  // the same lambda makes a valid plan and one past the bound.
  auto imagePlan = [](size_t volumes) {
    json plan = handlerstest::filePlanJson("Disks");
    plan["planType"] = "image";
    plan["storageFormat"] = "imageVmdk";
    plan["fileBackupParams"] = nullptr;
    json ids = json::array();
    // The first volume is one of the test's own; the others get made-up names that differ by their
    // number. imagePlan(4097) names kFatId and then the numbers 1 to 4096.
    for (size_t i = 0; i < volumes; ++i) ids.push_back(i == 0 ? std::string(kFatId) : "\\\\?\\Volume{" + std::to_string(i) + "}\\");
    plan["imageBackupParams"] = {{"sourceVolumeIds", ids}, {"versionsToKeep", 3}, {"incrementalVersionsBetweenFull", -1}};
    return plan;
  };
  const auto image = fetch(withBody("POST", json{{"plan", imagePlan(1)},
                                                 {"storageUrl", fileUrl(machine.hostFolder("storages") + "/disks")},
                                                 {"storageLoginInfo", json::array()}}
                                                .dump()),
                           url + "plans");
  ASSERT_EQ(image.status, 201) << image.body;
  const std::string imageId = json::parse(image.body)["id"];
  const auto got = fetch("", url + "plans/" + fileId);
  ASSERT_EQ(got.status, 200) << got.body;
  // The file plan's record under the image plan's id. Sent to the image plan's route, its id
  // matches, so the type is what gets it refused.
  json renamed = json::parse(got.body);
  renamed["id"] = imageId;
  // A copy whose id differs from that of the plan it is sent to, so the mismatch of ids is what
  // gets it refused.
  json moved = renamed;
  moved["id"] = "another";

  auto restore = [&](const json& roots) {
    // Needs this-> because the local variable image, the answer to the plan's creation, hides the
    // fixture's member of that name.
    return json{{"backupStorageUri", fileUrl(this->image.folder)},
                {"backupStorageLoginInfo", json::array()},
                {"backupEncryptionPassword", ""},
                {"destFolderUri", fileUrl(machine.hostFolder("restored"))},
                {"restorePermissions", false},
                {"atTime", 0},
                {"selectionRoots", roots}}
        .dump();
  };
  const json root = {{"itemId", "cg"}, {"selection", "fullySelected"}, {"childrenIfPartial", json::array()}};
  // Too long for a command line; sent without waiting for a go-ahead.
  const std::string manyRoots = machine.hostFolder("") + "/many-roots.json";
  // One root more than the 10000 allowed. They all name the same item, so the expected answer also
  // shows that the number is checked before the duplicates.
  strxtest::writeFile(manyRoots, restore(json(std::vector<json>(10001, root))));
  const std::string manyVolumes = machine.hostFolder("") + "/many-volumes.json";
  // One volume more than the 4096 allowed.
  strxtest::writeFile(manyVolumes, json{{"plan", imagePlan(4097)},
                                        {"storageUrl", fileUrl(machine.hostFolder("storages") + "/many")},
                                        {"storageLoginInfo", json::array()}}
                                       .dump());
  // An answer is written as one text, "404 deviceNotFound Device not found" for example, so that
  // status, code and message are compared at once.
  const struct {
    std::string name, args, route, answer;  // status, code and part of the message
  } cases[] = {
      {"volume as device", "", "storageDevices/" + hgwy::encodeUrlSafeShortId(basq::String(kFatId)).toUTF8() + "/volumes",
       "404 deviceNotFound Device not found"},
      {"file restore of an image storage", "-N " + withBody("POST", restore(json::array())), "restore/fileBackup",
       "400 invalidBackupType Backup is not a file backup"},
      {"one item twice", "-N " + withBody("POST", restore(json::array({root, root}))), "restore/fileBackup",
       "400 invalidRequestData Invalid request data: The selection names the item cg twice"},
      {"too many roots", "-N -X POST -H 'Expect:' -H 'Content-Type: application/json' --data-binary @" + shellQuote(manyRoots),
       "restore/fileBackup", "400 invalidRequestData Invalid request data: The selection has 10001 roots, more than the 10000"},
      {"another plan's id", withBody("PUT", moved.dump()), "plans/" + fileId,
       "400 invalidRequestData Plan ID in plan object does not match specified plan id."},
      {"a file record for an image plan", withBody("PUT", renamed.dump()), "plans/" + imageId,
       "400 invalidRequestData The plan " + imageId + " is an image plan; a record of a file plan cannot change it"},
      {"too many volumes", "-X POST -H 'Expect:' -H 'Content-Type: application/json' --data-binary @" + shellQuote(manyVolumes),
       "plans", "400 invalidRequestData An image plan names 4097 volumes, more than the 4096"},
      {"another plan's report", "",
       "plans/" + fileId + "/reports/" + hgwy::encodeUrlSafeShortId(u"C:\\elsewhere\\report").toUTF8() + "/open",
       "500 unknownError Invalid report id"},
  };
  for (const auto& c : cases) {
    const auto a = fetch(c.args, url + c.route);
    json error;
    // Holds for a plain answer. In a stream of events the refusal stands in the last event, so the
    // status is replaced by the one given there.
    int status = a.status;
    if (a.head.find("text/event-stream") != std::string::npos) {
      // Events by their lines: a message may hold "data: " too.
      std::vector<json> events;
      std::istringstream lines(a.body);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("data: ", 0) == 0) events.push_back(json::parse(line.substr(6)));
      // Fatal, because the last event is read next; an empty list has none.
      ASSERT_FALSE(events.empty()) << c.name << ": " << a.body;
      status = events.back()["result"]["status"];
      error = json::parse(events.back()["result"]["bodyJson"].get<std::string>())["error"];
    } else {
      error = json::parse(a.body, nullptr, false)["error"];
    }
    // Without an error object the raw body takes the place of code and message, so a failed
    // comparison shows what was really sent.
    const std::string answer = error.is_object() ? std::to_string(status) + " " + error["code"].get<std::string>() +
                                                       " " + error["message"].get<std::string>()
                                                 : std::to_string(status) + " " + a.body;
    // Compares no more than the length of the expected text. A message may go on after it, as
    // those about a bound can after the number.
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.name;
  }
}

}  // namespace
