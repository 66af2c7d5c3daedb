#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "strxtest/RunTool.h"
#include "strxtest/SimulatedMachine.h"
#include "win/RegistryHive.h"

namespace {

using namespace win;

TEST(RegistryHive, RefusesBinaryDataThatIsNotPairsOfHexDigits) {
  strxtest::SimulatedMachine machine(false);
  CRegistryHive hive("HKLM");
  const std::string text =
      "[Software\\Kit]\nGood=binary:007fFF\nLetters=binary:zz\nSign=binary:-1\nBlank=binary: f\nOdd=binary:abc\n";
  strxtest::writeFile(hive.filePath(), text);
  const auto good = hive.getValue("Software\\Kit", "Good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->type, RegType::binary);
  EXPECT_EQ(good->data, std::string("\x00\x7f\xff", 3));
  // A runtime_error, which the registry's callers report as a registry failure.
  for (const char* name : {"Letters", "Sign", "Blank", "Odd"})
    EXPECT_THROW(hive.getValue("Software\\Kit", name), std::runtime_error) << name;
  EXPECT_EQ(strxtest::readFile(hive.filePath()), text);
}

}  // namespace
