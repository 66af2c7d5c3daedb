// The core's operations of the web-account login: the stored user name and
// the change of login that the plans mailing through the account follow.

#include "hgwy/ApiCore.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/VorlaneLoginManager.h"

namespace hgwy {

using basq::String;

std::string ApiCore::getVorlaneLoginUser() {
  return withConnectionErrors([&] { return m_vorlaneLoginManager->getStoredUserName().toUTF8(); });
}

std::shared_ptr<LongTask> ApiCore::beginChangeVorlaneLoginAndUpdatePlansExceptServiceCopy(const String& userName,
                                                                                           const String& password) {
  return withConnectionErrors([&]() -> std::shared_ptr<LongTask> {
    return std::make_shared<ChangeVorlaneLoginAndUpdatePlansExceptServiceCopyTask>(m_vorlaneLoginManager.get(),
                                                                                  userName, password);
  });
}

}  // namespace hgwy
