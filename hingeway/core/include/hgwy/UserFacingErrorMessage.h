#pragma once
// The one text the user sees for an error of the engine, the cloud library
// or the base library: recognised by domain, code, the base library's
// predicates and properties, a fixed English text translated by the
// process's translation service, its %NAME% placeholders filled from the
// error's properties. The object is the finished text.

#include <exception>

#include "basq/Error.h"
#include "basq/String.h"

namespace hgwy {

class UserFacingErrorMessage {
 public:
  explicit UserFacingErrorMessage(const basq::CError& error);
  // A std::exception that is no basq::CError counts as a CStdExceptionError.
  explicit UserFacingErrorMessage(const std::exception& exception);

  basq::String getText() const { return m_text; }

  // The translation of a text by the process's service.
  static basq::String translateWithGlobalService(const basq::String& text);
  // An error of that kind with no properties and no cause.
  static basq::P<basq::CError> makeErrorPtr(const char* message, const basq::String& domain, int64_t code);

 private:
  basq::String m_text;
};

}  // namespace hgwy
