// The routes through the running program, as curl sees them: status,
// reason, body and framing of each route as its table says, the hostile
// inputs refused, event streams under curl -N, and stop.

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "CurlFetch.h"
#include "FilePlan.h"
#include "ProgramMachine.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace {

using handlerstest::Answer;
using handlerstest::eventsOf;
using handlerstest::fetch;
using handlerstest::withBody;
using nlohmann::json;
using strxtest::shellQuote;

// Gives each test a program of its own on its own test machine, with the helpers that send plans
// to it. The constructor cannot hold a fatal assertion, so the tests check that url is set before
// they send anything.
struct RoutesProgram : handlerstest::ProgramMachine {
  // Initialised after the base, which owns machine, and before the constructor's body starts the
  // program.
  std::string storages = machine.hostFolder("storages");

  RoutesProgram() {
    // The source file is written before the program starts, so a backup begun by a test finds
    // something in the data folder.
    strxtest::writeFile(machine.hostFolder("data") + "/a.txt", "a");
    start("-routes-program");
  }
  std::string fileUrl(const std::string& host) const {
    return basq::CURI(basq::fromHostPath(host), false).toString(false).toUTF8();
  }
  // Through a file: a body longer than a command line takes.
  Answer send(const std::string& method, const std::string& route, const json& body) {
    // Each call overwrites the same file, so one request has to be answered before the next body
    // is written; fetch returns the finished answer, which keeps that order.
    const std::string file = machine.hostFolder("bodies") + "/body.json";
    strxtest::writeFile(file, body.dump());
    // The empty Expect header keeps curl from asking for a "100 Continue" before a large body,
    // which would put an interim answer ahead of the real one. With --data-binary the file's bytes
    // go out unchanged, where -d would drop line breaks.
    return fetch("-X " + method + " -H 'Content-Type: application/json' -H 'Expect:' --data-binary @" + shellQuote(file),
                 url + route);
  }
  // The folder becomes the plan's storage below storages. Callers pass a new name for each plan,
  // so that no plan meets the storage of an earlier one.
  Answer create(const json& plan, const std::string& folder) {
    return send("POST", "plans",
                {{"plan", plan}, {"storageUrl", fileUrl(storages + "/" + folder)}, {"storageLoginInfo", json::array()}});
  }
  size_t planCount() { return json::parse(fetch("", url + "plans").body).size(); }
};

// Throws when the body is not JSON or holds no message text, so an answer of the wrong shape fails
// the test instead of comparing as empty.
std::string messageOf(const Answer& a) { return json::parse(a.body)["error"]["message"]; }

TEST_F(RoutesProgram, TextsNoUserTypesAndKindsThatDisagreeAreRefusedNamingTheMember) {
  ASSERT_FALSE(url.empty());
  json longPath = handlerstest::filePlanJson("Path");
  // The drive prefix is 3 characters and the rest 1 << 20 = 1048576, which gives the 1048579 named
  // in the expected message.
  longPath["fileBackupParams"]["includes"][0]["fileSet"]["baseFolderSelector"] = "C:\\" + std::string(1 << 20, 'p');
  json image = handlerstest::filePlanJson("Image");
  // The file parameters are swapped for image parameters, so that the storage format is what
  // disagrees with the plan type, and the refusal is about that pair.
  image["planType"] = "image";
  image.erase("fileBackupParams");
  image["imageBackupParams"] = {{"sourceVolumeIds", json::array()}, {"versionsToKeep", 3},
                                {"incrementalVersionsBetweenFull", 6}};
  image["storageFormat"] = "fileStandard";
  // Each of these characters takes two bytes in UTF-8, so 32767 of them make 65534 bytes. That
  // this name is accepted shows the limit counts characters and not bytes.
  std::string accents;
  for (int i = 0; i < 32767; ++i) accents += "\u00e9";
  json grist = handlerstest::filePlanJson("Grist", "imageGrist");
  const std::string prefix = "Invalid request data: ";
  const struct {
    std::string what;
    json plan;
    int status;
    // Compared only for refusals; for a 201 the name is read back instead.
    std::string message;
  } cases[] = {
      {"a name of 1 KB", handlerstest::filePlanJson(std::string(1000, 'n')), 201, ""},
      {"a name of 32767 characters in 65534 bytes", handlerstest::filePlanJson(accents), 201, ""},
      {"a name of 32768 characters", handlerstest::filePlanJson(std::string(32768, 'n')), 400,
       prefix + "name must be at most 32767 characters long, not 32768."},
      {"a name of 1 MiB", handlerstest::filePlanJson(std::string(1 << 20, 'n')), 400,
       prefix + "name must be at most 32767 characters long, not 1048576."},
      {"a name of 10 MiB", handlerstest::filePlanJson(std::string(10 << 20, 'n')), 400,
       prefix + "name must be at most 32767 characters long, not 10485760."},
      {"a path of 1 MiB", longPath, 400,
       prefix + "fileBackupParams.includes[0].fileSet.baseFolderSelector must be at most 32767 characters long, not "
                "1048579."},
      {"an image plan of a file format", image, 400,
       "A plan of planType image cannot have the storageFormat fileStandard."},
      {"a file plan of an image format", grist, 400,
       "A plan of planType file cannot have the storageFormat imageGrist."},
  };
  // Counts the accepted plans as the loop goes, so the total at the end follows from the answers
  // and needs no change when a row is added.
  size_t stored = 0;
  int n = 0;
  for (const auto& c : cases) {
    const Answer a = create(c.plan, "texts" + std::to_string(++n));
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.head << "\n" << a.body.substr(0, 400);
    if (c.status == 201) {
      ++stored;
      // Read through a second request, because the answer to the POST alone would not show what
      // was kept.
      const json got = json::parse(fetch("", url + "plans/" + json::parse(a.body)["id"].get<std::string>()).body);
      EXPECT_EQ(got["name"], c.plan["name"]) << c.what;
    } else {
      EXPECT_EQ(messageOf(a), c.message) << c.what;
    }
  }
  EXPECT_EQ(planCount(), stored) << "nothing refused was stored";
}

// A character XML cannot carry, in a plan's name or a source path, by POST
// and by PUT: refused naming the member with nothing stored and the plan
// left as it was; any other character stored and read back as sent, also
// after the program has started again.
TEST_F(RoutesProgram, CharactersXMLCannotCarryAreRefusedAndAllOthersKept) {
  ASSERT_FALSE(url.empty());
  const std::string path = "fileBackupParams.includes[0].fileSet.baseFolderSelector";
  // Puts the text into one member and leaves the other ordinary, so a refusal has to name the
  // right one. In the name it stands between two letters, where trimming the ends could not remove
  // it; in the path it comes last.
  const auto withText = [&](const std::string& member, const std::string& text) {
    json plan = handlerstest::filePlanJson(member == "name" ? "n" + text + "n" : "Chars");
    if (member != "name") plan["fileBackupParams"]["includes"][0]["fileSet"]["baseFolderSelector"] = "C:\\d" + text;
    return plan;
  };
  const json base = withText("name", "");
  const Answer kept = create(base, "chars");
  ASSERT_EQ(kept.status, 201) << kept.body;
  const std::string id = json::parse(kept.body)["id"];
  // The whole answer is kept as text. Later comparisons are byte for byte, so a change to any
  // member of the plan is noticed, not just to the two under test.
  const std::string before = fetch("", url + "plans/" + id).body;

  const struct {
    // U+0000 is built with a length and a character, since the literal "\0" would convert to an
    // empty string and test nothing.
    std::string what, text, refused;  // refused: the character named, "" when it is kept
  } cases[] = {
      {"U+0000", std::string(1, '\0'), "U+0000"},
      {"U+0001", "\x01", "U+0001"},
      {"U+0008", "\x08", "U+0008"},
      {"U+000B", "\x0B", "U+000B"},
      {"U+001F", "\x1F", "U+001F"},
      {"U+FFFE", "\xEF\xBF\xBE", "U+FFFE"},
      {"U+FFFF", "\xEF\xBF\xBF", "U+FFFF"},
      {"tab", "\t", ""},
      {"line feed", "\n", ""},
      {"carriage return", "\r", ""},
      {"U+007F", "\x7F", ""},
      {"U+0085", "\xC2\x85", ""},
      {"U+FFFD", "\xEF\xBF\xBD", ""},
      {"U+10000", "\xF0\x90\x80\x80", ""},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", ""},
  };
  // Filled by the accepted POSTs and used again after the restart, where the plans must still
  // match what was sent.
  std::vector<std::pair<std::string, json>> storedPlans;  // id and the plan as sent
  for (const std::string& member : {std::string("name"), path}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + " in " + member);
      const json plan = withText(member, c.text);
      // Built for the kept characters too, with nothing after "character", but compared only when
      // a refusal is expected.
      const std::string message =
          "Invalid request data: " + member + " must not hold the character " + c.refused +
          ": a plan keeps only characters XML can carry.";
      // The number of plans stored so far and the row's index together make the folder unique: row
      // 0 uses chars0-0 for the name and, once eight plans are stored, chars8-0 for the path. The
      // index is a pointer difference, so c must stay a reference into cases.
      const Answer created = create(plan, "chars" + std::to_string(storedPlans.size()) + "-" + std::to_string(&c - cases));
      if (c.refused.empty()) {
        ASSERT_EQ(created.status, 201) << created.body;
        const std::string newId = json::parse(created.body)["id"];
        storedPlans.emplace_back(newId, plan);
        const Answer got = fetch("", url + "plans/" + newId);
        ASSERT_EQ(got.status, 200) << "the new plan loads";
        EXPECT_EQ(json::parse(got.body)["name"], plan["name"]);
      } else {
        EXPECT_EQ(created.status, 400) << created.body;
        EXPECT_EQ(messageOf(created), message);
      }

      // The update starts from the plan as the program returned it, so its other members agree
      // with what is stored. Both text members are then taken from the test plan; in a path case
      // the name therefore changes as well, from "nn" to "Chars".
      json changed = json::parse(before);
      changed["name"] = plan["name"];
      changed["fileBackupParams"]["includes"][0]["fileSet"]["baseFolderSelector"] =
          plan["fileBackupParams"]["includes"][0]["fileSet"]["baseFolderSelector"];
      const Answer updated = send("PUT", "plans/" + id, changed);
      if (c.refused.empty()) {
        ASSERT_EQ(updated.status, 200) << updated.body;
        const json got = json::parse(fetch("", url + "plans/" + id).body);
        EXPECT_EQ(got["name"], changed["name"]);
        EXPECT_EQ(got["fileBackupParams"]["includes"][0]["fileSet"]["baseFolderSelector"],
                  changed["fileBackupParams"]["includes"][0]["fileSet"]["baseFolderSelector"]);
        // Puts the first plan back, because the next row and the comparison below both count on
        // the state held in before.
        ASSERT_EQ(send("PUT", "plans/" + id, json::parse(before)).status, 200);
      } else {
        EXPECT_EQ(updated.status, 400) << updated.body;
        EXPECT_EQ(messageOf(updated), message);
      }
      // Applies to both branches: after a refusal it shows that nothing was changed, after an
      // accepted update that the old plan was fully restored.
      EXPECT_EQ(fetch("", url + "plans/" + id).body, before) << "the plan is as it was";
    }
  }
  // The extra one is the plan created before the loop. With eight kept characters in two members
  // that makes 16 + 1 = 17.
  EXPECT_EQ(planCount(), storedPlans.size() + 1) << "nothing refused was stored";

  // What the plan folder holds, read again from its files.
  program.reset();
  // The old program is let go first and the new one starts under the same name on the same
  // machine, so it finds the same plan folder. What it answers from here on cannot come from the
  // memory of the process that took the requests.
  start("-routes-program");
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(planCount(), storedPlans.size() + 1);
  EXPECT_EQ(fetch("", url + "plans/" + id).body, before);
  for (const auto& [storedId, plan] : storedPlans) {
    const Answer got = fetch("", url + "plans/" + storedId);
    // A plan that was accepted but cannot be loaded from its file would fail here, even if the
    // first program could still show it.
    ASSERT_EQ(got.status, 200) << plan["name"];
    const json back = json::parse(got.body);
    EXPECT_EQ(back["name"], plan["name"]);
    EXPECT_EQ(back["fileBackupParams"]["includes"][0]["fileSet"]["baseFolderSelector"],
              plan["fileBackupParams"]["includes"][0]["fileSet"]["baseFolderSelector"]);
  }
}

// The document with elements nested that deep before its end.
std::string nestedIn(const std::string& document, size_t depth) {
  // Each level costs 7 bytes, 3 to open and 4 to close, so 1,000,000 levels come to 7,000,000
  // bytes. That is below the size limit of 16777216, so the deepest case is turned away for its
  // depth and not its length. The document must hold the closing tag, as insert throws when the
  // search finds nothing.
  std::string nested;
  nested.reserve(7 * depth);
  for (size_t i = 0; i < depth; ++i) nested += "<a>";
  for (size_t i = 0; i < depth; ++i) nested += "</a>";
  return std::string(document).insert(document.find("</backup-plan>"), nested);
}

// A file-copy storage's "__plan__" is plain XML anyone who can write the
// storage writes. What the API reads of it is held to the plan texts'
// bound, and a document whose type would make its tree many times its own
// size, that declares a wide encoding, nests elements past the XML
// loader's bound (200,000 levels overflowed the stack) or is past a plan's
// size (48 MB took 2.4 GB) is refused; the program serves on.

TEST_F(RoutesProgram, APlanInAStorageIsReadWithinTheBoundsOfPlansSent) {
  ASSERT_FALSE(url.empty());
  const Answer created = create(handlerstest::filePlanJson("Stored", "fileCopy"), "copies");
  ASSERT_EQ(created.status, 201) << created.body;
  // Found by its file name wherever it lies below the storage folder, so the test does not depend
  // on the folders in between.
  std::string planFile;
  for (const auto& e : std::filesystem::recursive_directory_iterator(storages + "/copies"))
    if (e.path().filename() == "__plan__") planFile = e.path().string();
  ASSERT_FALSE(planFile.empty()) << "the storage's plan file";
  const std::string saved = strxtest::readFile(planFile);
  // The cases are made by replacing this exact text. Checking for it first gives a clear failure
  // with the document shown, where a replace at a position not found would throw.
  const std::string nameAttribute = "name=\"Stored\"";
  ASSERT_NE(saved.find(nameAttribute), std::string::npos) << saved;
  // Changes the name and can put text directly ahead of the root element, which is where a
  // document type has to stand: after the XML declaration and before the root. The root is
  // searched for after the name was replaced, so its position fits the changed text.
  const auto withName = [&](const std::string& name, const std::string& before = std::string()) {
    std::string text = saved;
    text.replace(text.find(nameAttribute), nameAttribute.size(), "name=\"" + name + "\"");
    const size_t root = text.find("<backup-plan");
    text.insert(root, before);
    return text;
  };
  // The references take only 190 * 3 = 570 characters in the file, but expanded they would make
  // 190 * 80000 = 15,200,000, far more than the document itself.
  std::string references;
  for (int i = 0; i < 190; ++i) references += "&e;";
  // Only the declared encoding changes; the bytes stay as they were written, so the refusal hangs
  // on the declaration alone.
  std::string wide = saved;
  wide.replace(wide.find("UTF-8"), 5, "UCS-2");

  const struct {
    std::string what, file;
    int status;
    std::string message;  // a part of the error's message; for 200, the name
  } cases[] = {
      {"a name of 32767 characters", withName(std::string(32767, 'n')), 200, std::string(32767, 'n')},
      {"a name of 32768 characters", withName(std::string(32768, 'n')), 500,
       "its name has 32768 characters, more than the 32767 a plan may hold"},
      {"a path of 1 MiB",
       [&] {
         std::string text = saved;
         const std::string folder = "\"C:\\data\"";
         // Replaces each place where the quoted folder occurs. The loop ends because the new text
         // does not contain the old one. The new path again has 3 + 1048576 = 1048579 characters.
         for (size_t at; (at = text.find(folder)) != std::string::npos;)
           text.replace(at, folder.size(), "\"C:\\" + std::string(1 << 20, 'p') + "\"");
         return text;
       }(),
       500, "its fileBackupParams.includes[0].fileSet.baseFolderSelector has 1048579 characters"},
      {"an entity of 80,000 characters in the name 190 times",
       withName(references, "<!DOCTYPE backup-plan [<!ENTITY e \"" + std::string(80000, 'x') + "\">]>\n"), 500,
       "Error loading 'backupplan'"},
      {"a wide encoding", wide, 500, "Error loading 'backupplan'"},
      {"300 levels of elements", nestedIn(saved, 300), 500, "Error loading 'backupplan'"},
      {"100,000 levels of elements", nestedIn(saved, 100000), 500, "Error loading 'backupplan'"},
      {"1,000,000 levels of elements", nestedIn(saved, 1000000), 500, "Error loading 'backupplan'"},
      {"48 MB of empty elements",
       [&] {
         std::string text = saved;
         // A thousand elements of 4 bytes, repeated 12000 times below, make 48,000,000 bytes. They
         // lie side by side and not in each other, so this case meets the size limit and not the
         // one on depth.
         const std::string elements = [] {
           std::string e;
           for (int i = 0; i < 1000; ++i) e += "<a/>";
           return e;
         }();
         std::string many;
         many.reserve(48u * 1000 * 1000);
         for (int i = 0; i < 12000; ++i) many += elements;
         return text.insert(text.find("</backup-plan>"), many);
       }(),
       500, "holds more than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the plan file is replaced; the rest of the storage stays as the program created it, and
    // each case is built from saved, so none carries over into the next.
    strxtest::writeFile(planFile, c.file);
    const Answer a = send("POST", "backupStorage/plan",
                          {{"backupStorageUri", fileUrl(storages + "/copies")}, {"backupStorageLoginInfo", json::array()}});
    if (c.status == 200) {
      ASSERT_EQ(a.status, 200) << a.body.substr(0, 400);
      EXPECT_EQ(json::parse(a.body)["name"], c.message);
    } else {
      EXPECT_EQ(a.status, c.status) << a.body.substr(0, 400);
      // The refused texts are up to megabytes long. A short body shows that the error gives their
      // length without repeating them.
      EXPECT_LT(a.body.size(), 4096u) << "an error, not the plan";
      // Only a part is compared, since the message may say more around it, such as which plan
      // could not be read.
      EXPECT_NE(messageOf(a).find(c.message), std::string::npos) << a.body;
    }
  }
  // Asked after all the hostile documents, so a crash or a hang caused by one of them does not go
  // unnoticed.
  EXPECT_EQ(fetch("", url + "plans").status, 200) << "the program serves on";
}

// Every schedule member empty, zero, negative and extreme, in POST and PUT:
// refused naming the member with the plan left as it was, or stored and
// read back as sent (a second as 0: the plan keeps whole minutes); never a
// plan that cannot be loaded again.
TEST_F(RoutesProgram, ScheduleValuesAreStoredAsSentOrRefused) {
  ASSERT_FALSE(url.empty());
  // The valid entry the cases start from. Each of them changes one thing in it, so a refusal can
  // be put down to that value.
  const json daily = {{"entryType", "daily"}, {"hour", 8}, {"minute", 0}, {"second", 0}, {"stepSize", 1}};
  const json goodSchedule = {{"enableTime", "2026-01-05T08:00:00"}, {"entries", {daily}}};
  json base = handlerstest::filePlanJson("Scheduled");
  base["schedule"] = goodSchedule;
  const Answer kept = create(base, "kept");
  ASSERT_EQ(kept.status, 201) << kept.body;
  const std::string id = json::parse(kept.body)["id"];
  const std::string before = fetch("", url + "plans/" + id).body;

  const auto withTime = [&](const std::string& time) {
    json s = goodSchedule;
    s["enableTime"] = time;
    return s;
  };
  // Sets one member of an otherwise valid entry. Weekly and monthly entries first get the
  // parameters their type needs, or they could be refused for lacking them. A dayOfMonth goes
  // inside monthlyParams, replacing the 15, and so has to be used with the monthly type.
  const auto withMember = [&](const std::string& member, const json& value, const std::string& type = "daily") {
    json entry = daily;
    entry["entryType"] = type;
    if (type == "weekly") entry["weeklyParams"] = {{"weekDay", "friday"}};
    if (type == "monthly") entry["monthlyParams"] = {{"dayOfMonth", 15}};
    if (member == "dayOfMonth")
      entry["monthlyParams"]["dayOfMonth"] = value;
    else
      entry[member] = value;
    json s = goodSchedule;
    s["entries"] = {entry};
    return s;
  };
  // 0: either answer, as long as it holds.
  const struct {
    std::string what;
    json schedule;
    // The zone matters for the years at the edge: 9999-12-31T23:59:59-14:00 is 13:59:59 on the
    // first day of year 10000 in UTC, and so is refused, while the same clock time without an
    // offset may be kept.
    int status;
  } cases[] = {
      {"an empty enableTime", withTime(""), 400},
      {"an enableTime of words", withTime("yesterday"), 400},
      {"the first year", withTime("0001-01-01T00:00:00"), 0},
      {"year 0", withTime("0000-01-01T00:00:00"), 0},
      {"the last second of year 9999", withTime("9999-12-31T23:59:59"), 0},
      {"year 10000 in UTC", withTime("9999-12-31T23:59:59-14:00"), 400},
      {"before 1970", withTime("1969-12-31T23:59:59"), 0},
      {"stepSize 0", withMember("stepSize", 0), 201},
      {"stepSize -1", withMember("stepSize", -1), 0},
      {"stepSize INT_MIN", withMember("stepSize", INT_MIN), 0},
      {"stepSize INT_MAX", withMember("stepSize", INT_MAX), 0},
      {"weekly stepSize INT_MAX", withMember("stepSize", INT_MAX, "weekly"), 0},
      {"monthly stepSize INT_MAX", withMember("stepSize", INT_MAX, "monthly"), 0},
      {"hour 0", withMember("hour", 0), 201},
      {"hour -1", withMember("hour", -1), 400},
      {"hour INT_MAX", withMember("hour", INT_MAX), 400},
      {"hour INT_MIN", withMember("hour", INT_MIN), 400},
      {"minute -1", withMember("minute", -1), 400},
      {"minute INT_MAX", withMember("minute", INT_MAX), 400},
      {"second 30", withMember("second", 30), 201},
      {"second 60", withMember("second", 60), 400},
      {"second -1", withMember("second", -1), 400},
      {"dayOfMonth 0", withMember("dayOfMonth", 0, "monthly"), 400},
      {"dayOfMonth -1", withMember("dayOfMonth", -1, "monthly"), 400},
      {"dayOfMonth INT_MAX", withMember("dayOfMonth", INT_MAX, "monthly"), 400},
      {"dayOfMonth 31", withMember("dayOfMonth", 31, "monthly"), 201},
      {"no entries", (json{{"enableTime", "2026-01-05T08:00:00"}, {"entries", json::array()}}), 0},
  };
  // Compares points in time and not their spelling, so the program may write an enableTime in
  // another form as long as it means the same second.
  const auto instant = [](const json& time) {
    return basq::CTimeFields::parseISODateTime(basq::String::fromUTF8(time.get<std::string>())).toTimeUTC().toCTime();
  };
  // Goes through the members that were sent, so members the program adds to an entry do not count
  // as differences. A second of 30 is expected back as 0. A fatal assertion in here leaves only
  // this lambda, and the test goes on with its next statement.
  const auto expectStoredAsSent = [&](const std::string& planId, const json& sent, const std::string& what) {
    const Answer got = fetch("", url + "plans/" + planId);
    ASSERT_EQ(got.status, 200) << what << ": the plan loads again";
    const json schedule = json::parse(got.body)["schedule"];
    EXPECT_EQ(instant(schedule["enableTime"]), instant(sent["enableTime"])) << what;
    ASSERT_EQ(schedule["entries"].size(), sent["entries"].size()) << what;
    for (size_t i = 0; i < sent["entries"].size(); ++i)
      for (const auto& [key, value] : sent["entries"][i].items())
        EXPECT_EQ(schedule["entries"][i][key], key == "second" ? json(0) : value) << what << ": " << key;
  };
  // Starts at one for the plan created above, which stays in the list throughout.
  size_t stored = 1;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json plan = base;
    plan["schedule"] = c.schedule;
    const Answer created = create(plan, "schedules" + std::to_string(++n));
    // For a row with 0 this check is skipped, but the branches below still allow just two
    // outcomes: 201 with the schedule read back as sent, or 400 with a message that names a
    // schedule member.
    if (c.status != 0) {
      EXPECT_EQ(created.status, c.status) << created.body;
    }
    if (created.status == 201) {
      ++stored;
      expectStoredAsSent(json::parse(created.body)["id"], c.schedule, c.what + " by POST");
    } else {
      EXPECT_EQ(created.status, 400) << created.body;
      const std::string message = messageOf(created);
      // Searching backwards from position 0 can match only at the very start, so this asks whether
      // the message begins with the member's path, with or without the general prefix.
      EXPECT_TRUE(message.rfind("schedule.", 0) == 0 || message.rfind("Invalid request data: schedule.", 0) == 0)
          << message;
    }
    // Counted after each row and not once at the end, so a plan stored in spite of a refusal is
    // reported with the row that caused it.
    EXPECT_EQ(planCount(), stored);

    json changed = json::parse(before);
    changed["schedule"] = c.schedule;
    const Answer updated = send("PUT", "plans/" + id, changed);
    // Creating answers 201 and updating 200, so a 200 is read as 201 before the two are compared.
    // POST and PUT must decide alike on the same schedule, also in the rows that leave the answer
    // open.
    EXPECT_EQ(updated.status == 200 ? 201 : updated.status, created.status) << updated.body;
    if (updated.status == 200) {
      expectStoredAsSent(id, c.schedule, c.what + " by PUT");
      // Restores the first schedule, on which the next row and the comparison below depend.
      ASSERT_EQ(send("PUT", "plans/" + id, json::parse(before)).status, 200);
    } else {
      EXPECT_EQ(messageOf(updated), messageOf(created));
    }
    EXPECT_EQ(fetch("", url + "plans/" + id).body, before) << "the plan is as it was";
  }
}

TEST_F(RoutesProgram, EachRouteAnswersAsItsTableSays) {
  ASSERT_FALSE(url.empty());
  // This local hides the fixture's create, so the plan goes out through withBody, on curl's
  // command line and not through a file.
  const json create = {
      {"plan", handlerstest::filePlanJson("Docs")},
      {"storageUrl", fileUrl(storages + "/docs")},
      {"storageLoginInfo", json::array()}};
  const Answer created = fetch(withBody("POST", create.dump()), url + "plans");
  ASSERT_EQ(created.status, 201) << created.head << created.body;
  EXPECT_EQ(created.reason, "Created");
  const std::string id = json::parse(created.body)["id"];

  const struct {
    std::string args, route;
    int status;
    // For an API error the reason is the error's code, such as planNotFound, and not the standard
    // phrase for the status.
    std::string reason, body;  // "" to skip the body
  } cases[] = {
      {"", "plans/" + id + "/verifySupported", 200, "OK", "true"},
      {"", "plans/" + id + "/reports", 200, "OK", R"({"reports":[]})"},
      {"-X DELETE", "plans/" + id + "/location", 405, "Method Not Allowed", ""},
      {"", "plans/unknown", 404, "planNotFound", ""},
      {"", "drives", 200, "OK", ""},
      {"", "burnDevices", 200, "OK", "[]"},
      {"", "storageTypes/webDav", 200, "OK", ""},
      {"", "storageTypes/WebDav", 404, "invalidStorageType", ""},
      {withBody("POST", R"({"url":")" + fileUrl(storages) + R"("})"), "urls/details", 200, "OK", ""},
      {withBody("PUT", R"({"isoCode":"../../x"})"), "settings/language", 400, "invalidRequestData", ""},
      {withBody("PUT", R"({"isoCode":"de"})"), "settings/language", 204, "No Content", ""},
      {withBody("PUT", "true"), "settings/automaticPausing", 204, "No Content", ""},
      {"", "settings/automaticPausing", 200, "OK", "true"},
      {withBody("PUT", R"({"level":"info","message":"a\r\nb"})"), "log/messages", 204, "No Content", ""},
      {withBody("POST", R"({"id":"nobody"})"), "userConfirmation", 404, "Not Found", ""},
      {withBody("POST", R"({"url":"file:///etc/passwd"})"), "openApp/webBrowser", 400, "invalidRequestData", ""},
      {withBody("POST", R"({"pause":true})"), "backupPause", 204, "No Content", ""},
      {"-X POST -d '{}'", "backupPause", 415, "Unsupported Media Type", ""},
      {"", "vorinet/menuItems", 200, "OK", ""},
      {"-X POST", "vorinet/menuItems", 405, "Method Not Allowed", ""},
      {"-X POST", "util/repairService", 405, "Method Not Allowed", ""},
      {"", "restore/imageBackupDisks", 405, "Method Not Allowed", ""},
  };
  // The rows run in order against one program, and some depend on that: automaticPausing is read
  // as true because the row before has set it. The row with -d alone gets 415, because curl then
  // declares a form and not JSON.
  for (const auto& c : cases) {
    const Answer a = fetch(c.args, url + c.route);
    EXPECT_EQ(a.status, c.status) << c.route << ": " << a.head << "\n" << a.body;
    EXPECT_EQ(a.reason, c.reason) << c.route;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.route;
    }
  }
  // A restore refused before it starts is a stream of one error event.
  const Answer restore = fetch(
      "-N " + withBody("POST", R"({"backupStorageUri":"","backupStorageLoginInfo":[],"revisionId":"r","volumeMappings":[]})"),
      url + "restore/imageBackupVolumes");
  // The status is already sent when the refusal becomes known to the client, so it stays 200 and
  // the real one travels in the event's result.
  EXPECT_EQ(restore.status, 200);
  EXPECT_NE(restore.head.find("text/event-stream"), std::string::npos) << restore.head;
  const auto refused = eventsOf(restore.body);
  ASSERT_EQ(refused.size(), 1u) << restore.body;
  EXPECT_EQ(refused[0]["result"]["status"], 400);
  // bodyJson is a string that itself holds JSON, so it has to be parsed a second time to reach the
  // error.
  EXPECT_EQ(json::parse(refused[0]["result"]["bodyJson"].get<std::string>())["error"]["message"],
            "backupStorageUri must be set");

  // The table takes an empty body as "do not compare", so that a 204 really comes without a body
  // is checked separately here.
  const Answer log = fetch(withBody("PUT", R"({"level":"info","message":"a\r\nb"})"), url + "log/messages");
  EXPECT_EQ(log.body, "");

  // The bare OK, with the JSON content type all answers carry.
  const Answer started = fetch("", url + "plans/" + id + "/startBackup");
  EXPECT_EQ(started.status, 200) << started.body;
  // Compared as raw text, because OK without quotes is not valid JSON and could not be parsed,
  // whatever the content type says.
  EXPECT_EQ(started.body, "OK");
  EXPECT_NE(started.head.find("application/json"), std::string::npos) << started.head;
}

TEST_F(RoutesProgram, DeletionStreamsAndTheMessageStreamPings) {
  ASSERT_FALSE(url.empty());
  const json create = {
      {"plan", handlerstest::filePlanJson("Gone")},
      {"storageUrl", fileUrl(storages + "/gone")},
      {"storageLoginInfo", json::array()}};
  const std::string id = json::parse(fetch(withBody("POST", create.dump()), url + "plans").body)["id"];

  // The refused flag comes first on purpose: the deletion after it uses the same id, and its
  // success shows that the refusal left the plan in place.
  Answer a = fetch("-N -X DELETE", url + "plans/" + id + "?deleteBackupData=maybe");
  EXPECT_NE(a.head.find("text/event-stream"), std::string::npos) << a.head;
  auto events = eventsOf(a.body);
  // The refusal is the only event and is marked finished, so a client that waits for the end of
  // the stream gets both the end and the reason from it.
  ASSERT_EQ(events.size(), 1u) << a.body;
  EXPECT_EQ(events[0]["finished"], true);
  EXPECT_EQ(events[0]["result"]["status"], 400);
  EXPECT_EQ(json::parse(events[0]["result"]["bodyJson"].get<std::string>())["error"]["code"], "invalidRequestData");

  a = fetch("-N -X DELETE", url + "plans/" + id + "?deleteBackupData=TRUE");
  events = eventsOf(a.body);
  // The number of progress events is left open; only the last one has to be finished and carry the
  // result.
  ASSERT_FALSE(events.empty()) << a.body;
  EXPECT_EQ(events.back()["finished"], true);
  EXPECT_EQ(events.back()["result"]["status"], 200) << events.back().dump();
  EXPECT_EQ(fetch("", url + "plans/" + id).status, 404);
  // This test created a single plan, so the list must now be empty and not merely lack the id.
  EXPECT_EQ(fetch("", url + "plans").body, "[]");

  // The message the start queued, then a ping for each poll without one.
  const std::string messages = strxtest::runTool("curl -s -N --max-time 3 " + shellQuote(url + "messages")).out;
  const auto queued = eventsOf(messages);
  ASSERT_EQ(queued.size(), 1u) << messages;
  EXPECT_EQ(queued[0]["messageType"], "startNormally");
  // A line that begins with a colon is a comment in an event stream, so the pings do not count
  // among the events above. The blank line before it shows that the previous event was complete.
  EXPECT_NE(messages.find("\n\n: ping\n\n"), std::string::npos) << messages;

  // The service's status at once, as one event.
  const std::string status = strxtest::runTool("curl -s -N --max-time 3 " + shellQuote(url + "serviceStatus")).out;
  const auto statuses = eventsOf(status);
  ASSERT_FALSE(statuses.empty()) << status;
  // Only the first event is looked at, since further ones may follow within the three seconds.
  EXPECT_TRUE(statuses[0].contains("state")) << status;

  // Stopped last, after both endless streams were cut off by their client, so the stop also shows
  // that those connections do not hold the program up.
  EXPECT_EQ(program->stop(), R"({"result":"ok"})");
}

}  // namespace
