#include "strx/SmartRuleInfos.h"

#include <utility>

#include "basq/Error.h"

namespace strx {

CSmartRuleInfos::CSmartRuleInfos(const CSmartRuleInfos& o) : basq::IBase(), ISmartRuleInfos(), basq::CBase() {
  for (int i = 0; i < kRoots; ++i) m_roots[i] = o.m_roots[i];
}

CSmartRuleInfos::CSmartRuleInfos(CSmartRuleInfos&& o) noexcept : basq::IBase(), ISmartRuleInfos(), basq::CBase() {
  for (int i = 0; i < kRoots; ++i) m_roots[i] = std::move(o.m_roots[i]);
}

CSmartRuleInfos& CSmartRuleInfos::operator=(const CSmartRuleInfos& o) {
  for (int i = 0; i < kRoots; ++i) m_roots[i] = o.m_roots[i];
  return *this;
}

CSmartRuleInfos& CSmartRuleInfos::operator=(CSmartRuleInfos&& o) noexcept {
  for (int i = 0; i < kRoots; ++i) m_roots[i] = std::move(o.m_roots[i]);
  return *this;
}

basq::P<ISmartRuleInfos> CSmartRuleInfos::deepClone() const { return basq::makeP<CSmartRuleInfos>(*this); }

void CSmartRuleInfos::deepCopyFrom(const ISmartRuleInfos* other) {
  using Getter = basq::P<IVirtualRootFactory> (ISmartRuleInfos::*)() const;
  static const Getter getters[kRoots] = {
      &ISmartRuleInfos::getOutlookVirtualRootFactory,     &ISmartRuleInfos::getWindowsContactsVirtualRootFactory,
      &ISmartRuleInfos::getFavoritesVirtualRootFactory,   &ISmartRuleInfos::getFirefoxVirtualRootFactory,
      &ISmartRuleInfos::getThunderbirdVirtualRootFactory, &ISmartRuleInfos::getChromeVirtualRootFactory,
      &ISmartRuleInfos::getWindowsCommunicationsAppsVirtualRootFactory,
      &ISmartRuleInfos::getMicrosoftEdgeVirtualRootFactory};
  for (int i = 0; i < kRoots; ++i) {
    const basq::P<IVirtualRootFactory> factory = (other->*getters[i])();
    m_roots[i] = factory ? basq::castTo<IVirtualRootFactory>(factory->deepClone()) : basq::P<IVirtualRootFactory>();
  }
}

}  // namespace strx
