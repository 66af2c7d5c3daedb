// The rescue control service's answer as the creator reads it: the body,
// then every command with each parameter read as its command would. Bad
// JSON and values of the wrong type end in a basq::CError, never a crash.

#include <string>

#include "../FuzzSupport.h"
#include "hgwy/RescueControl.h"

// Parses the body under the outer tolerate and reads every command under one of its own, so a
// command that throws does not hide those after it. Within one command the reads run in order, and
// the first exception skips the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strxfuzz::tolerate([&] {
    const Json::Value commands =
        hgwy::parseRescueControlResponse(std::string(reinterpret_cast<const char*>(data), size));
    // A Json::Value that is an object can be iterated as well, and its members would then pass for
    // commands.
    if (!commands.isArray()) return;
    for (const Json::Value& element : commands) {
      strxfuzz::tolerate([&] {
        const hgwy::RescueControlCommand command(element);
        command.progressFactor(0);
        for (const char* key : {"componentName", "url", "filename", "sha256", "text", "textId", "termForUser",
                                "message", "moreInfoUrl"})
          command.text(key);
        command.texts("executeParams");
        command.integers("successExitCodes");
        command.stringMap("placeholders");
        // Runs the name check on whatever text came in; its answer is not used.
        hgwy::isPlainComponentFileName(command.text("filename"));
      });
    }
  });
  return 0;
}

// The seeds go to put without a selector, since this harness takes none and parses from the first
// byte.
extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::string full =
      R"({"commands":[{"command":"download","params":{"componentName":"ADK","url":"https://x/adksetup.exe",)"
      R"("filename":"adksetup.exe","sha256":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",)"
      R"("progressFactor":0.2}},{"command":"message","params":{"textId":"warnBeforeInstallation",)"
      R"("placeholders":{"$NAME$":"ADK"}}},{"command":"execute","params":{"componentName":"ADK",)"
      R"("termForUser":"install","filename":"adksetup.exe","executeParams":["/quiet","/log","$LOGFILEPATH$"],)"
      R"("successExitCodes":[0,3010],"progressFactor":0.3}},{"command":"detectAdk"},)"
      R"({"command":"createMediumWithADK","params":{"progressFactor":0.5}},)"
      R"({"command":"endWithMessage","params":{"message":"Done","moreInfoUrl":"https://x/more"}}]})";
  put("ours-full", full.data(), full.size());
  // Valid JSON with wrong types: a number as command, an array as params, a bare 7 among the
  // objects, and 1e99, which no integer type holds. The doubled backslash is JSON's escape, so the
  // file name read is ..\CON.
  const std::string odd =
      R"({"commands":[{"command":5},{"params":[]},{"command":"execute","params":{"successExitCodes":[1e99,"x"],)"
      R"("executeParams":[1]}},7,{"command":"download","params":{"filename":"..\\CON","progressFactor":"x"}}]})";
  put("ours-odd", odd.data(), odd.size());
  // Ends inside a string, so the body itself does not parse and no command is reached.
  const std::string broken = R"({"commands":[{"command":"message","params":{"text":"unclosed)";
  put("ours-broken", broken.data(), broken.size());
}
