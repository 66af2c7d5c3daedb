#pragma once
// Turning generic errors (of file systems, the database library or another
// process) into the engine's typed errors, so that callers can react by class.

#include <exception>

#include "basq/Error.h"

namespace strx {

// Throws the engine's more specific class when the error's domain and code
// (or, outside the backup domain, its file-system problem) name one;
// returns normally otherwise.
void throwWithBetterTypeIfPossible(const basq::CError& error);

// Does nothing; kept for callers that print debugging text.
void _debugPrintStdErrImpl(const basq::String& text);

}  // namespace strx
