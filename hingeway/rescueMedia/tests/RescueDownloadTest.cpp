// Component downloads: resumed across runs (a run killed mid-download
// included), whole again when the server's file changed, right even from a
// server that ignores Range.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "RescueControlWorld.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/WaitFor.h"

namespace {

using namespace rescuetest;
using strxtest::readFile;
using strxtest::writeFile;
namespace fs = std::filesystem;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return s;
}

class RescueDownload : public ControlWorld {
 protected:
  RescueDownload() : data(pattern(300000)) {
    writeFile(nginx.wwwFolder() + "/components/data.bin", data);
    fs::create_directories(served.path());
    writeFile(served.file("data.bin"), data);
  }
  void downloadFrom(const std::string& url) {
    control("missing", "{\"commands\":[{\"command\":\"download\",\"params\":{\"componentName\":\"Data\",\"url\":\"" +
                           url + "\",\"filename\":\"data.bin\",\"sha256\":\"" + sha256Hex(data) + "\"}}]}");
  }
  Creator::Status runOnce() {
    basq::P<Creator> creator = makeCreator();
    creator->start();
    return run(*creator);
  }
  // The server's lines of this run (python): "METHOD PATH RANGE".
  static std::vector<std::string> linesOf(strxtest::ServerProcess& server) {
    std::vector<std::string> out;
    for (std::string line; !(line = server.readLine(300)).empty();) out.push_back(line);
    return out;
  }
  std::string props() const { return readFile(downloads("data.bin.props")); }
  void setProp(const std::string& from, const std::string& to) const {
    std::string text = props();
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    writeFile(downloads("data.bin.props"), text);
  }
  void truncateTo(size_t n, char fill = 0) const {
    std::string kept = readFile(downloads("data.bin")).substr(0, n);
    if (fill) kept.assign(n, fill);
    writeFile(downloads("data.bin"), kept);
  }

  const std::string data;
  strxtest::TempDir served;
};

TEST_F(RescueDownload, ResumesFromNginxAndDownloadsWholeWhenTheFileChanged) {
  downloadFrom(componentUrl("data.bin"));
  ASSERT_EQ(runOnce().result, 1);
  ASSERT_EQ(readFile(downloads("data.bin")), data);
  EXPECT_NE(props().find("\"length\" : 300000"), std::string::npos) << props();

  struct Case {
    const char* name;
    std::function<void()> change;
    const char* range;  // the GET's Range header as logged; null: no GET
  };
  const std::vector<Case> cases = {
      {"complete", [] {}, nullptr},
      {"partial", [&] { truncateTo(100000); }, "\"bytes=100000-\" 206"},
      {"changed etag", [&] { truncateTo(100000); setProp("\"etag\" : \"", "\"etag\" : \"x"); }, "\"-\" 200"},
      {"changed url", [&] { truncateTo(100000); setProp("/components/", "/elsewhere/"); }, "\"-\" 200"},
      {"changed length", [&] { truncateTo(100000); setProp("300000", "300001"); }, "\"-\" 200"},
      {"unreadable props", [&] { truncateTo(100000); writeFile(downloads("data.bin.props"), "{"); }, "\"-\" 200"},
      {"props past their bound",
       [&] {
         truncateTo(100000);
         fs::resize_file(downloads("data.bin.props"), 1u << 30);
       },
       "\"-\" 200"},
      {"no props", [&] { truncateTo(100000); fs::remove(downloads("data.bin.props")); }, "\"-\" 200"},
      {"longer than the server's", [&] { writeFile(downloads("data.bin"), data + "tail"); }, "\"-\" 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = accessLines("GET /components/data.bin").size();
    c.change();
    const Creator::Status s = runOnce();
    EXPECT_EQ(s.result, 1) << s.resultMessage.toUTF8();
    EXPECT_EQ(sha256Hex(readFile(downloads("data.bin"))), sha256Hex(data));
    const auto gets = accessLines("GET /components/data.bin");
    if (!c.range) {
      EXPECT_EQ(gets.size(), before) << "nothing downloaded";
    } else {
      ASSERT_EQ(gets.size(), before + 1);
      EXPECT_NE(gets.back().find(c.range), std::string::npos) << gets.back();
    }
    EXPECT_NE(props().find("\"length\" : 300000"), std::string::npos) << props();
  }
}

TEST_F(RescueDownload, AServerThatIgnoresRangeStillGivesTheRightFile) {
  strxtest::ServerProcess server({"python3", "rescueMedia/tests/norange_server.py", served.path().string()});
  downloadFrom("http://127.0.0.1:" + std::to_string(server.port()) + "/data.bin");
  ASSERT_EQ(runOnce().result, 1);
  linesOf(server);
  // What was there is not the file's beginning: a 200 answer replaces it.
  truncateTo(100000, 'Z');
  const Creator::Status s = runOnce();
  EXPECT_EQ(s.result, 1) << s.resultMessage.toUTF8();
  const auto lines = linesOf(server);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "HEAD /data.bin -");
  EXPECT_EQ(lines[1], "GET /data.bin bytes=100000-");
  EXPECT_EQ(readFile(downloads("data.bin")), data);
  // A later run finds it complete.
  EXPECT_EQ(runOnce().result, 1);
  EXPECT_EQ(linesOf(server), std::vector<std::string>{"HEAD /data.bin -"});
}

TEST_F(RescueDownload, WithoutAContentLengthAFileIsNeverComplete) {
  strxtest::ServerProcess server(
      {"python3", "rescueMedia/tests/norange_server.py", served.path().string(), "--no-length"});
  downloadFrom("http://127.0.0.1:" + std::to_string(server.port()) + "/data.bin");
  ASSERT_EQ(runOnce().result, 1);
  EXPECT_EQ(readFile(downloads("data.bin")), data);
  EXPECT_NE(props().find("\"length\" : -1"), std::string::npos) << props();
  linesOf(server);
  EXPECT_EQ(runOnce().result, 1);
  EXPECT_EQ(linesOf(server), (std::vector<std::string>{"HEAD /data.bin -", "GET /data.bin bytes=300000-"}));
  EXPECT_EQ(readFile(downloads("data.bin")), data);
}

// The tool runs the creator as the rescue task does; killed mid-download,
// the next run resumes where the file ends.
TEST_F(RescueDownload, KilledMidDownloadTheNextRunResumes) {
  const std::string big = pattern(768 << 10);
  writeFile(nginx.wwwFolder() + "/slow/big.bin", big);
  control("missing", "{\"commands\":[{\"command\":\"download\",\"params\":{\"componentName\":\"Big\",\"url\":\"https://"
                     "127.0.0.1:" + std::to_string(nginx.tlsPort) + "/slow/big.bin\",\"filename\":\"big.bin\",\"sha256\":\"" +
                         sha256Hex(big) + "\"}}]}");
  const char* binaryDir = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_NE(binaryDir, nullptr);
  const std::vector<std::string> tool{std::string(binaryDir) + "/../tools/strx_rescue_media", "--from-control",
                                      "--disc", "rec1", "--control-url", apiUrl()};
  {
    strxtest::ServerProcess first(tool, false);
    // Killed once a part of the file is there.
    ASSERT_TRUE(strxtest::waitFor(
        "100000 bytes of big.bin downloaded (bytes, -1 without a file)",
        [&] {
          std::error_code error;
          const uintmax_t size = fs::file_size(downloads("big.bin"), error);
          return error ? int64_t(-1) : int64_t(size);
        },
        [](int64_t size) { return size >= 100000; }, std::chrono::seconds(300)));
    ::kill(first.pid(), SIGKILL);
  }
  const uintmax_t kept = fs::file_size(downloads("big.bin"));
  ASSERT_LT(kept, big.size());
  strxtest::ServerProcess second(tool, false);
  std::string line;
  while ((line = second.readLine(300000)).rfind("result ", 0) != 0 && !line.empty()) {
  }
  EXPECT_EQ(line, "result 1: ");
  EXPECT_EQ(sha256Hex(readFile(downloads("big.bin"))), sha256Hex(big));
  const auto gets = accessLines("GET /slow/big.bin");
  ASSERT_EQ(gets.size(), 2u) << nginx.accessLog();
  EXPECT_NE(gets[1].find("\"bytes=" + std::to_string(kept) + "-\" 206"), std::string::npos) << gets[1];
}

}  // namespace
