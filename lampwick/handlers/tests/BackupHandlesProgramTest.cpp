// The backup-handle and file-system-handle routes through the running
// program, as curl sees them: an image backup of the image program opened,
// its revision's contents listed and a volume copied out under curl -N
// (compared with diff -r), then the handles closed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../browse/tests/ImageBackupTestSupport.h"
#include "CurlFetch.h"
#include "ProgramMachine.h"

namespace {

using nlohmann::json;
using namespace volumetest;
using handlerstest::eventsOf;
using handlerstest::fetch;
using handlerstest::withBody;

struct BackupHandlesProgram : handlerstest::ProgramMachine {
  static void SetUpTestSuite() {
    coretest::loadConfiguration();
    image = makeImageBackup(dir.str(), "image", "");
  }
  BackupHandlesProgram() { start("-handles-program"); }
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
  const json request = {{"backupStorageUri", uri}, {"backupStorageLoginInfo", json::array()}};
  const auto opened = fetch(withBody("POST", request.dump()), url + "backupHandles");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string handle = json::parse(opened.body)["backupHandle"];
  EXPECT_EQ(json::parse(opened.body)["planType"], "image");
  const std::string revision = getJson("backupHandles/" + handle + "/image/revisions")["revisions"][0]["id"];
  const std::string contents =
      getJson("backupHandles/" + handle + "/image/revisions/" + revision + "/openContents")["fileSystemHandle"];
  EXPECT_EQ(fetch("-X DELETE", url + "backupHandles/" + handle).status, 204);

  const json roots = getJson("fileSystemHandles/" + contents + "/items/root/children")["children"];
  EXPECT_EQ(roots.size(), 4u);
  std::string fatRoot;
  for (const auto& item : roots)
    if (item["displayName"].get<std::string>().find("Fat") != std::string::npos) fatRoot = item["itemId"];
  ASSERT_FALSE(fatRoot.empty());
  const json children = getJson("fileSystemHandles/" + contents + "/items/" + fatRoot + "/children")["children"];
  std::map<std::string, int64_t> sizes;
  for (const auto& item : children) sizes[item["displayName"]] = item["size"];
  EXPECT_EQ(sizes["big.bin"], static_cast<int64_t>(treeFiles()[5].second.size()));
  EXPECT_EQ(sizes.count("System Volume Information"), 0u);

  // As a client names the folder: C: of the program's machine.
  const std::string dest = machine.windowsPath("curl-copy");
  const auto copied = fetch("-N " + withBody("POST", json{{"destFolderPath", dest}}.dump()),
                            url + "fileSystemHandles/" + contents + "/items/" + fatRoot + "/copyToFolder");
  ASSERT_EQ(copied.status, 200);
  const std::vector<json> events = eventsOf(copied.body);
  ASSERT_GE(events.size(), 3u);
  double before = 0;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_GE(events[i]["progress"].get<double>(), before);
    before = events[i]["progress"];
  }
  EXPECT_EQ(events.back()["progress"].get<double>(), 1.0);
  EXPECT_EQ(events.back()["result"]["status"], 200) << events.back().dump();
  const std::string path = json::parse(events.back()["result"]["bodyJson"].get<std::string>())["path"];
  EXPECT_EQ(fs::path(path).parent_path(), machine.hostFolder("curl-copy"));
  EXPECT_EQ(strxtest::runTool("diff -r " + shellQuote(image.tree) + " " + shellQuote(path) + " >&2").exitCode, 0);

  EXPECT_EQ(fetch("-X DELETE", url + "fileSystemHandles/" + contents).status, 204);
  EXPECT_EQ(fetch("", url + "fileSystemHandles/" + contents + "/items/root/children").status, 404);
}

}  // namespace
