/*
 * Keeps one wizard module active and swaps it for another as one operation. The old module is
 * first walked to its end, which gives its pages the chance to refuse; then the new one is reset,
 * entered and moved onto its first page. If starting the new module fails, the previous one is
 * started again in its old context and the error still reaches the caller.
 */
#include "paneli/UIModule.h"

#include "basq/Error.h"
#include "basq/Log.h"

namespace paneli {

CActiveUIModuleSlot::~CActiveUIModuleSlot() {
  try {
    // NavDirect walks with nextPage, so remaining pages may still verify and store their data;
    // force then leaves even if one refuses.
    tryClear(true, IUIPage::NavDirect);
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("lwc::CActiveUIModuleSlot");
  }
}

bool CActiveUIModuleSlot::walkOut(bool force, IUIPage::NavDirection direction) {
  for (;;) {
    const IUIModule::NavigateResult r =
        direction == IUIPage::NavBackward ? m_module->prevPage() : m_module->nextPage();
    if (r == IUIModule::NavigateMoved) continue;
    if (r == IUIModule::NavigateRefused && !force) return false;
    break;
  }
  m_module->leave(direction);
  m_module = nullptr;
  return true;
}

bool CActiveUIModuleSlot::tryClear(bool force, IUIPage::NavDirection direction) {
  if (!m_module) return true;
  return walkOut(force, direction);
}

bool CActiveUIModuleSlot::tryAssign(IUIModule* module, IUIModuleContext* context,
                                    IUIPage::NavDirection direction) {
  // Held here because walkOut drops m_module, which may be the last other reference to the module
  // needed for a restore.
  const basq::P<IUIModule> previous = m_module;
  const basq::P<IUIModuleContext> previousContext = m_context;
  if (m_module && !walkOut(false, direction)) return false;
  bool entered = false;
  try {
    m_module = module;
    m_context = context;
    m_module->resetState();
    m_module->enter(m_context.get(), direction);
    entered = true;
    const IUIModule::NavigateResult r = m_module->nextPage();
    if (r != IUIModule::NavigateMoved)
      throw basq::CError("Internal error: new module's nextPage returned " + basq::toString(static_cast<int>(r)));
    return true;
  } catch (const std::exception& e) {
    basq::logError(e, "Exception in CActiveUIModuleSlot::tryAssign. Restoring previous module.", basq::String());
    if (entered) {
      try {
        m_module->leave(IUIPage::NavDirect);
      } catch (const std::exception& cleanup) {
        basq::logError(cleanup, "Exception during error cleanup in CActiveUIModuleSlot::tryAssign. Ignoring.",
                       basq::String());
      }
    }
    // Cleared before the nested call, which then has no failed module to walk out and no previous
    // one to restore: the recursion stops after one level.
    m_module = nullptr;
    if (previous) {
      try {
        tryAssign(previous.get(), previousContext.get(), IUIPage::NavDirect);
      } catch (const std::exception& restore) {
        basq::logError(restore,
                       "Exception trying to restore old module in CActiveUIModuleSlot::tryAssign error handling. "
                       "Ignoring.",
                       basq::String());
      }
    } else {
      m_context = nullptr;
    }
    throw;
  }
}

}  // namespace paneli
