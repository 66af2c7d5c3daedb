#include <gtest/gtest.h>

#include "TestPlans.h"
#include "basq/Error.h"
#include "strx/DefaultFolders.h"
#include "strx/IDGenerator.h"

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

// Every place that makes a name of a plan ID refuses the same IDs; the
// IDs new plans get pass.
TEST(PlanFolders, PlanIDsThatCannotBeNames) {
  const struct {
    String id;
    bool usable;
  } cases[] = {
      {u"", false},          {u".", false},        {u"..", false},          {u"a/b", false},
      {u"a\\b", false},      {u"c:", false},       {u"x:y", false},         {u"tab\tname", false},
      {u"del\x7f", false},   {u"line\nbreak", false}, {u"plan-1", true},   {u"Mein Plan (2)", true},
      {u"...x", true},       {u"3f2a9c0d12", true},
  };
  for (const auto& c : cases) {
    if (c.usable)
      EXPECT_NO_THROW(strx::checkPlanIDUsableAsName(c.id)) << c.id.toUTF8();
    else
      EXPECT_THROW(strx::checkPlanIDUsableAsName(c.id), basq::CBadPathError) << c.id.toUTF8();
  }
  EXPECT_NO_THROW(strx::checkPlanIDUsableAsName(strx::CIDGenerator::newID()));
}
