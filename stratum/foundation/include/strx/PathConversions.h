#pragma once
// Small conversions of path texts used across the engine.

#include "basq/Enum.h"
#include "basq/String.h"

namespace strx {

// A drive path or a path starting with "\" is returned as it is; a POSIX
// path "/a/b" becomes "c:\__posixpath__\a\b" ("/" alone gives
// "c:\__posixpath__"); a relative path gets "\" for every "/".
basq::String convertAnyPathToNativePath(const basq::String& path);

// A whole path made into one file-name component of at most maxLength
// characters: unsafe characters become "_", runs of "_" shrink to one, and
// a text that is too long keeps its head and its tail around "...".
basq::String condensePathToSingleComponent(const basq::String& path, int maxLength);

// Characters a Windows file system refuses in a component become "_".
basq::String anyStringToNativePathComponent(const basq::String& text);

// A volume label made printable: control characters (but tab, line feed,
// carriage return), C1 controls, the specials block (but U+FFFD) and
// unpaired surrogates become "?".
basq::String fixBadLabelString(const basq::String& label);

// The texts that are not network (UNC) paths, in their order and form.
basq::P<basq::ITEnum<basq::String>> filterOutWindowsUNCNetPathsFromNativePaths(basq::ITEnum<basq::String>* paths);

}  // namespace strx
