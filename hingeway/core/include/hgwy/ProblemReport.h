#pragma once
// ProblemReport: what support sees of this machine when the user contacts
// it through the in-app channel. collectAttachments logs the machine's
// volumes into this process's log, then gathers, in this order: the
// service's log and the user's admin-access logs, this process's log
// ("client_log.xml"), the servicing log "dism.log", the installation logs
// "zud_*_install.log" (each plain log its last MiB at most) and the
// "System" and "Application" event logs of the last three days. Nothing
// that cannot be read fails the report: it is logged and left out.

#include <cstdint>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/String.h"

namespace hgwy {

class ProblemReport {
 public:
  // The attached files may sum to less than this, in bytes: what the receiving mail server takes.
  static constexpr int64_t kAttachmentBudget = 0x980000;
  // Only the last 1 MiB of longer plain logs is sent: the recent end shows the fault.
  static constexpr int64_t kTailLimit = 0x100000;
  // Event-log entries older than this many days are left out: a fault is reported soon after.
  static constexpr int kEventLogDays = 3;

  class Attachment : public basq::CBase {
   public:
    Attachment(const basq::String& name, const basq::String& mimeType, basq::TBuffer<unsigned char>* content)
        : name(name), mimeType(mimeType), content(content) {}
    const basq::String name;      // also its file's name when sent
    const basq::String mimeType;  // "text/xml", "text/plain" or "application/binary"
    const basq::P<basq::TBuffer<unsigned char>> content;
  };

  void collectAttachments();
  void addAttachment(const basq::String& name, const basq::String& mimeType, basq::TBuffer<unsigned char>* content);
  const std::vector<basq::P<Attachment>>& getAttachments() const { return m_attachments; }

  // The log's entries of the last three days as one "windowsEventLog"
  // element; null when the log cannot be read. Older entries are dropped
  // first when it would not fit the attachment budget.
  static basq::P<basq::TBuffer<unsigned char>> readRecentWindowsEventLog(const basq::String& logName);

 private:
  std::vector<basq::P<Attachment>> m_attachments;
};

}  // namespace hgwy
