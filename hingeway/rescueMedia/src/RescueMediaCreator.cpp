// The control loop: start, the event queue, the control request and its
// commands, messages, the end of a run and the progress model.

#include "hgwy/RescueMediaCreator.h"

#include <algorithm>
#include <mutex>

#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Map.h"
#include "basq/SystemInfo.h"
#include "basq/SystemPaths.h"
#include "hgwy/ApiCoreError.h"
#include "netloom/HTTPUtils.h"
#include "strx/AppConfig.h"

namespace hgwy {

using namespace RescueMediaBuilderLibrary;

namespace {

// A user message, in UTF-16 units, as its placeholders may make it: far
// above any message a person reads in a dialog.
constexpr size_t kMaxUserMessageLength = 65536;
// What a screen shows of a message, in UTF-16 units: a full-HD screen in the
// smallest dialog font (8 by 16 pixels) holds 240 columns of 67 lines, some
// 16,000 characters. A longer message is cut there and marked.
constexpr size_t kMaxShownMessageLength = 16384;
// Each placeholder is looked for in the whole text; the service's messages
// name one or two.
constexpr size_t kMaxPlaceholders = 1024;

// The text cut to what a screen shows, never inside a surrogate pair.
basq::String cutForScreen(const basq::String& text, bool cut = false) {
  if (!cut && text.length() <= kMaxShownMessageLength) return text;
  size_t keep = std::min(text.length(), kMaxShownMessageLength);
  if (keep > 0 && keep < text.length() && text[keep - 1] >= 0xd800 && text[keep - 1] <= 0xdbff) --keep;
  return text.left(keep) + u" [\u2026]";
}

std::mutex g_textsMutex;
RescueMediaCreator::UserFacingText g_userFacingTexts;

basq::String defaultUserFacingText(const std::exception& e) {
  if (const auto* c = dynamic_cast<const basq::CError*>(&e)) return c->getMessage();
  basq::String text = basq::String::fromUTF8(e.what());
  // The bridge's own errors carry their code after the message.
  if (dynamic_cast<const ApiCoreError*>(&e))
    if (auto at = text.rfind(" [" + basq::String::fromUTF8(ApiCoreError::domain()) + ":"); at != basq::String::npos)
      text = text.left(at);
  return text;
}

basq::String userFacingText(const std::exception& e) {
  RescueMediaCreator::UserFacingText texts;
  {
    std::lock_guard lock(g_textsMutex);
    texts = g_userFacingTexts;
  }
  return texts ? texts(e) : defaultUserFacingText(e);
}

const char* adkStatusName(int32_t status) {
  static const char* names[] = {"unknown", "missing", "invalid", "missingPE", "ok", "bootstrapFailed"};
  if (status < 0 || status > 5) throw basq::CError("Invalid ADK status: " + basq::toString(status));
  return names[status];
}

// What userHasConfirmedMessage and abort post for update.
enum class UserAction { confirmed, abort };

}  // namespace

class RescueMediaCreator::UserEvent : public EventBase {
 public:
  explicit UserEvent(UserAction action) : action(action) {}
  const UserAction action;
};

// ---- queue and listener

void RescueMediaCreator::EventQueue::onEvent(EventBase* event) {
  basq::CMutexLock lock(m_mutex);
  m_events.emplace_back(event);
}

basq::P<EventBase> RescueMediaCreator::EventQueue::take() {
  basq::CMutexLock lock(m_mutex);
  if (m_events.empty()) return basq::P<EventBase>();
  basq::P<EventBase> e = m_events.front();
  m_events.pop_front();
  return e;
}

void RescueMediaCreator::CRequestDoneListener::onRequestDone(netloom::CNetRequest* request, const basq::CError* error) {
  basq::CMutexLock lock(m_mutex);
  if (m_queue) m_queue->onEvent(new RequestDoneEvent(request, error));
}

void RescueMediaCreator::CRequestDoneListener::detach() {
  basq::CMutexLock lock(m_mutex);
  m_queue = nullptr;
}

// ---- life

void RescueMediaCreator::setUserFacingErrorTexts(UserFacingText texts) {
  std::lock_guard lock(g_textsMutex);
  g_userFacingTexts = std::move(texts);
}

RescueMediaCreator::RescueMediaCreator(const basq::String& language, const WindowsPath& applicationFolder,
                                       int32_t mediaType, int32_t architecture, const RescueBuildOptions& buildOptions,
                                       const basq::String& targetUsbDrive, const basq::String& targetBurnDeviceId)
    : m_mediaType(mediaType),
      m_architecture(architecture),
      m_targetUsbDrive(targetUsbDrive),
      m_targetBurnDeviceId(targetBurnDeviceId),
      m_language(language),
      m_applicationFolder(applicationFolder),
      m_buildOptions(buildOptions),
      m_eventQueue(new EventQueue) {
  m_requestDoneListener = new CRequestDoneListener(m_eventQueue);
  m_downloadFolder = basq::CSystemPaths(strx::CAppConfig::get()->getIDForPaths()).getUserAppStateFolder() << "rescuedl";
}

RescueMediaCreator::~RescueMediaCreator() {
  if (m_requestThread) m_requestThread->stop(false);
  m_requestDoneListener->detach();
  m_builder.reset();
  m_state = StateDone;
}

void RescueMediaCreator::start() {
  if (m_architecture == RescueArchitecture::x86) {
    m_architectureText = "x86";
  } else if (m_architecture == RescueArchitecture::x64) {
    m_architectureText = "x64";
  } else {
    basq::logError("Internal error: unsupported rescue media CPU architecture");
    throw basq::CError("Internal error: unsupported rescue media CPU architecture");
  }
  basq::logInfo("Starting rescue media creation...");
  m_requestThread = new netloom::CAsyncNetRequestThread();
  m_requestThread->start();
  detectAdk();
}

void RescueMediaCreator::getStatus(Status& status) {
  basq::CMutexLock lock(m_statusMutex);
  status.statusText = m_statusText;
  status.stepProgress = m_stepProgress;
  status.overallProgress = m_overallProgress;
  status.userMessage = m_userMessage;
  status.result = m_result;
  status.resultMessage = m_resultMessage;
  status.moreInfoUrl = m_moreInfoUrl;
}

void RescueMediaCreator::userHasConfirmedMessage() { m_eventQueue->onEvent(new UserEvent(UserAction::confirmed)); }

void RescueMediaCreator::abort() { m_eventQueue->onEvent(new UserEvent(UserAction::abort)); }

// ---- one pass

void RescueMediaCreator::update() {
  try {
    while (basq::P<EventBase> event = m_eventQueue->take()) handleEvent(event);
    if (m_state == StateDownloading && m_downloadSink) updateDownloadProgress();
    if (m_state == StateExecuting && m_process && m_process->waitFinished(0)) {
      const int32_t code = m_process->getExitCode();
      onExecutionFinished(code);
    }
  } catch (...) {
    endWithCurrentException("Exception in RescueMediaCreator::update. Aborting.");
  }
}

void RescueMediaCreator::enterState(int32_t state) {
  m_state = state;
  if (m_stateObserver) m_stateObserver(state);
}

void RescueMediaCreator::handleEvent(EventBase* event) {
  // An ended run stays ended: the kit check finishing after an abort, or a
  // late answer, starts nothing (a builder error is only logged).
  if (m_state == StateDone && !dynamic_cast<ErrorEvent*>(event)) return;
  if (auto* done = dynamic_cast<RequestDoneEvent*>(event)) {
    requestDone(done->request, done->error);
  } else if (auto* status = dynamic_cast<StatusEvent*>(event)) {
    onCreatorStatus(*status);
  } else if (auto* error = dynamic_cast<ErrorEvent*>(event)) {
    onCreatorError(*error);
  } else if (auto* progress = dynamic_cast<ProgressEvent*>(event)) {
    onCreatorProgress(*progress);
  } else if (auto* user = dynamic_cast<UserEvent*>(event)) {
    if (user->action == UserAction::confirmed)
      onUserConfirmed();
    else
      onAbort();
  }
}

void RescueMediaCreator::endWithCurrentException(const basq::String& logText) {
  try {
    throw;
  } catch (const std::exception& e) {
    basq::logError(e, logText);
    finishWithError(e, false);
  } catch (...) {
    const basq::CError unknown("Unknown exception");
    basq::logError(unknown, logText);
    finishWithError(unknown, false);
  }
}

void RescueMediaCreator::requestDone(netloom::CNetRequest* request, const basq::CError* error) {
  try {
    switch (m_state) {
      case StateControlRequest: onControlResponse(request, error); break;
      case StateDownloadHead: onHeadRequestDone(request, error); break;
      case StateDownloading: onDownloadDone(error); break;
      default: break;
    }
  } catch (...) {
    endWithCurrentException("Exception in requestDone. Aborting.");
  }
}

// ---- control request

void RescueMediaCreator::sendControlRequest() {
  const char* adkStatus = adkStatusName(m_adkStatus);
  enterState(StateControlRequest);
  const basq::P<strx::CAppConfig>& config = strx::CAppConfig::get();
  basq::String product = config->getProductID();
  if (product.startsWith("vor")) product = product.substr(3);
  std::vector<basq::String> version;
  for (int part : basq::CSystemInfo::getOSVersion()) version.push_back(basq::toString(part));
  basq::TMap<basq::String, basq::String> params;
  params["edition"] = config->getEdition();
  params["lang"] = m_language;
  params["osversion"] = basq::String::join(version, ".");
  params["product"] = product;
  params["rcadkstatus"] = adkStatus;
  params["rcadkver"] = m_adkVersion;
  params["rccreatorosarch"] = basq::CSystemInfo::is64Bit() ? "x64" : "x86";
  params["rcinitok"] = m_builderInitialized ? "1" : "0";
  params["rcmedium"] = m_mediumText;
  params["rctargetosarch"] = m_architectureText;
  params["rcwinsdkver"] = m_winSdkVersion;
  params["version"] = config->getVersion();
  basq::String url = config->getBackupAPIURL();
  if (!url.endsWith("/")) url += "/";
  url += "rescuecontrol?" + netloom::encodeURLParams(params);
  if (url.toLower().startsWith("http:")) url = "https:" + url.substr(5);
  basq::logInfo("Starting rescue control request: " + url);
  m_controlRequest = new netloom::CNetRequest();
  m_controlRequest->setURL(url);
  m_controlRequest->setDoneListener(m_requestDoneListener);
  m_requestThread->addRequest(m_controlRequest);
}

void RescueMediaCreator::onControlResponse(netloom::CNetRequest* request, const basq::CError* error) {
  if (error) {
    if (m_builderInitialized) {
      basq::logWarning(*error,
                       "Rescue control request failed, but RMC init was successful. Proceeding with media creation.");
      createMediumWithADK(1.0);
    } else {
      basq::logError(*error, "Rescue control request failed and RMC init also failed. Aborting.");
      finishWithError(*error, false);
    }
    return;
  }
  basq::logInfo("Rescue control request finished.");
  std::string body;
  if (auto buffer = request->getDefaultReceiveBuffer())
    body.assign(reinterpret_cast<const char*>(buffer->getData()), buffer->getUsed());
  m_commands = parseRescueControlResponse(body);
  m_commandIndex = 0;
  runNextCommand();
}

// ---- commands

void RescueMediaCreator::moveToNextCommand() {
  ++m_commandIndex;
  m_logParameterMode = 0;
  runNextCommand();
}

void RescueMediaCreator::runNextCommand() {
  if (!m_commands.isArray() || m_commandIndex >= static_cast<int32_t>(m_commands.size())) {
    finishSuccessfully();
    return;
  }
  const RescueControlCommand command(m_commands[static_cast<Json::ArrayIndex>(m_commandIndex)]);
  const basq::String& name = command.name();
  if (name == "download") {
    beginDownload(command);
  } else if (name == "message") {
    showMessage(command);
  } else if (name == "execute") {
    beginExecute(command);
  } else if (name == "detectAdk") {
    detectAdk();
  } else if (name == "endWithMessage") {
    finishWithMessage(command.text("message"), command.text("moreInfoUrl"));
  } else if (name == "createMediumWithADK") {
    createMediumWithADK(command.progressFactor(1.0));
  } else {
    throw basq::CError("Unsupported rescue control command", basq::String(), -1, basq::CProps{{"command", name}});
  }
}

void RescueMediaCreator::showMessage(const RescueControlCommand& command) {
  basq::String text = command.text("text");
  const basq::String textId = command.text("textId");
  const Json::Value placeholders = command.stringMap("placeholders");
  const basq::String leaveDefaults = translateWithGlobalService(
      "If you are asked to select any options in the other window, then you should leave them at their default "
      "values.\n\nClick OK to proceed.");
  if (textId == "warnBeforeInstallation")
    text = translateWithGlobalService("A required component ($NAME$) needs to be installed. The installation will "
                                      "happen in a separate window.") +
           "\n\n" + leaveDefaults;
  else if (textId == "warnBeforeExecution")
    text = translateWithGlobalService("A helper application ($NAME$) will now be executed in a separate window.") +
           "\n\n" + leaveDefaults;
  if (text.isEmpty()) {
    const basq::String message =
        "Internal error: server did not provide any text for user message and text ID is not known (textID: " + textId +
        ")";
    basq::logError(message);
    throw basq::CError(message);
  }
  // The part past what a screen shows is never shown: it is left out before
  // the placeholders are filled, so that each takes time of the shown part.
  const bool cut = text.length() > kMaxShownMessageLength;
  if (cut) text = text.left(kMaxShownMessageLength);
  if (placeholders.isObject()) {
    if (placeholders.size() > kMaxPlaceholders) {
      const basq::String message = "Internal error: the server's user message names more than " +
                                   basq::toString(static_cast<int64_t>(kMaxPlaceholders)) +
                                   " placeholders (textID: " + textId + ")";
      basq::logError(message);
      throw basq::CError(message);
    }
    std::vector<std::string> names = placeholders.getMemberNames();
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (n.empty()) continue;
      const basq::String name = basq::String::fromUTF8(n), value = basq::String::fromUTF8(placeholders[n].asString());
      // Each replacement works on the text made so far: values that hold
      // the next placeholder would double it at every step.
      size_t count = 0;
      for (size_t at = text.find(name); at != basq::String::npos; at = text.find(name, at + name.length())) ++count;
      if (value.length() > name.length() &&
          (value.length() - name.length()) * count > kMaxUserMessageLength - std::min(text.length(), kMaxUserMessageLength)) {
        const basq::String message = "Internal error: the server's user message grows past " +
                                     basq::toString(static_cast<int64_t>(kMaxUserMessageLength)) +
                                     " characters through its placeholders (textID: " + textId + ")";
        basq::logError(message);
        throw basq::CError(message);
      }
      text.replace(name, value);
    }
  }
  text = cutForScreen(text, cut);
  basq::logInfo("Showing user message (textID: " + textId + "): " + text);
  enterState(StateWaitingForConfirmation);
  basq::CMutexLock lock(m_statusMutex);
  m_userMessage = text;
}

void RescueMediaCreator::onUserConfirmed() {
  if (m_state != StateWaitingForConfirmation) return;
  basq::logInfo("User confirmed the message. Proceeding.");
  {
    basq::CMutexLock lock(m_statusMutex);
    m_userMessage.clear();
  }
  moveToNextCommand();
}

void RescueMediaCreator::onAbort() {
  if (m_state == StateDone) return;
  const ApiCoreError aborted =
      ApiCoreError::abortedByUser(translateWithGlobalService("The operation was aborted by the user.").toUTF8());
  finishWithError(aborted, true);
}

// ---- the end

void RescueMediaCreator::finishSuccessfully() {
  basq::logInfo("Finished successfully.");
  enterState(StateDone);
  basq::CMutexLock lock(m_statusMutex);
  m_result = ResultSuccess;
}

void RescueMediaCreator::finishWithMessage(const basq::String& text, const basq::String& moreInfoUrl) {
  const basq::String message = cutForScreen(text);
  basq::logError("Finishing with message: " + message);
  enterState(StateDone);
  basq::CMutexLock lock(m_statusMutex);
  m_result = ResultMessage;
  m_resultMessage = message;
  m_moreInfoUrl = moreInfoUrl;
}

void RescueMediaCreator::finishWithError(const std::exception& error, bool aborted) {
  if (m_state == StateDone) {
    basq::logWarning(error, "Received error in StateDone. Keeping previous 'Finished with error'...");
    return;
  }
  basq::logError(error, "Finished with error");
  const basq::String text = userFacingText(error);
  enterState(StateDone);
  basq::CMutexLock lock(m_statusMutex);
  m_result = aborted ? ResultAborted : ResultError;
  m_resultMessage = text;
}

// ---- progress

void RescueMediaCreator::beginStep(const basq::String& text, double factor) {
  basq::CMutexLock lock(m_statusMutex);
  m_stepText = text;
  m_progressBase += m_stepFactor;
  m_stepProgress = -1;
  m_overallProgress = m_progressBase;
  m_statusText = m_stepText;
  m_stepFactor = factor;
  // The sub-status starts anew with the step, even when its text repeats.
  m_subStatusText = basq::String();
  setSubStatusLocked(basq::String(), -1);
}

void RescueMediaCreator::setSubStatus(const basq::String& text, double progress) {
  basq::CMutexLock lock(m_statusMutex);
  setSubStatusLocked(text, progress);
}

void RescueMediaCreator::setSubStatusLocked(const basq::String& text, double progress) {
  if (progress != -1) progress = std::clamp(progress, 0.0, 1.0);
  m_stepProgress = progress;
  if (progress != -1) m_overallProgress = progress * m_stepFactor + m_progressBase;
  if (text != m_subStatusText) {
    m_subStatusText = text;
    m_statusText = text.isEmpty() ? m_stepText : m_stepText + " [" + text + "]";
  }
}

}  // namespace hgwy
