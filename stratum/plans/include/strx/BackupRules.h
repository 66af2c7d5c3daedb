#pragma once
// One side of a file plan's selection: the user rules in force (stored with
// the plan, evaluated by a run) and the default rules the system proposes
// (built at run time, never stored). Defaults reach the user rules only by
// rule ID: restoreDefaults appends those no user rule carries an ID of,
// updateDefaultInstances swaps matching user entries for the defaults.
//
// No lock: the owning plan serialises access.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "strx/PlanInterfaces.h"
#include "strx/Rule.h"

namespace strx {

class CBackupRules : public basq::CBase, public virtual IBackupRules {
 public:
  CBackupRules() = default;
  // Copies both lists of the other (rule copies share their file sets).
  explicit CBackupRules(const IBackupRules& other) { deepCopyFrom(&other); }
  CBackupRules(const CBackupRules& o) : CBackupRules(static_cast<const IBackupRules&>(o)) {}
  CBackupRules& operator=(const CBackupRules&) = delete;
  ~CBackupRules() override = default;

  void add(CRule* rule) override;
  // Removes the first user entry that is this very object.
  void remove(CRule* rule) override;
  void clear() override;
  void addDefault(CRule* rule) override;
  void clearDefaults() override;
  void restoreDefaults() override;
  void updateDefaultInstances() override;
  basq::P<basq::ITEnum<basq::P<CRule>>> getIEnum() const override;
  basq::P<basq::ITEnum<basq::P<CRule>>> getDefaultsIEnum() const override;
  basq::P<IBackupRules> deepClone() const override;
  void deepCopyFrom(const IBackupRules* other) override;

  // The position of the first user rule carrying either ID, or -1.
  int64_t findRule(const basq::String& id1, const basq::String& id2) const;

 private:
  basq::TArray<basq::P<CRule>> m_rules;
  basq::TArray<basq::P<CRule>> m_defaults;
};

}  // namespace strx
