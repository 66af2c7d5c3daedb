#pragma once
// RescueMediaCreator: makes a rescue medium as the rescue control service
// directs. It checks the deployment kit through the builder, asks the
// service once what to do (a JSON list of commands), then carries the
// commands out one by one: download a component (resumed across runs),
// run it, show a message until the user confirms, check the kit again,
// create the medium, or end with a message.
//
// One thread owns the state machine: the one that calls update. The HTTP
// request thread and the builder's threads only post events into the
// queue, and so do userHasConfirmedMessage and abort, which any thread may
// call; update handles the events in arrival order. getStatus may be
// called from any thread.
//
// Downloaded code runs only after its SHA-256 matched the digest that the
// "download" command gave for it, checked right before the start; its
// name is one plain file name inside the download folder.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/Process.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "hgwy/DeviceRecords.h"
#include "hgwy/RMBConfiguration.h"
#include "hgwy/RMBCreator.h"
#include "hgwy/RescueControl.h"
#include "hgwy/RescueRecords.h"
#include "netloom/AsyncNetRequestThread.h"
#include "netloom/NetRequest.h"

namespace hgwy {

// What the API core asks of the medium's drivers and start-up; the names
// are those of the builder configuration's fields they fill.
// The rescue system's architecture as the creator is given it (the
// configuration numbers its own, TargetArchitecture); any other number
// reaches the creator and is refused when it starts.
namespace RescueArchitecture {
enum : int32_t { x86 = 1, x64 = 2 };
}

struct RescueBuildOptions {
  bool includeHostDrivers = false;
  std::vector<std::string> driverClasses;
  std::vector<std::string> excludedDriverIdPatterns;
  std::string userDriverFolder;
  bool restartAfterExit = true;
  bool unusedFlag = true;  // set by the API core, read by nobody
};

class RescueMediaCreator : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  enum State : int32_t {
    StateIdle = 0,
    StateDetectingAdk = 1,
    StateControlRequest = 2,
    StateDownloadHead = 3,
    StateDownloading = 4,
    StateWaitingForConfirmation = 5,
    StateExecuting = 6,
    StateCreatingMedium = 7,
    StateDone = 8,
  };
  enum Result : int32_t { ResultRunning = 0, ResultSuccess = 1, ResultError = 2, ResultAborted = 3, ResultMessage = 4 };

  struct Status {
    basq::String statusText;
    double stepProgress = 0;
    double overallProgress = 0;
    basq::String userMessage;
    int32_t result = 0;
    basq::String resultMessage;
    basq::String moreInfoUrl;
  };

  // Takes every builder event, finished request and user action; update
  // empties it on its own thread.
  class EventQueue : public basq::CBase, public RescueMediaBuilderLibrary::IEventListener {
   public:
    void onEvent(RescueMediaBuilderLibrary::EventBase* event) override;
    // The oldest event, or null.
    basq::P<RescueMediaBuilderLibrary::EventBase> take();

   private:
    basq::CMutex m_mutex;
    std::deque<basq::P<RescueMediaBuilderLibrary::EventBase>> m_events GUARDED_BY(m_mutex);
  };

  class RequestDoneEvent : public RescueMediaBuilderLibrary::EventBase {
   public:
    RequestDoneEvent(netloom::CNetRequest* request, const basq::CError* error)
        : request(request), error(error ? error->clone() : basq::P<basq::CError>()) {}
    basq::P<netloom::CNetRequest> request;
    basq::P<basq::CError> error;  // null on success
  };

  class CRequestDoneListener : public basq::CBase, public netloom::CNetRequest::IDoneListener {
   public:
    explicit CRequestDoneListener(EventQueue* queue) : m_queue(queue) {}
    void onRequestDone(netloom::CNetRequest* request, const basq::CError* error) override;
    // A request still on the thread when the creator goes keeps this
    // listener; without the queue, its late answer cannot keep the queue,
    // its events and their requests alive in a cycle.
    void detach();

   private:
    basq::CMutex m_mutex;
    basq::P<EventQueue> m_queue GUARDED_BY(m_mutex);
  };

  // Streams a download's body into its file, on the request thread. A
  // resumed download (offset N > 0) appends only to a 206 answer whose
  // Content-Range begins at N; a 200 answer is the whole file, written from
  // 0 over what was there; any other answer fails the download and leaves
  // the file as it was.
  class CDownloadDataSink : public basq::CBase, public netloom::CNetRequest::IDataSink {
   public:
    CDownloadDataSink(basq::IIOStream* stream, int64_t offset) : m_stream(stream), m_offset(offset) {}
    void write(const void* data, int32_t size, int32_t responseCode,
               const basq::TMap<basq::String, basq::String>& responseHeaders) override;
    // Under the mutex: the bytes of this answer's body so far, and its
    // length (-1 unknown).
    void getCounts(int64_t& received, int64_t& total);
    // The answer's fault, when the sink refused it; null otherwise.
    basq::P<basq::CError> getFailure();
    void close();

   private:
    void begin(int32_t responseCode, const basq::TMap<basq::String, basq::String>& headers);

    basq::P<basq::IIOStream> m_stream;  // written by the request thread only
    const int64_t m_offset;
    bool m_begun = false;
    basq::CMutex m_mutex;
    int64_t m_receivedBytes GUARDED_BY(m_mutex) = 0;
    int64_t m_totalBytes GUARDED_BY(m_mutex) = -1;
    basq::P<basq::CError> m_failure GUARDED_BY(m_mutex);
  };

  // mediaType 1 USB drive, 2 optical disc; architecture a RescueArchitecture.
  RescueMediaCreator(const basq::String& language, const WindowsPath& applicationFolder, int32_t mediaType,
                     int32_t architecture, const RescueBuildOptions& buildOptions, const basq::String& targetUsbDrive,
                     const basq::String& targetBurnDeviceId);
  ~RescueMediaCreator() override;
  RescueMediaCreator(const RescueMediaCreator&) = delete;
  RescueMediaCreator& operator=(const RescueMediaCreator&) = delete;

  // Once, before update; throws for an unsupported architecture.
  void start();
  // One pass of work; never throws and never blocks.
  void update();
  void getStatus(Status& status);
  // Both queued: update acts on them.
  void userHasConfirmedMessage();
  void abort();

  // The disc burners of this machine, with the API's ids.
  static std::vector<std::shared_ptr<Ziza::BurnDevice>> listBurnDevices();
  static std::shared_ptr<Ziza::BurnDeviceStatus> getBurnDeviceStatus(const basq::String& burnDeviceId);

  // The user-facing text of an error that ends a run; the API core puts
  // its own in place (the default is the error's message).
  using UserFacingText = std::function<basq::String(const std::exception&)>;
  static void setUserFacingErrorTexts(UserFacingText texts);

  // For tests and tools.
  int32_t getState() const { return m_state; }
  // Called on the updating thread as each state is entered; a state may be
  // entered and left within one update, so tests follow these calls.
  void setStateObserver(std::function<void(int32_t)> observer) { m_stateObserver = std::move(observer); }
  const WindowsPath& getDownloadFolder() const { return m_downloadFolder; }

 private:
  class UserEvent;

  // control loop (and commands)
  void handleEvent(RescueMediaBuilderLibrary::EventBase* event);
  void enterState(int32_t state);
  void requestDone(netloom::CNetRequest* request, const basq::CError* error);
  void sendControlRequest();
  void onControlResponse(netloom::CNetRequest* request, const basq::CError* error);
  void runNextCommand();
  void moveToNextCommand();
  void showMessage(const RescueControlCommand& command);
  void onUserConfirmed();
  void onAbort();
  void finishSuccessfully();
  void finishWithMessage(const basq::String& message, const basq::String& moreInfoUrl);
  void finishWithError(const std::exception& error, bool aborted);
  // Ends the run with what a handler threw, logged after the text.
  void endWithCurrentException(const basq::String& logText);
  void beginStep(const basq::String& text, double factor);
  void setSubStatus(const basq::String& text, double progress);
  void setSubStatusLocked(const basq::String& text, double progress) REQUIRES(m_statusMutex);

  // downloads
  void beginDownload(const RescueControlCommand& command);
  void onHeadRequestDone(netloom::CNetRequest* request, const basq::CError* error);
  void onDownloadDone(const basq::CError* error);
  void updateDownloadProgress();
  void setDownloadStatusText(int64_t receivedBytes, int64_t totalBytes);
  // The size at which the existing file may be resumed, 0 for none.
  int64_t resumableSize(const basq::String& etag, int64_t length);
  WindowsPath propertiesFileOf(const WindowsPath& file) const;

  // execution
  void beginExecute(const RescueControlCommand& command);
  void onExecutionFinished(int32_t exitCode);
  WindowsPath installerLogFile(const basq::String& fileName) const;

  // kit, builder events and the medium
  void detectAdk();
  void onCreatorStatus(const RescueMediaBuilderLibrary::StatusEvent& event);
  void onCreatorError(const RescueMediaBuilderLibrary::ErrorEvent& event);
  void onCreatorProgress(const RescueMediaBuilderLibrary::ProgressEvent& event);
  void onInitialized(bool ok);
  void createMediumWithADK(double progressFactor);
  bool readExplicitlyLoadDrivers() const;
  basq::String burnerDeviceId() const;

  const int32_t m_mediaType;
  const int32_t m_architecture;
  const basq::String m_targetUsbDrive;
  const basq::String m_targetBurnDeviceId;
  basq::String m_mediumText;
  basq::String m_architectureText;
  std::shared_ptr<RescueMediaBuilderLibrary::Creator> m_builder;
  int32_t m_state = StateIdle;
  std::function<void(int32_t)> m_stateObserver;
  int32_t m_adkStatus = 0;
  basq::String m_winSdkVersion, m_adkVersion;
  basq::String m_lastBuilderError;
  bool m_builderInitialized = false;
  basq::P<netloom::CAsyncNetRequestThread> m_requestThread;
  basq::P<netloom::CNetRequest> m_controlRequest;
  basq::P<CRequestDoneListener> m_requestDoneListener;

  WindowsPath m_downloadFolder;
  basq::String m_componentName;
  basq::String m_downloadUrl;
  basq::P<CDownloadDataSink> m_downloadSink;
  basq::P<netloom::CNetRequest> m_headRequest, m_downloadRequest;
  WindowsPath m_downloadFile;
  // The SHA-256 (lower-case hex) the "download" commands of this run gave,
  // by file name: the only files that may run.
  std::map<basq::String, basq::String> m_expectedDigests;

  basq::String m_termForUser;
  std::set<int32_t> m_successExitCodes;
  basq::P<basq::CProcess> m_process;
  int16_t m_logParameterMode = 0;

  Json::Value m_commands;
  int32_t m_commandIndex = 0;
  double m_progressBase = 0, m_stepFactor = 0;
  basq::String m_lastProgressStatus;

  basq::CMutex m_statusMutex;  // guards the status fields below
  basq::String m_statusText GUARDED_BY(m_statusMutex);
  double m_stepProgress GUARDED_BY(m_statusMutex) = 0;
  double m_overallProgress GUARDED_BY(m_statusMutex) = 0;
  basq::String m_userMessage GUARDED_BY(m_statusMutex);
  int32_t m_result GUARDED_BY(m_statusMutex) = ResultRunning;
  basq::String m_resultMessage GUARDED_BY(m_statusMutex);
  basq::String m_moreInfoUrl GUARDED_BY(m_statusMutex);
  basq::String m_stepText GUARDED_BY(m_statusMutex);
  basq::String m_subStatusText GUARDED_BY(m_statusMutex);

  const basq::String m_language;
  const WindowsPath m_applicationFolder;
  const RescueBuildOptions m_buildOptions;
  basq::P<EventQueue> m_eventQueue;
};

}  // namespace hgwy
