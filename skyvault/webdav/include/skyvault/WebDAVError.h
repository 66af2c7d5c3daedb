#pragma once
// CWebDAVError: a status a WebDAV server refused with (domain "http", the
// status code, the reason phrase as message), with the precondition of its
// error element ("webdav.type") and the failed element's description
// ("webdav.desc"). CWebDAVFileInfo: one entry of a PROPFIND answer.

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/List.h"
#include "basq/Props.h"
#include "basq/URI.h"
#include "skyvault/SimpleFileInfo.h"
#include "skyvault/WebDAVMultiStatus.h"

namespace skyvault {

class CWebDAVError : public basq::CError {
 public:
  // node: the error element, may be null; status: an HTTP status line, may
  // be empty (code -1). A status line that does not parse throws.
  CWebDAVError(const CXmlNode* node, const basq::String& status, const basq::String& description,
               const basq::CProps& props);
  static basq::P<CWebDAVError> parse(const basq::TBuffer<unsigned char>& body, const basq::String& status);

  basq::String getType() const { return getProp("webdav.type"); }
  basq::String getWebDAVDescription() const { return getProp("webdav.desc"); }
  void setWebDAVDescription(const basq::String& description) { setProp("webdav.desc", description); }
  void getHRefs(basq::TList<basq::String>& out) const;

  static basq::String typeCannotModifyProtectedProperty() { return "{DAV:}cannot-modify-protected-property"; }
  static basq::String typeLockTokenMatchesRequestURI() { return "{DAV:}lock-token-matches-request-uri"; }
  static basq::String typeLockTokenSubmitted() { return "{DAV:}lock-token-submitted"; }
  static basq::String typeNoConflictingLock() { return "{DAV:}no-conflicting-lock"; }
  static basq::String typeNoExternalEntities() { return "{DAV:}no-external-entities"; }
  static basq::String typePreservedLiveProperties() { return "{DAV:}preserved-live-properties"; }
  static basq::String typePropFindFiniteDepth() { return "{DAV:}propfind-finite-depth"; }

  BASQ_ERROR_CLONE(CWebDAVError)
};

class CWebDAVFileInfo : public CSimpleFileInfoBase {
 public:
  // Only the groups whose status is 2xx count; a later one overrides.
  CWebDAVFileInfo(const basq::CURI& uri, const CResponse* response);
};

}  // namespace skyvault
