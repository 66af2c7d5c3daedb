#pragma once
// The rescue media builder's vocabulary: what medium to make
// (Configuration and its three kinds, told apart by their dynamic type),
// the events its threads send (status, progress, error) and the listener
// that receives them, and the texts of a failed RescueBuildResult.
//
// A configuration is filled by its maker, handed to Creator::create in
// shared ownership and only read afterwards. Events are counted objects:
// the sender makes one with one reference, calls onEvent and releases it,
// so a listener that keeps an event takes a reference of its own.
// onEvent is called from the builder's threads and from the tools'
// progress callbacks, so a listener must accept calls from any thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "basq/Base.h"
#include "basq/String.h"
#include "hgwy/RescueBuildResult.h"

namespace RescueMediaBuilderLibrary {

// The eight driver ID patterns a configuration leaves out by default.
std::vector<std::string> makeDefaultExcludedDriverIdPatterns();

// A configuration's processor architecture. The value stays an int32_t in
// the accessors: a configuration that was never given one holds notSet,
// and setArchitecture takes any number.
namespace TargetArchitecture {
enum : int32_t { notSet = -1, x86 = 0, amd64 = 1, arm64 = 2 };
}

class Configuration {
 public:
  Configuration() : m_excludedDriverIdPatterns(makeDefaultExcludedDriverIdPatterns()) {}
  virtual ~Configuration() = default;

  // arm64 is refused: false, nothing stored.
  int32_t getArchitecture() const { return m_architecture; }
  bool setArchitecture(int32_t architecture);
  const basq::String& getPayloadFolder() const { return m_payloadFolder; }
  void setPayloadFolder(const basq::String& v) { m_payloadFolder = v; }
  const basq::String& getStartupLocaleId() const { return m_startupLocaleId; }
  void setStartupLocaleId(const basq::String& v) { m_startupLocaleId = v; }
  bool getRestartAfterExit() const { return m_restartAfterExit; }
  void setRestartAfterExit(bool v) { m_restartAfterExit = v; }
  bool getExplicitlyLoadDrivers() const { return m_explicitlyLoadDrivers; }
  void setExplicitlyLoadDrivers(bool v) { m_explicitlyLoadDrivers = v; }
  bool getVerboseDriverListing() const { return m_verboseDriverListing; }
  void setVerboseDriverListing(bool v) { m_verboseDriverListing = v; }
  const basq::String& getUserDriverFolder() const { return m_userDriverFolder; }
  void setUserDriverFolder(const basq::String& v) { m_userDriverFolder = v; }
  bool getAddHostDrivers() const { return m_includeHostDrivers; }
  void setAddHostDrivers(bool v) { m_includeHostDrivers = v; }
  // The lists themselves, which callers clear and fill (UTF-8 texts).
  std::vector<std::string>& getDriverClasses() { return m_driverClasses; }
  const std::vector<std::string>& getDriverClasses() const { return m_driverClasses; }
  std::vector<std::string>& getExcludedDriverIdPatterns() { return m_excludedDriverIdPatterns; }
  const std::vector<std::string>& getExcludedDriverIdPatterns() const { return m_excludedDriverIdPatterns; }

 private:
  int32_t m_architecture = TargetArchitecture::notSet;
  basq::String m_payloadFolder;
  basq::String m_startupLocaleId;
  bool m_restartAfterExit = true;
  bool m_explicitlyLoadDrivers = false;
  bool m_verboseDriverListing = false;
  basq::String m_userDriverFolder;
  bool m_includeHostDrivers = false;
  std::vector<std::string> m_driverClasses;
  std::vector<std::string> m_excludedDriverIdPatterns;
};

class UsbConfiguration : public Configuration {
 public:
  char16_t getDriveLetter() const { return m_driveLetter; }
  void setDriveLetter(char16_t letter) { m_driveLetter = letter; }

 private:
  char16_t m_driveLetter = 0;
};

class DiskConfiguration : public Configuration {
 public:
  const basq::String& getBurnDeviceId() const { return m_burnDeviceId; }
  void setBurnDeviceId(const basq::String& id) { m_burnDeviceId = id; }

 private:
  basq::String m_burnDeviceId;
};

class IsoConfiguration : public Configuration {
 public:
  const basq::String& getIsoPath() const { return m_isoPath; }
  void setIsoPath(const basq::String& path) { m_isoPath = path; }

 private:
  basq::String m_isoPath;
};

// ---- events

class EventBase : public basq::CBase {
 public:
  ~EventBase() override = default;
};

// Status codes: 0 initializing, 3 initialization done, 5 burning, 6
// creation done, -1 creation failed, -2 initialization failed.
class StatusEvent : public EventBase {
 public:
  explicit StatusEvent(int32_t status) : m_status(status) {}
  int32_t getStatus() const { return m_status; }
  basq::String getStatusText() const;

 private:
  int32_t m_status;
};

// progress on the scale 0 to 1, or -1; the text is translated already.
class ProgressEvent : public EventBase {
 public:
  ProgressEvent(double progress, const basq::String& text) : m_progress(progress), m_text(text) {}
  double getProgress() const { return m_progress; }
  const basq::String& getText() const { return m_text; }

 private:
  double m_progress;
  basq::String m_text;
};

// Error codes: -1 unexpected, -2 kit lacks required parts, -3 no kit, -4 no
// Windows PE add-on, -5 unhandled exception, -6 the kit's environment
// script failed.
class ErrorEvent : public EventBase {
 public:
  ErrorEvent(int32_t code, const RescueBuildResult& result, const basq::String& details)
      : m_code(code), m_result(result), m_details(details) {}
  ErrorEvent(int32_t code, const basq::String& details)
      : ErrorEvent(code, makeRescueBuildResultOk(), details) {}
  int32_t getCode() const { return m_code; }
  // The code's English text (the stored result plays no part).
  basq::String getMessage() const;
  // Always a failed record: the stored one, or one made from getMessage.
  RescueBuildResult getResult() const;

 private:
  int32_t m_code;
  RescueBuildResult m_result;
  basq::String m_details;
};

class IEventListener : public virtual basq::IBase {
 public:
  virtual void onEvent(EventBase* event) = 0;
};

// ---- texts of a result

// The full error text; empty when the record did not fail.
basq::String getErrorMessage(const RescueBuildResult& result);
// The part of the source file after its last backslash (or slash).
basq::String getSourceFileName(const RescueBuildResult& result);
// Throws std::runtime_error with getErrorMessage, then "; Context: " and
// context when that is not empty.
[[noreturn]] void throwAsError(const RescueBuildResult& result, const basq::String& context);

// The process-wide translation of an English text (ITranslationService).
basq::String translateWithGlobalService(const basq::String& text);

// Sends an event made here to a listener and lets go of it.
void sendEvent(IEventListener* listener, EventBase* event);

}  // namespace RescueMediaBuilderLibrary
