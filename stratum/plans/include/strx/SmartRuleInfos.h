#pragma once
// The application-data roots a file plan's smart rules back up: for each
// of eight applications the factory of the virtual root its data appears
// under (null: not backed up through a root).

#include "basq/Base.h"
#include "strx/PlanInterfaces.h"

namespace strx {

class CSmartRuleInfos : public basq::CBase, public virtual ISmartRuleInfos {
 public:
  CSmartRuleInfos() = default;
  // Owns clones of the other's factories.
  explicit CSmartRuleInfos(const ISmartRuleInfos& other) { deepCopyFrom(&other); }
  // Copies share the factories.
  CSmartRuleInfos(const CSmartRuleInfos& o);
  CSmartRuleInfos(CSmartRuleInfos&& o) noexcept;
  CSmartRuleInfos& operator=(const CSmartRuleInfos& o);
  CSmartRuleInfos& operator=(CSmartRuleInfos&& o) noexcept;
  ~CSmartRuleInfos() override = default;

#define STRX_SMART_ROOT(Name, index)                                                                 \
  basq::P<IVirtualRootFactory> get##Name##VirtualRootFactory() const override { return m_roots[index]; } \
  void set##Name##VirtualRootFactory(IVirtualRootFactory* f) override { m_roots[index] = f; }
  STRX_SMART_ROOT(Outlook, 0)
  STRX_SMART_ROOT(WindowsContacts, 1)
  STRX_SMART_ROOT(Favorites, 2)
  STRX_SMART_ROOT(Firefox, 3)
  STRX_SMART_ROOT(Thunderbird, 4)
  STRX_SMART_ROOT(Chrome, 5)
  STRX_SMART_ROOT(WindowsCommunicationsApps, 6)
  STRX_SMART_ROOT(MicrosoftEdge, 7)
#undef STRX_SMART_ROOT

  basq::P<ISmartRuleInfos> deepClone() const override;
  // Each factory becomes a clone of the other's (null stays null); a clone
  // that is no root factory is a CCastError, with the earlier fields done.
  void deepCopyFrom(const ISmartRuleInfos* other) override;

 private:
  static constexpr int kRoots = 8;
  basq::P<IVirtualRootFactory> m_roots[kRoots];
};

}  // namespace strx
