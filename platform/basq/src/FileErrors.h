#pragma once
// File-system errors from errno, with the path and the failed action.

#include <string>

#include "basq/Error.h"
#include "basq/Path.h"

namespace basq::detail {

// CFileSystemError with the problem of err, the message "<action> '<path>':
// <system text>", the properties "path" (and "uri" when given) and "errno",
// and the system error as cause.
[[noreturn]] void throwFileError(int err, const String& action, const String& path, bool writing = false,
                                 const String& uri = String());
// The same with the problem given, for a file system whose errno values
// mean something else than they do on a local disk.
[[noreturn]] void throwFileError(CFileSystemError::Problem problem, int err, const String& action, const String& path,
                                 const String& uri);

// A move refused because its new name is taken, as Windows reports it
// (system error 183), naming what was moved and where.
[[noreturn]] void throwMoveOntoExisting(const String& path, const String& uri);

// The host path of a Windows path, refusing what has none.
inline std::string hostOf(const TPathImpl<CWindowsPathTraits>& path) { return toHostPath(path); }

}  // namespace basq::detail
