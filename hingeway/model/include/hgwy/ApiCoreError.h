#pragma once
// The bridge's API error. Its code travels inside its text, the message
// followed by " [lwk:<code>]", which is all of the error that reaches the API
// program; it reads the code back out of that suffix.

#include <exception>
#include <string>

#include "hgwy/Enums.h"

// Every code with its static maker: CALLER(code) takes the message from its
// caller, FIXED(code, message) always says the same.
#define HGWY_API_ERROR_CODES(CALLER, FIXED)                                       \
  CALLER(abortedByUser)                                                          \
  CALLER(adkError)                                                               \
  FIXED(deviceNotFound, "Device not found")                                      \
  FIXED(errorConnectingToBackupService, "Error connecting to backup service")    \
  CALLER(folderNotEmpty)                                                         \
  FIXED(internetConnectionError, "Internet connection error")                    \
  FIXED(invalidImageBackupRevision, "Image backup revision not found.")          \
  FIXED(invalidImageBackupVolume, "Image backup volume not found.")              \
  FIXED(invalidLogin, "Invalid login")                                           \
  CALLER(invalidRequestData)                                                     \
  FIXED(notSupported, "Not supported")                                           \
  FIXED(planAlreadyExists, "A plan with the same ID already exists")             \
  FIXED(planHasNoBackupData, "Plan has no backup data")                          \
  FIXED(planNotFound, "Plan not found")                                          \
  CALLER(rescueCreationError)                                                    \
  CALLER(restoreHadErrors)                                                       \
  FIXED(uiWindowNotFound, "Main UI window not found")                            \
  CALLER(unknownError)                                                           \
  FIXED(vorlaneLoginNotSet, "Vorlane login is not set")

namespace hgwy {

class ApiCoreError : public std::exception {
 public:
  // message is UTF-8; an empty one leaves the text beginning with the blank.
  ApiCoreError(const Ziza::ErrorCode& code, const std::string& message);
  ~ApiCoreError() override;
  const char* what() const noexcept override;

  static std::string domain();
  std::string getMessage() const { return m_text; }

#define HGWY_DECLARE_CALLER(code) static ApiCoreError code(const std::string& message);
#define HGWY_DECLARE_FIXED(code, message) static ApiCoreError code();
  HGWY_API_ERROR_CODES(HGWY_DECLARE_CALLER, HGWY_DECLARE_FIXED)
#undef HGWY_DECLARE_CALLER
#undef HGWY_DECLARE_FIXED

 private:
  std::string m_text;
};

}  // namespace hgwy
