/*
 * Drives the rescue media builder and the disc burner into failures and checks what they report,
 * how often they retry and what they leave behind. The simulated tools read their faults from
 * scripts, so a script has to be written before the run starts. Most tests then call run, which
 * waits for the final status, and compare the listener's statuses and error texts with the
 * machine's call logs and files. LogCapture and SleepCounter hook into process-wide places and
 * undo that in their destructors, so each has to live across the whole run it observes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "RescueTestMachine.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "hgwy/RMBCreator.h"
#include "hgwy/RMBLibraryBurner.h"

namespace {

using namespace rescuetest;
using strxtest::mustRunTool;
using strxtest::shellQuote;
using strxtest::writeFile;

// Collects messages under a lock, since the builder may log from its own thread while a test reads
// the text.
class LogSink : public basq::CBase, public basq::ILogSink {
 public:
  void write(const basq::CLogRecord& record) override {
    std::lock_guard lock(m_mutex);
    m_text += record.message.toUTF8() + "\n";
  }
  std::string text() {
    std::lock_guard lock(m_mutex);
    return m_text;
  }

 private:
  std::mutex m_mutex;
  std::string m_text;
};

// Every log line while it lives.
class LogCapture {
 public:
  LogCapture() : m_sink(new LogSink) { basq::addLogSink(m_sink.get()); }
  ~LogCapture() { basq::removeLogSink(m_sink.get()); }
  std::string text() { return m_sink->text(); }

 private:
  basq::P<LogSink> m_sink;
};

// Sleeps counted instead of slept.
class SleepCounter {
 public:
  // The hook captures this, so the destructor has to remove it before the members go. With the
  // hook in place, waits of several seconds cost the test no time.
  SleepCounter() {
    basq::CThread::setSleepHook([this](int64_t ms) {
      std::lock_guard lock(m_mutex);
      m_sleeps.push_back(ms);
    });
  }
  ~SleepCounter() { basq::CThread::setSleepHook(nullptr); }
  std::vector<int64_t> sleeps() {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
  }

 private:
  std::mutex m_mutex;
  std::vector<int64_t> m_sleeps;
};

// Fills in what every kind of medium needs; the target, such as an ISO path or a burn device, is
// set by the caller beforehand.
std::shared_ptr<Configuration> configure(std::shared_ptr<Configuration> c, int architecture = 1) {
  c->setArchitecture(architecture);
  c->setPayloadFolder(RescueTestMachine::payloadFolder());
  return c;
}

std::shared_ptr<Configuration> iso() {
  auto c = std::make_shared<IsoConfiguration>();
  c->setIsoPath("C:\\Temp\\rescue.iso");
  return configure(c);
}

// Runs one creation from start to end. It uses EXPECT rather than ASSERT because it returns a
// value. The creator is released on return, while the listener keeps the recorded events for the
// caller.
basq::P<RecordingListener> run(std::shared_ptr<Configuration> configuration) {
  basq::P<RecordingListener> listener(new RecordingListener);
  auto creator = makeCreator(listener.get());
  EXPECT_TRUE(creator->initialize());
  listener->waitForStatus(3);
  EXPECT_TRUE(creator->create(std::move(configuration)));
  listener->waitForStatus(6);
  return listener;
}

// Texts of the error events alone, in the order they were recorded.
std::vector<basq::String> errorTexts(RecordingListener& listener) {
  std::vector<basq::String> out;
  for (auto& e : listener.events())
    if (auto* err = dynamic_cast<ErrorEvent*>(e.get())) out.push_back(getErrorMessage(err->getResult()));
  return out;
}

// A missing mounts file counts as nothing mounted, as when a run fails before the first mount.
bool nothingMounted(const RescueTestMachine& machine) {
  const std::string mounts = machine.rootFile("dism/mounts.ini");
  return !std::filesystem::exists(mounts) || strxtest::readFile(mounts).find("[mount") == std::string::npos;
}

// Counts lines that begin with start; a file that does not exist gives 0.
int countLines(const std::string& file, const std::string& start) {
  std::ifstream in(file);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.rfind(start, 0) == 0;
  return n;
}

TEST(RescueFailure, CopypeErrorsReachTheMessage) {
  RescueTestMachine machine;
  machine.script("kit", "[copype]\nexit=1\nstderr=ERROR: copype has no room\\r\\n\n");
  LogCapture log;
  auto listener = run(iso());
  // This failure raises two error statuses, the missing package below only one. In both cases
  // status 6 still ends the run.
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, 3, -1, -1, 6}));
  EXPECT_NE(log.text().find("CopyPE Failed with exit code 1 : ERROR: copype has no room"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("Failed preparing sources"), std::string::npos);
  EXPECT_TRUE(nothingMounted(machine));
}

TEST(RescueFailure, MissingPackageStopsThePreparation) {
  win::CKitOptions options;
  // Leaves the HTA package out of the installed kit, so the step fails only when the builder looks
  // for the file, not when it looks for the kit.
  options.missingPackages = {"HTA"};
  RescueTestMachine machine(true, options);
  LogCapture log;
  auto listener = run(iso());
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, 3, -1, 6}));
  EXPECT_NE(log.text().find("Did not find package file for HTA"), std::string::npos);
  EXPECT_NE(log.text().find("addPackages failed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(machine.c("Temp/rescue.iso")));
  EXPECT_TRUE(nothingMounted(machine));
}

TEST(RescueFailure, AccessDeniedUnmountIsRetriedWithWaits) {
  RescueTestMachine machine;
  // The first three unmounts answer 0x80070005, access denied, and the fourth succeeds. Each
  // refusal costs one wait of 5000 ms, and the build then finishes without an error status.
  machine.script("dism",
            "[DismUnmountImage]\nresult.1=0x80070005\nresult.2=0x80070005\nresult.3=0x80070005\n");
  SleepCounter sleeps;
  auto listener = run(iso());
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, 3, 6}));
  EXPECT_EQ(sleeps.sleeps(), (std::vector<int64_t>{5000, 5000, 5000}));
  // Four commits, then the clean-up's discard.
  EXPECT_EQ(countLines(machine.rootFile("dism/calls.log"), "DismUnmountImage"), 5);
  EXPECT_TRUE(std::filesystem::exists(machine.c("Temp/rescue.iso")));
}

TEST(RescueFailure, DiskpartErrorLevelIsRetriedSixTimes) {
  RescueTestMachine machine;
  // The tool's own exit code is only 1; the real cause is the errorlevel in its text. As an
  // unsigned number -2147024809 is 0x80070057, which is the code the message has to show.
  machine.script("kit",
            "[makewinpemedia]\nexit=1\nstderr=Formatting failed.\\r\\ndiskpart errorlevel -2147024809.\\r\\n\n");
  SleepCounter sleeps;
  auto listener = run(iso());
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, 3, -1, 6}));
  // Parentheses, not braces: this is six elements of 10000, one wait for each of the six attempts.
  EXPECT_EQ(sleeps.sleeps(), std::vector<int64_t>(6, 10000));
  EXPECT_EQ(countLines(machine.rootFile("kit/calls.log"), "makewinpemedia"), 6);
  ASSERT_EQ(errorTexts(*listener).size(), 1u);
  EXPECT_EQ(errorTexts(*listener)[0],
            "Error MakeWinPEMedia cannot format the media: The parameter is incorrect. (Code: 0x80070057)");
  EXPECT_TRUE(nothingMounted(machine));
}

TEST(RescueFailure, AbortDuringPackagesDiscardsTheImage) {
  RescueTestMachine machine;
  basq::P<RecordingListener> listener(new RecordingListener);
  auto creator = makeCreator(listener.get());
  ASSERT_TRUE(creator->initialize());
  listener->waitForStatus(3);
  ASSERT_TRUE(creator->create(iso()));
  // Abort as soon as the package step is under way.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  // Polls the recorded events, as the package step has no status of its own to wait for. The loop
  // fails the test if the build ends first or 300 seconds pass, rather than hanging.
  for (bool seen = false; !seen;) {
    for (auto& e : listener->events())
      if (auto* p = dynamic_cast<ProgressEvent*>(e.get()); p && p->getText().startsWith(u"Adding package:")) seen = true;
    if (seen) break;
    const auto statuses = listener->statuses();
    ASSERT_TRUE(std::find(statuses.begin(), statuses.end(), 6) == statuses.end() &&
                std::chrono::steady_clock::now() < giveUp)
        << "waited for the progress \"Adding package:\"; the builder "
        << (statuses.empty() || statuses.back() != 6 ? "took 300 s" : "ended without it") << ", "
        << listener->events().size() << " events";
    basq::CThread::yield(true);
  }
  // The statuses are read straight afterwards without another wait, so the test depends on abort
  // returning only once status 6 has been reported.
  creator->abort();
  const auto statuses = listener->statuses();
  EXPECT_EQ(statuses.back(), 6);
  // An abort during preparation shows up as an error event with the general text, not as a quiet
  // end.
  bool failedPreparing = false;
  for (const auto& text : errorTexts(*listener)) failedPreparing |= text.contains("unexpected error");
  EXPECT_TRUE(failedPreparing);
  EXPECT_TRUE(nothingMounted(machine));
  EXPECT_FALSE(std::filesystem::exists(machine.c("Temp/rescue.iso")));
  // The clean-up unmounted without saving.
  const std::string calls = strxtest::readFile(machine.rootFile("dism/calls.log"));
  EXPECT_NE(calls.find("DismUnmountImage\t"), std::string::npos);
  // The discard flag of DismUnmountImage is 1 and is logged at the end of the call. Searching from
  // the first unmount on keeps earlier calls that end in 1 from matching.
  EXPECT_NE(calls.find(" 1\n", calls.find("DismUnmountImage\t")), std::string::npos) << calls;
}

// Uses the burner directly, without a creator or an installed kit.
TEST(RescueBurner, BurnBeforeSelectAndWriteProtectedDisc) {
  RescueTestMachine machine(false);
  // The disc is an empty file made read-only, which stands in for write-protected media.
  writeFile(machine.c("disc.bin"), "");
  ::chmod(machine.c("disc.bin").c_str(), 0444);
  // The product name ends in blanks on purpose: the listed device has to read "F: [DVD-RW]" with
  // them trimmed.
  writeFile(machine.rootFile("devices.ini"), "[recorder.1]\nid=\\\\?\\scsi#cdrom#winsim#1\nproduct=\"DVD-RW  \"\n"
                                             "mount=F:\\\ndrive=stdio:" + machine.c("disc.bin") + "\n");
  basq::P<RecordingListener> listener(new RecordingListener);
  auto [result, burner] = makeBurner(listener.get());
  ASSERT_TRUE(burner) << getErrorMessage(result).toUTF8();
  // Without a selected device, burn returns an error result before the image matters; x.iso does
  // not exist yet.
  EXPECT_EQ(getErrorMessage(burner->burn("C:\\Temp\\x.iso")), "No valid Burn device set");
  const auto devices = burner->listDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "F: [DVD-RW]");
  ASSERT_FALSE(burner->selectDevice(devices[0]).failed);
  EXPECT_EQ(burner->getMediaStatus(), 2);
  writeFile(machine.c("Temp/x.iso"), std::string(4096, 'x'));
  EXPECT_EQ(getErrorMessage(burner->burn("C:\\Temp\\x.iso")),
            "Error Burning media: The drive reported that the media is write protected. (Code: 0xC0AA0209)");
  // The source image is deleted even though burning failed, so a caller cannot burn the same file
  // again.
  EXPECT_FALSE(std::filesystem::exists(machine.c("Temp/x.iso")));
  // An unknown device id gives the HRESULT for "file not found".
  EXPECT_EQ(burner->selectDevice(basq::String("nosuch")).hresult, static_cast<int32_t>(0x80070002u));
  // Destroying the burner has to withdraw its event sink; a count above 0 would mean that the
  // drive still holds one.
  burner.reset();
  EXPECT_EQ(win::getAdvisedSinkCount(), 0);
}

TEST(RescueBurner, DiscIsWrittenOntoThePseudoDrive) {
  RescueTestMachine machine;
  writeFile(machine.c("disc.bin"), "");
  writeFile(machine.rootFile("devices.ini"),
            "[recorder.1]\nid=rec1\nproduct=DVD\nmount=F:\\\ndrive=stdio:" + machine.c("disc.bin") + "\n");
  auto c = std::make_shared<DiskConfiguration>();
  c->setBurnDeviceId("rec1");
  auto listener = run(configure(c));
  // Burning adds status 5 between 3 and 6, which the ISO runs do not have.
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, 3, 5, 6}));
  const std::string info = mustRunTool("isoinfo -d -i " + shellQuote(machine.c("disc.bin")));
  // El Torito is the boot record format for CDs, so finding it shows that the disc is bootable and
  // not merely written.
  EXPECT_NE(info.find("El Torito"), std::string::npos) << info;
  bool burning = false;
  // Burning has to report into the last quarter of the overall progress; a value below 0.75 does
  // not count.
  for (auto& e : listener->events())
    if (auto* p = dynamic_cast<ProgressEvent*>(e.get()); p && p->getText() == "Burning disc" && p->getProgress() >= 0.75)
      burning = true;
  EXPECT_TRUE(burning);
  // The temporary image is gone.
  for (const auto& e : std::filesystem::directory_iterator(machine.c("Temp")))
    EXPECT_NE(e.path().extension(), ".iso") << e.path();
}

}  // namespace
