#include "hgwy/RMBConfiguration.h"

#include <cstdio>
#include <stdexcept>

#include "basq/TranslationService.h"
#include "win/SystemApi.h"

namespace RescueMediaBuilderLibrary {

std::vector<std::string> makeDefaultExcludedDriverIdPatterns() {
  return {"tomtom", "vmware", "vbox", "sophos", "updatebr.inf", "ntprint.inf", "printer", "androidusbdeviceclass"};
}

bool Configuration::setArchitecture(int32_t architecture) {
  if (architecture == TargetArchitecture::arm64) return false;
  m_architecture = architecture;
  return true;
}

basq::String StatusEvent::getStatusText() const {
  switch (m_status) {
    case 0: return "Initializing";
    case 2: return "Creating";
    case 3: return "Initialization Done";
    case 5: return "Burning";
    case 6: return "Creation Done";
    case -1: return "Creation failed";
    case -2: return "Initialization failed";
    default: return basq::String();
  }
}

basq::String ErrorEvent::getMessage() const {
  switch (m_code) {
    case 0: return "None";
    case -1:
      return m_details.isEmpty() ? basq::String("An unexpected error has occured.")
                                 : "An unexpected error has occured: " + m_details;
    case -2: return "The Windows ADK was not installed with the required options. Please try reinstalling it.";
    case -3: return "Windows ADK not found, please install it.";
    case -4: return "The Windows PE-Add-On for the Windows ADK was not installed. Please try reinstalling it.";
    case -5: return m_details.isEmpty() ? basq::String("Unhandled exception.") : "Unhandled exception: " + m_details;
    default: return basq::String();
  }
}

RescueBuildResult ErrorEvent::getResult() const {
  if (m_result.failed) return m_result;
  return makeRescueBuildResultFromError(getMessage(), -1, nullptr);
}

namespace {

basq::String hex8(int32_t hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
  return basq::String(buf);
}

}  // namespace

basq::String getErrorMessage(const RescueBuildResult& r) {
  if (!r.failed) return basq::String();
  if (!r.hasHresult) return r.message;
  basq::String context = r.context.trimRight();
  if (context.endsWith(u".")) context = context.left(context.size() - 1);
  const basq::String code = "(Code: 0x" + hex8(r.hresult) + ")";
  const uint32_t u = static_cast<uint32_t>(r.hresult);
  if ((u & 0x00AA0000u) == 0x00AA0000u) {
    basq::String text = basq::String::fromUTF8(win::imageMasteringMessage(r.hresult));
    if (text.isEmpty()) {
      if (u == 0xC0AA0202u) text = "There is no media in the device.";
      else if (u == 0xC0AA0203u) text = "The media is not compatible or of unknown physical format.";
      else if (u == 0xC0AA0209u) text = "The drive reported that the media is write protected.";
    }
    return "Error " + context + ": " + (text.isEmpty() ? basq::String() : text + " ") + code;
  }
  basq::String text;
  if (u == 0x80042413u) {
    text = "The device is in use or the system cannot find the disk. Ensure disk is online, disk drivers are "
           "installed and device is not used by another process.";
  } else {
    text = basq::String::fromUTF8(win::systemMessageOfHresult(r.hresult));
    if (text.isEmpty()) text = "Unknown error 0x" + hex8(r.hresult);
  }
  return "Error " + context + ": " + text + " " + code;
}

basq::String getSourceFileName(const RescueBuildResult& r) {
  if (!r.sourceFile) return basq::String();
  std::string file(r.sourceFile);
  size_t cut = file.find_last_of("\\/");
  return basq::String::fromUTF8(cut == std::string::npos ? file : file.substr(cut + 1));
}

void throwAsError(const RescueBuildResult& r, const basq::String& context) {
  basq::String text = getErrorMessage(r);
  if (!context.isEmpty()) text += "; Context: " + context;
  throw std::runtime_error(text.toUTF8());
}

basq::String translateWithGlobalService(const basq::String& text) {
  return basq::ITranslationService::get()->translate(text);
}

void sendEvent(IEventListener* listener, EventBase* event) {
  basq::P<EventBase> held(event);
  if (listener) listener->onEvent(event);
}

}  // namespace RescueMediaBuilderLibrary
