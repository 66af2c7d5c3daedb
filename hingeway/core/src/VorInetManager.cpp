#include "hgwy/VorInetManager.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "basq/TempFile.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/JsonText.h"
#include "hgwy/ProblemReport.h"
#include "vnxr/VorInet.h"

namespace hgwy {

using basq::P;
using basq::String;

namespace {

const Ziza::VorInetAppCommand kContinue("continue");
const Ziza::VorInetAppCommand kExit("exit");

Ziza::VorInetAppCommand commandOf(int32_t result) {
  if (result == vnxr::VRINET_RestartApplication) {
    basq::logInfo(u"vrinet.processMenuItem returned VRINET_RestartApplication. Exiting app.");
    return kExit;
  }
  if (result == vnxr::VRINET_CloseApp) {
    basq::logInfo(u"vrinet.processMenuItem returned VRINET_CloseApp. Exiting.");
    return kExit;
  }
  return kContinue;
}

std::string checkResultJson(const Ziza::VorInetAppCommand& command) {
  Ziza::VorInetCheckResult result;
  result.setAppCommand(command);
  result.knownToBeNotNull = true;
  return Ziza::toJsonText(result.toJson());
}

}  // namespace

win::HWND findMainUiWindow(int64_t processId) {
  std::vector<win::HWND> windows;
  win::EnumWindows(
      [](win::HWND window, win::LPARAM list) -> win::BOOL {
        reinterpret_cast<std::vector<win::HWND>*>(list)->push_back(window);
        return 1;
      },
      reinterpret_cast<win::LPARAM>(&windows));
  for (win::HWND window : windows) {
    uint32_t owner = 0;
    win::GetWindowThreadProcessId(window, &owner);
    win::RECT rect;
    if (int64_t(owner) == processId && win::IsWindowVisible(window) && win::GetWindowRect(window, &rect) &&
        rect.left < rect.right && rect.top < rect.bottom)
      return window;
  }
  return nullptr;
}

void VorInetManager::setProductLanguage(const String& language) { vnxr::CVorInet::get()->setProductLang(language); }

void VorInetManager::setProductVersion(const String& version) { vnxr::CVorInet::get()->setProductVersion(version); }

int32_t VorInetManager::toChannelMenuNumber(const Ziza::VorInetMenuItemId& id) {
  const std::string value = id.getValue();
  if (value == "updateCheck") return 11;
  if (value == "marketplace") return 22;
  if (value == "moreDownloads") return 21;
  if (value == "serviceChannelSettings") return 1;
  if (value == "contactSupport") return 17;
  throw std::invalid_argument("Invalid VorInetMenuItemId value: " + value);
}

std::shared_ptr<Ziza::VorInetMenuItem> VorInetManager::makeMenuItem(const Ziza::VorInetMenuItemId& id) {
  auto item = std::make_shared<Ziza::VorInetMenuItem>();
  item->setMenuItemId(id);
  const String label = id.EqualTo(Ziza::VorInetMenuItemId::ContactSupport())
                           ? translate(u"Contact Support")
                           : vnxr::CVorInet::get()->getMenuItemsTextByMenuID(toChannelMenuNumber(id));
  item->setLabel(label.toUTF8());
  return item;
}

Ziza::VorInetMenuItemList VorInetManager::getMenuItems() {
  using Id = Ziza::VorInetMenuItemId;
  Ziza::VorInetMenuItemList items;
  items.AddLast(makeMenuItem(Id::UpdateCheck()));
  if (vnxr::CVorInet::get()->getMenuItemsCount(1) > 0) {
    items.AddLast(makeMenuItem(Id::Marketplace()));
    items.AddLast(makeMenuItem(Id::MoreDownloads()));
  }
  items.AddLast(makeMenuItem(Id::ServiceChannelSettings()));
  items.AddLast(makeMenuItem(Id::ContactSupport()));
  return items;
}

Ziza::VorInetAppCommand VorInetManager::runCheck(int64_t uiProcessId) {
  m_uiProcessId.store(uiProcessId);
  return commandOf(vnxr::CVorInet::get()->startAllChecks(findMainUiWindow(uiProcessId)));
}

Ziza::VorInetAppCommand VorInetManager::triggerMenuItem(const Ziza::VorInetMenuItemId& id) {
  const int32_t number = toChannelMenuNumber(id);
  const int64_t uiProcessId = m_uiProcessId.load();
  if (uiProcessId == -1)
    throw std::logic_error("vorinet check must have been called before a menu item can be triggered.");
  const win::HWND window = findMainUiWindow(uiProcessId);
  if (!window) throw ApiCoreError::uiWindowNotFound();
  const int32_t result = id.EqualTo(Ziza::VorInetMenuItemId::ContactSupport())
                             ? sendProblemReport(window)
                             : vnxr::CVorInet::get()->processMenuItem(window, number);
  return commandOf(result);
}

int32_t VorInetManager::sendProblemReport(win::HWND parent) {
  basq::logInfo(u"Building report...");
  P<vnxr::CVorInet> channel = vnxr::CVorInet::get();
  channel->problemReportClearFiles();
  {
    const basq::CTempFolder folder(basq::CSystemPaths::getTempFolder(true), String());
    int64_t total = 0;
    ProblemReport report;
    report.collectAttachments();
    for (const P<ProblemReport::Attachment>& attachment : report.getAttachments()) {
      if (attachment->name.isEmpty() || attachment->name.toLower() == u"problemreport.xml") continue;
      const basq::TPathImpl<basq::CWindowsPathTraits> file = folder.getPath() << attachment->name;
      try {
        P<basq::CWindowsFileOutStream> out(new basq::CWindowsFileOutStream(file, true));
        out->write(attachment->content->getData(), int64_t(attachment->content->getUsed()));
        out->close();
      } catch (const std::exception&) {
        // Skipped below unless its file is there.
      }
      try {
        if (!basq::fileExists(file)) continue;
        const int64_t size = P<basq::CWindowsFileInStream>(new basq::CWindowsFileInStream(file))->getLength();
        if (total + size < ProblemReport::kAttachmentBudget) {
          channel->problemReportAddFile(file.toString());
          total += size;
        }
      } catch (const std::exception&) {
        // Left out of the report.
      }
    }
    try {
      channel->problemReportSend(parent);
    } catch (const std::exception& e) {
      basq::logError(e, u"Sending the problem report failed");
    }
    channel->problemReportClearFiles();
  }
  return 0;
}

VorInetCheckTask::VorInetCheckTask(VorInetManager* manager, int64_t uiProcessId) : ThreadTask(u"VorInetCheck") {
  startThread([manager = P<VorInetManager>(manager), uiProcessId](basq::CSignal*) {
    return checkResultJson(manager ? manager->runCheck(uiProcessId) : kContinue);
  });
}

VorInetTriggerMenuItemTask::VorInetTriggerMenuItemTask(VorInetManager* manager, const Ziza::VorInetMenuItemId& id)
    : ThreadTask(u"VorInetTriggerMenuItem") {
  startThread([manager = P<VorInetManager>(manager), id](basq::CSignal*) {
    return checkResultJson(manager ? manager->triggerMenuItem(id) : kContinue);
  });
}

}  // namespace hgwy
