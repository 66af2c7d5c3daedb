#pragma once
// The default exclusions of file plans that every plan keeps and the user
// is never offered (the system's page and hibernation files, boot files and
// the like): added to each engine plan made from an API plan, left out of
// the exclusions recommended for new plans.

#include <vector>

#include "basq/Base.h"
#include "basq/String.h"

namespace strx {
class CRule;
class IBackupRules;
}  // namespace strx

namespace hgwy {

class FixedDefaultExclusionManager : public basq::CBase {
 public:
  static basq::P<FixedDefaultExclusionManager> get();

  // A fresh copy of each fixed rule, in the default rules' order.
  void addFixedDefaultExclusions(strx::IBackupRules& rules) const;

  // An excluding rule whose first or second id ends with one of the fixed
  // ids (case-sensitive).
  static bool isFixedDefaultExclusionRule(const strx::CRule& rule);
  static bool isFixedDefaultExclusionId(const basq::String& id);

 private:
  FixedDefaultExclusionManager();
  std::vector<basq::P<strx::CRule>> m_rules;
};

}  // namespace hgwy
