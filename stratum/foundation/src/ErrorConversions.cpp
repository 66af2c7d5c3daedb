#include "strx/ErrorConversions.h"

#include "BestErrorType.h"
#include "strx/EngineErrors.h"

namespace strx {

void throwWithBetterTypeIfPossible(const basq::CError& error) {
  basq::P<basq::CError> better;
  if (error.getDomain() == backupErrorDomain()) {
    // Ready-check, report-mail and intermediate-state errors stay as they are.
    int64_t code = error.getCode();
    if (code != 2 && code != 3 && code != 12) better = backupErrorOfCode(code, error.getProps(), nullptr);
  } else {
    better = errorOfFileSystemProblem(error.getProps());
  }
  if (better) better->throwClone();
}

void _debugPrintStdErrImpl(const basq::String&) {}

}  // namespace strx
