/*
 * Moves a wizard forward and back through pages, pass-through actions and chains of both. A
 * single-page module keeps a position before, on or after its page; a chain keeps an index from -1
 * to the number of sub-modules and hands calls to the current one. NavigateEnd from a sub-module
 * makes the chain leave it and go on to the neighbour within the same call, so one click can pass
 * several modules without a page. Positions survive leaving, and going back relies on that.
 */
#include "paneli/UIModules.h"

namespace paneli {

// --- single page

CSinglePageUIModule::CSinglePageUIModule(IUIPage* page) : m_page(page) { m_page->setPageOwnerWeak(this); }

CSinglePageUIModule::~CSinglePageUIModule() {
  // The page holds a plain pointer to this module, so it must be cleared if the page lives longer.
  // When the page went first, detachPage has already emptied m_page.
  if (m_page) m_page->setPageOwnerWeak(nullptr);
}

void CSinglePageUIModule::setAutoShowHidePages(bool autoShowHide) {
  if (m_page) m_page->setAutoShowHide(autoShowHide);
}

bool CSinglePageUIModule::getAutoShowHidePages() const { return m_page ? m_page->getAutoShowHide() : true; }

void CSinglePageUIModule::resetState() {
  // The page is not left here: a caller standing on it must call leave before resetState, as the
  // chain does.
  m_position = BeforePage;
  if (m_page) m_page->resetState();
}

void CSinglePageUIModule::enter(IUIModuleContext* context, IUIPage::NavDirection direction) {
  m_context = context;
  // Applies to a module that was left while on its page and is now resumed. Otherwise the page
  // waits for nextPage, which uses the direction stored below.
  if (m_position == OnPage && m_page) m_page->enter(m_context.get(), direction);
  m_enterDirection = direction;
}

void CSinglePageUIModule::leave(IUIPage::NavDirection direction) {
  // After nextPage or prevPage has returned NavigateEnd the position is no longer OnPage, so the
  // page is not left twice.
  if (m_position == OnPage && m_page) m_page->leave(direction);
  m_context = nullptr;
}

bool CSinglePageUIModule::confirmAbort() { return m_position == OnPage && m_page ? m_page->confirmAbort() : true; }

IUIModule::NavigateResult CSinglePageUIModule::nextPage() {
  if (!m_page) {
    m_position = AfterPage;
    return NavigateEnd;
  }
  switch (m_position) {
    case BeforePage:
      // A skipped page is neither entered nor verified; skipped_updateData is its one chance to
      // act on the way forward.
      if (m_page->shouldBeSkipped()) {
        m_page->skipped_updateData();
        m_position = AfterPage;
        return NavigateEnd;
      }
      // The position changes after enter has succeeded. If enter throws, it stays BeforePage and a
      // later leave does not touch a page that was not entered.
      m_page->enter(m_context.get(), m_enterDirection);
      m_position = OnPage;
      return NavigateMoved;
    case OnPage:
      // A refusal changes nothing, so the next call verifies again.
      if (!m_page->verifyAndStoreData()) return NavigateRefused;
      m_page->leave(IUIPage::NavForward);
      m_position = AfterPage;
      return NavigateEnd;
    default:
      return NavigateEnd;
  }
}

IUIModule::NavigateResult CSinglePageUIModule::prevPage() {
  if (!m_page) {
    m_position = BeforePage;
    return NavigateEnd;
  }
  switch (m_position) {
    case AfterPage:
      // Asked anew, since the answer may have changed since the way forward. A page skipped going
      // back gets no skipped_updateData.
      if (!m_page->shouldBeSkipped()) {
        m_page->enter(m_context.get(), IUIPage::NavBackward);
        m_position = OnPage;
        return NavigateMoved;
      }
      m_position = BeforePage;
      return NavigateEnd;
    case OnPage:
      // Going back does not verify, so unfinished input cannot hold the user on the page.
      m_page->leave(IUIPage::NavBackward);
      m_position = BeforePage;
      return NavigateEnd;
    default:
      return NavigateEnd;
  }
}

basq::P<CUIPageInfo> CSinglePageUIModule::getPageInfo() {
  return m_position == OnPage && m_page ? m_page->getPageInfo() : basq::P<CUIPageInfo>(new CUIPageInfo);
}

basq::String CSinglePageUIModule::getPageName() { return m_page ? m_page->getPageName() : basq::String(); }

bool CSinglePageUIModule::hasAnyPages() { return m_page && !m_page->shouldBeSkipped(); }

// Asks for a page still ahead, so it is false while on the page. A chain adds up its sub-modules'
// answers on this basis.
bool CSinglePageUIModule::hasNextPage() { return m_position == BeforePage && hasAnyPages(); }

bool CSinglePageUIModule::hasPrevPage() { return m_position == AfterPage && hasAnyPages(); }

// --- gateway

IUIModule::NavigateResult CGatewayUIModule::nextPage() {
  if (!m_passed) {
    // Set before the action, so that it does not run again if it throws or itself leads to another
    // nextPage. The next enter clears the flag, and each forward pass runs the action once.
    m_passed = true;
    onPassThrough();
  }
  return NavigateEnd;
}

// --- chain

CUIModuleChain::CUIModuleChain(const CUIModuleChain& o)
    : basq::CBase(),
      m_subModules(o.m_subModules),
      m_currentIndex(o.m_currentIndex),
      m_currentModule(o.m_currentModule),
      m_context(o.m_context),
      m_autoShowHidePages(o.m_autoShowHidePages) {}

// The sub-modules are shared with o, not duplicated: both chains then move the same module objects
// and their positions, while each has its own index.
CUIModuleChain& CUIModuleChain::operator=(const CUIModuleChain& o) {
  m_subModules = o.m_subModules;
  m_currentIndex = o.m_currentIndex;
  m_currentModule = o.m_currentModule;
  m_context = o.m_context;
  m_autoShowHidePages = o.m_autoShowHidePages;
  return *this;
}

int CUIModuleChain::addSubModule(IUIModule* module) {
  // Returns the new module's index, the number canUseSubModule will later be asked about.
  m_subModules.add(basq::P<IUIModule>(module));
  return getSubModuleCount() - 1;
}

int CUIModuleChain::addSinglePageSubModule(IUIPage* page) { return addSubModule(new CSinglePageUIModule(page)); }

int CUIModuleChain::getNextSubModuleIndex(int index) {
  // Takes -1 up to the count and returns the count when nothing usable follows. With four
  // sub-modules and 2 unusable, 1 leads to 3 and 3 leads to 4.
  if (index >= getSubModuleCount()) return index;
  do ++index;
  while (index < getSubModuleCount() && !canUseSubModule(index));
  return index;
}

int CUIModuleChain::getPrevSubModuleIndex(int index) {
  // The mirror image, ending at -1. With 2 unusable, 4 leads to 3, 3 to 1 and 0 to -1.
  if (index < 0) return index;
  do --index;
  while (index >= 0 && !canUseSubModule(index));
  return index;
}

void CUIModuleChain::setAutoShowHidePages(bool autoShowHide) {
  m_autoShowHidePages = autoShowHide;
  // Reaches the sub-modules present now; those added later keep their own setting.
  for (const auto& m : m_subModules) m->setAutoShowHidePages(autoShowHide);
}

void CUIModuleChain::resetState() {
  // Left before the resets below: a single-page module that is reset first is no longer OnPage and
  // would not leave its page.
  if (m_currentModule) {
    m_currentModule->leave(IUIPage::NavDirect);
    m_currentModule = nullptr;
  }
  m_currentIndex = -1;
  for (const auto& m : m_subModules) m->resetState();
}

void CUIModuleChain::enter(IUIModuleContext* context, IUIPage::NavDirection direction) {
  m_context = context;
  try {
    onEnter();
  } catch (const std::exception&) {
    // A failed onEnter leaves the chain without a context, and the current sub-module is not
    // entered.
    m_context = nullptr;
    throw;
  }
  // There is a current sub-module here if the chain was left midway; it resumes. On a fresh chain
  // the first nextPage enters one.
  if (m_currentModule) m_currentModule->enter(m_context.get(), direction);
}

void CUIModuleChain::leave(IUIPage::NavDirection direction) {
  // The current module and index are kept, so that a later enter can carry on from the same place.
  if (m_currentModule) m_currentModule->leave(direction);
  try {
    onLeave();
  } catch (const std::exception&) {
    m_context = nullptr;
    throw;
  }
  m_context = nullptr;
}

bool CUIModuleChain::confirmAbort() { return m_currentModule ? m_currentModule->confirmAbort() : true; }

IUIModule::NavigateResult CUIModuleChain::nextPage() {
  for (;;) {
    if (m_currentModule) {
      const NavigateResult r = m_currentModule->nextPage();
      // Moved and Refused both mean the sub-module stays current, so they go straight to the
      // caller.
      if (r != NavigateEnd) return r;
      m_currentModule->leave(IUIPage::NavForward);
      m_currentModule = nullptr;
    }
    // Stops at the count, so repeated calls past the end keep returning NavigateEnd and prevPage
    // can still step back onto the last sub-module.
    if (m_currentIndex < getSubModuleCount()) m_currentIndex = getNextSubModuleIndex(m_currentIndex);
    if (!isValidSubModuleIndex(m_currentIndex)) return NavigateEnd;
    m_currentModule = m_subModules[static_cast<size_t>(m_currentIndex)];
    // Entering shows no page yet; the next turn of the loop asks for it. With a gateway at 0 and a
    // page at 1, one call from -1 runs the gateway and lands on the page.
    m_currentModule->enter(m_context.get(), IUIPage::NavForward);
  }
}

IUIModule::NavigateResult CUIModuleChain::prevPage() {
  for (;;) {
    if (m_currentModule) {
      const NavigateResult r = m_currentModule->prevPage();
      if (r != NavigateEnd) return r;
      m_currentModule->leave(IUIPage::NavBackward);
      m_currentModule = nullptr;
    }
    if (m_currentIndex < 0) return NavigateEnd;
    m_currentIndex = getPrevSubModuleIndex(m_currentIndex);
    if (!isValidSubModuleIndex(m_currentIndex)) return NavigateEnd;
    m_currentModule = m_subModules[static_cast<size_t>(m_currentIndex)];
    // The sub-module must still stand at its end from the way forward: a single-page module yields
    // its page from AfterPage, but returns NavigateEnd from BeforePage.
    m_currentModule->enter(m_context.get(), IUIPage::NavBackward);
  }
}

basq::P<CUIPageInfo> CUIModuleChain::getPageInfo() {
  return m_currentModule ? m_currentModule->getPageInfo() : basq::P<CUIPageInfo>(new CUIPageInfo);
}

basq::String CUIModuleChain::getPageName() {
  return m_currentModule ? m_currentModule->getPageName() : basq::String();
}

bool CUIModuleChain::hasAnyPages() {
  // The current sub-module counts even if canUseSubModule has since ruled it out, which the loop
  // would miss.
  if (m_currentModule && m_currentModule->hasAnyPages()) return true;
  for (int i = getNextSubModuleIndex(-1); isValidSubModuleIndex(i); i = getNextSubModuleIndex(i))
    if (m_subModules[static_cast<size_t>(i)]->hasAnyPages()) return true;
  return false;
}

bool CUIModuleChain::hasExactlyOnePage() {
  int count = 0;
  for (int i = getNextSubModuleIndex(-1); isValidSubModuleIndex(i); i = getNextSubModuleIndex(i)) {
    IUIModule* m = m_subModules[static_cast<size_t>(i)].get();
    // Gateways and skipped pages do not count, so a gateway, a page and a gateway make exactly one
    // page.
    if (!m->hasAnyPages()) continue;
    // A nested chain with several pages settles the answer at once.
    if (!m->hasExactlyOnePage()) return false;
    if (++count == 2) return false;
  }
  return count == 1;
}

bool CUIModuleChain::hasNextPage() {
  if (m_currentIndex >= getSubModuleCount()) return false;
  if (m_currentModule && m_currentModule->hasNextPage()) return true;
  // Later sub-modules count if they report a page ahead. One that was backed out of stands at
  // BeforePage again and so counts once more.
  for (int i = getNextSubModuleIndex(m_currentIndex); isValidSubModuleIndex(i); i = getNextSubModuleIndex(i))
    if (m_subModules[static_cast<size_t>(i)]->hasNextPage()) return true;
  return false;
}

bool CUIModuleChain::hasPrevPage() {
  if (m_currentIndex < 0) return false;
  if (m_currentModule && m_currentModule->hasPrevPage()) return true;
  // Counts sub-modules that were passed and can show a page going back; gateways report none, so a
  // first page behind a gateway has no previous page.
  for (int i = getPrevSubModuleIndex(m_currentIndex); isValidSubModuleIndex(i); i = getPrevSubModuleIndex(i))
    if (m_subModules[static_cast<size_t>(i)]->hasPrevPage()) return true;
  return false;
}

}  // namespace paneli
