// Storages and servers changed the way an attacker would, against the real
// programs: hostile_storages.py says what each case changes and checks.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "strxtest/NginxServer.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

struct HostileCase {
  const char* name;
  bool webdav;  // goes through the script's recording proxy in front of nginx
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileStorages : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileStorages, HoldAgainstTheRealPrograms) {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  strxtest::TempDir dir;
  std::unique_ptr<strxtest::NginxServer> nginx;
  std::string dav;
  if (GetParam().webdav) {
    nginx = std::make_unique<strxtest::NginxServer>(false, false, true);
    dav = " --dav " + strxtest::shellQuote("http://127.0.0.1:" + std::to_string(nginx->plainPort));
  }
  const strxtest::ToolResult r = strxtest::runTool(
      "python3 restore/tests/hostile_storages.py --tools " + strxtest::shellQuote(std::string(bin) + "/../tools") +
      " --work " + strxtest::shellQuote(dir / "work") + " --case " + GetParam().name + dav + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("held"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileStorages,
                         ::testing::Values(HostileCase{"open-files", false},
                                           HostileCase{"webdav-login-over-http", true},
                                           HostileCase{"webdav-huge-propfind", true},
                                           HostileCase{"oauth-huge-lifetime", false}),
                         [](const ::testing::TestParamInfo<HostileCase>& i) {
                           // "webdav-login-over-http" is WebdavLoginOverHttp.
                           std::string name;
                           bool upper = true;
                           for (const char* c = i.param.name; *c; ++c) {
                             if (*c == '-') {
                               upper = true;
                               continue;
                             }
                             name += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
                             upper = false;
                           }
                           return name;
                         });

}  // namespace
