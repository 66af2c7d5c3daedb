#pragma once
// Checks a login for a location on a network share by talking SMB to the
// share's server directly: log in, list the server's shares, look for the
// location's. No answer (nullopt) means inconclusive. The password is never
// logged.
//
// One check per object and request thread; it blocks for the SMB
// exchanges (at most the time-out each, kRequestTimeoutMs unless given).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lampwick/ApiLogger.h"
#include "lampwick/PlanRecords.h"
#include "lampwick/ResponseRecords.h"

namespace LampwickLib::Util {

class NetworkLoginChecker {
 public:
  // 5000 ms per SMB request, so a dead host fails the check soon; direct TCP on port 445, SMB's own.
  static constexpr int kRequestTimeoutMs = 5000;
  static constexpr int kSmbPort = 445;
  // STATUS_LOGON_FAILURE: the one status that makes the login wrong.
  static constexpr unsigned kStatusLogonFailure = 0xC000006Du;

  // port 0: the machine's share port (basq's network mounter), else 445.
  explicit NetworkLoginChecker(std::shared_ptr<Lampwick::IApiLogger> logger, int port = 0,
                               int timeoutMs = kRequestTimeoutMs);

  // uri: the location in its host-based form. May throw for failures after
  // the login (a server that answers the share listing without a list).
  std::optional<Model::VerifyLoginResponse> VerifyLogin(const std::string& uri,
                                                        const std::vector<Model::NameValuePair>& loginInfo);

  // The NT status libsmbclient's errno stands for, and its symbolic name
  // (empty when it has none).
  static unsigned NtStatusFromErrno(int err);
  static std::string NtStatusText(unsigned status);

 private:
  std::shared_ptr<Lampwick::IApiLogger> m_logger;
  int m_port;
  int m_timeoutMs;
};

}  // namespace LampwickLib::Util
