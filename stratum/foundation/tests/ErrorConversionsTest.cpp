#include <gtest/gtest.h>

#include <typeinfo>

#include "strx/ErrorConversions.h"
#include "strx/ImageBackupErrors.h"
#include "strx/VolumeLostError.h"

using basq::CError;
using basq::CProps;
using namespace strx;

namespace {

// The class throwWithBetterTypeIfPossible throws, or null when it returns.
const std::type_info* betterType(const CError& e, CProps* thrownProps = nullptr) {
  try {
    throwWithBetterTypeIfPossible(e);
  } catch (const CError& thrown) {
    if (thrownProps) *thrownProps = thrown.getProps();
    return &typeid(thrown);
  }
  return nullptr;
}

CProps fsProblem(int problem) { return CProps{{basq::CFileSystemError::paramProblem(), basq::toString(problem)}}; }

}  // namespace

TEST(ThrowWithBetterType, BackupCodesAndFileSystemProblems) {
  struct Case {
    const char* domain;
    int64_t code;
    CProps props;
    const std::type_info* type;
  };
  const Case cases[] = {
      {"basqbck", 1, {{"a", "b"}}, &typeid(CSpaceExceededError)},
      {"basqbck", 2, {}, nullptr},
      {"basqbck", 3, {}, nullptr},
      {"basqbck", 5, {}, &typeid(CImageBackupAllSourceVolumesInaccessibleError)},
      {"basqbck", 9, {}, nullptr},
      {"basqbck", 11, {}, &typeid(CVolumeLostError)},
      {"basqbck", 12, {}, nullptr},
      {"basqbck", 12, fsProblem(4), nullptr},
      {"filesystem", 4, fsProblem(4), &typeid(CSpaceExceededError)},
      {"sqlite", 10, fsProblem(8), &typeid(CVolumeLostError)},
      {"filesystem", 1, fsProblem(1), nullptr},
      {"other", 1, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(basq::String(c.domain).toUTF8() + ":" + std::to_string(c.code));
    CProps thrown;
    const std::type_info* type = betterType(CError("m", c.domain, c.code, c.props), &thrown);
    if (!c.type) {
      EXPECT_EQ(type, nullptr);
      continue;
    }
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, *c.type);
    EXPECT_EQ(thrown, c.props);
  }
}
