#pragma once
// Running the kit's tools through cmd.exe: a command line hidden with its
// output captured, command text inside the deployment tools' environment,
// and unique temporary file names. Stateless; each call waits for its
// process without a time limit.

#include <cstdint>

#include "basq/String.h"

namespace RescueMediaBuilderLibrary {

// "cmd.exe /C" the command in a hidden process; with output, its standard
// output and error are captured into a temporary file whose contents (up
// to a zero byte) replace *output. -1 when the process cannot be made, -2
// when its exit code cannot be read.
int32_t runCommand(const basq::String& commandLine, basq::String* output, bool logFailure = true);
// The command text (one or more batch lines) in a temporary batch file
// after "call" of the environment script; runs in the script's folder.
int32_t runWithDeploymentToolsEnvironment(const basq::String& setEnvScript, const basq::String& commandText);
// A new empty file in the temporary folder whose name starts with prefix;
// empty when none can be made.
basq::String makeTempFileName(const basq::String& prefix);

void logErrorText(const basq::String& text);
void logInfoText(const basq::String& text);
void logWarningText(const basq::String& text);

}  // namespace RescueMediaBuilderLibrary
