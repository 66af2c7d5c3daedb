#include <gtest/gtest.h>

#include "TestPlans.h"
#include "basq/Error.h"
#include "strx/DefaultFolders.h"

using basq::String;

// A plan ID from a stored plan becomes a folder name: only a name that
// stays one entry inside the parent is taken.
TEST(PlanFolders, OnlyAPlainNameBecomesThePlanFolder) {
  const strx::FolderPath parent(String("C:\\ProgramData\\plans"));
  strxtest::plans::CTestImagePlan plain(String("3f2a-plan_1"));
  EXPECT_EQ(strx::getPlanFolder(parent, &plain).toString(), String("C:\\ProgramData\\plans\\3f2a-plan_1"));
  const String bad[] = {u"..", u".", u"..\\..\\Windows", u"a\\b", u"a/b", u"C:", u"x:y", u"name.", u"tab\tname",
                        String(u"a") + String(std::u16string(1, u'\0')) + String(u"b")};
  for (const String& id : bad) {
    strxtest::plans::CTestImagePlan plan(id);
    EXPECT_THROW(strx::getPlanFolder(parent, &plan), basq::CBadPathError) << id.toUTF8();
  }
}
