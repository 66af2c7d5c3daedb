#pragma once
// The SMTP account with which reports are mailed.

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace strx {

class CSmtpParams : public basq::CBase {
 public:
  enum ConnectType : int { connectUnencrypted = 0, connectSSL = 1, connectStartTLS = 2 };

  CSmtpParams() = default;
  CSmtpParams(const basq::String& host, int port, ConnectType connectType, const basq::String& loginName,
              const basq::String& loginPassword)
      : m_host(host), m_port(port), m_connectType(connectType), m_loginName(loginName), m_loginPassword(loginPassword) {}
  CSmtpParams(const CSmtpParams&) = default;
  CSmtpParams(CSmtpParams&&) = default;
  CSmtpParams& operator=(const CSmtpParams&) = default;
  CSmtpParams& operator=(CSmtpParams&&) = default;
  ~CSmtpParams() override = default;

  basq::String getHost() const { return m_host; }
  int getPort() const { return m_port; }
  ConnectType getConnectType() const { return m_connectType; }
  basq::String getLoginName() const { return m_loginName; }
  basq::String getLoginPassword() const { return m_loginPassword; }

  // "unencrypted", "ssl", "starttls"; anything else throws CInvalidArgError.
  static basq::String connectTypeToString(ConnectType type);
  static ConnectType connectTypeToInt(const basq::String& text);

  bool operator==(const CSmtpParams& o) const {
    return m_host == o.m_host && m_port == o.m_port && m_connectType == o.m_connectType &&
           m_loginName == o.m_loginName && m_loginPassword == o.m_loginPassword;
  }
  bool operator!=(const CSmtpParams& o) const { return !(*this == o); }

 private:
  basq::String m_host;
  int m_port = 0;
  ConnectType m_connectType = connectUnencrypted;
  basq::String m_loginName;
  basq::String m_loginPassword;
};

}  // namespace strx
