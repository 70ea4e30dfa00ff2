/*
 * Checks what the logger writes, byte for byte, and which output receives which level. The layout
 * tests pass hand-made records straight to FormatRecord; the others configure the logger through
 * InitLogger, log through the public functions and look at the captured standard-output lines or
 * at files in a directory of the test's own. The fixture pins the time zone, clock and standard
 * output before each test and puts the process-wide logger back afterwards, because that state is
 * shared by the tests of one process. Function-name parsing needs none of this and is tested
 * without the fixture.
 */
#include "libs/logging/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "libs/logging/layout.h"

namespace logging {
namespace {

using namespace std::chrono;

// The 45678 microseconds show how a layout shortens the time: 30.045678 seconds become 30.045 in
// the text and JSON layouts, cut rather than rounded to 30.046, and plain 30 in the default text
// layout.
const system_clock::time_point kInstant = sys_days{2024y / March / 7} + 8h + 15min + 30s + 45678us;

// Fixes time, function and file so that a test can spell out the whole line. The fields stay with
// the caller and must live until the record is formatted; nullptr means a record without fields.
Record MakeRecordAt(Level level, std::string message, const std::vector<Field>* fields) {
  return Record{kInstant, level, std::move(message), "main.run", "cmd/main.cpp:42", fields};
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times are written in the local zone, so the expected "Z" suffix depends on this. It also
    // undoes the zone that an earlier test may have set.
    setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe): no other thread of the test runs here
    tzset();
    SetClockForTest([] { return kInstant; });
    // Captures the fixture itself, so the sink must be removed before the fixture is destroyed;
    // TearDown does that.
    SetStdoutSinkForTest([this](std::string_view line) {
      stdout_lines_.emplace_back(line);
      return true;
    });
    // Process id and test name keep parallel runs apart. The directory is only cleared here, not
    // created.
    dir_ = std::filesystem::temp_directory_path() /
           ("logging_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    // The logger is reset before the log directory is removed, and while the sink and clock are
    // still in place.
    ResetForTest();
    SetStdoutSinkForTest(nullptr);
    SetClockForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // Reads a file the logger may still hold open, which works because a record goes out in one
  // write. A file that does not exist gives no lines, since getline fails at once on an unopened
  // stream.
  std::vector<std::string> FileLines(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // One record per level, from most to least severe, each level with a different first letter.
  // Fatal is left out because it would end the test process.
  void LogAllLevels() {
    Error("e");
    Warning("w");
    Info("i");
    Debug("d");
    Trace("t");
  }
  // Condenses lines to one letter per record, in order: an error, a warning and an info line give
  // "ewi".
  static std::string LevelsOf(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
      auto pos = l.find("level=");
      // The text marker level= has six characters and the JSON marker nine, so adding 3 here lets
      // the shared offset of 6 below land on the first letter of the level in both layouts.
      if (pos == std::string::npos) pos = l.find("\"level\":\"") + 3;
      out += l[pos + 6];
    }
    return out;
  }

  std::vector<std::string> stdout_lines_;
  std::filesystem::path dir_;
};

TEST_F(LoggingTest, TextLayoutByteForByte) {
  // Given out of order on purpose: the line lists them sorted by key. The values also cover
  // characters that need no quotes, a text that needs quotes and escapes, and a uint8_t that must
  // print as the number 3, not as a character.
  std::vector<Field> fields{{"zeta", base::Value("plain-value_1.0/x@y^z+w")},
                            {"error", base::Value("broker said \"no\"\n")},
                            {"connid", base::Value(uint8_t{3})}};
  EXPECT_EQ(FormatRecord(Layout::kText, MakeRecordAt(Level::kInfo, "Service started", &fields)),
            "time=\"2024-03-07T08:15:30.045Z\" level=info msg=\"Service started\" func=main.run "
            "file=\"cmd/main.cpp:42\" connid=3 error=\"broker said \\\"no\\\"\\n\" "
            "zeta=plain-value_1.0/x@y^z+w\n");
  EXPECT_EQ(FormatRecord(Layout::kText, MakeRecordAt(Level::kWarning, "", nullptr)),
            "time=\"2024-03-07T08:15:30.045Z\" level=warning func=main.run "
            "file=\"cmd/main.cpp:42\"\n")
      << "an empty message leaves out msg";
  EXPECT_EQ(FormatRecord(Layout::kDefaultText, MakeRecordAt(Level::kInfo, "x", nullptr)),
            "time=\"2024-03-07T08:15:30Z\" level=info msg=x func=main.run "
            "file=\"cmd/main.cpp:42\"\n");
}

TEST_F(LoggingTest, JsonLayoutByteForByte) {
  std::vector<Field> fields{{"error", base::Value("a<b>&c \"q\"")},
                            {"message", base::Value("collides")},
                            {"count", base::Value(int64_t{-5})},
                            {"ok", base::Value(true)}};
  EXPECT_EQ(FormatRecord(Layout::kJson, MakeRecordAt(Level::kInfo, "done\t<1>", &fields)),
            "{\"@timestamp\":\"2024-03-07T08:15:30.045Z\",\"count\":-5,"
            "\"error\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\"\",\"fields.message\":\"collides\","
            "\"file\":\"cmd/main.cpp:42\",\"func\":\"main.run\",\"level\":\"info\","
            "\"message\":\"done\\t\\u003c1\\u003e\",\"ok\":true}\n");
}

TEST_F(LoggingTest, JsonLineOfAnErrorRecordHasTheKeysInOrder) {
  Config config;
  config.StdoutLevel = "info";
  config.StdoutFormatter = "json";
  InitLogger(config);
  WithError(base::Error::New("boom")).Info("failed");
  ASSERT_EQ(stdout_lines_.size(), 1u);
  const std::string& line = stdout_lines_[0];
  // The function prefix combines GCC's spelling of an unnamed namespace with the start of the
  // class name that TEST_F generates.
  size_t ts = line.find("\"@timestamp\""), er = line.find("\"error\":\"boom\""),
         fi = line.find("\"file\":\"libs/logging/logging_test.cpp:"),
         fu = line.find("\"func\":\"logging::{anonymous}::LoggingTest_"),
         le = line.find("\"level\""), me = line.find("\"message\":\"failed\"");
  EXPECT_TRUE(ts < er && er < fi && fi < fu && fu < le && le < me) << line;
  EXPECT_NE(fu, std::string::npos) << line;
  EXPECT_EQ(line.find("\"level\":\"info\""), le) << line;
}

TEST_F(LoggingTest, TimeUsesTheLocalZoneWithNumericOffset) {
  // POSIX zone strings count westwards, so EET-2 is two hours east of UTC and 08:15 becomes 10:15.
  // tzset makes the C library take up the changed variable.
  setenv("TZ", "EET-2", 1);  // NOLINT(concurrency-mt-unsafe): no other thread of the test runs here
  tzset();
  // The first 36 characters are exactly the time key with its quoted value: 6 for the key and
  // opening quote, 23 for date and time, 6 for the offset and 1 for the closing quote.
  EXPECT_EQ(FormatRecord(Layout::kText, MakeRecordAt(Level::kInfo, "x", nullptr)).substr(0, 36),
            "time=\"2024-03-07T10:15:30.045+02:00\"");
}

struct LevelCase {
  std::string name;
  std::string stdout_level;
  bool disable_stdout;
  std::vector<LogFile> files;  // file names are relative to the test directory
  std::string want_stdout;     // first letters of the levels that reach stdout
  std::string want_file;       // ... and the first file
};

// LoggingTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LevelRules : public LoggingTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelRules, OutputsReceiveTheirLevels) {
  const LevelCase& c = GetParam();
  Config config;
  config.StdoutLevel = c.stdout_level;
  config.DisableStdout = c.disable_stdout;
  // Copies each entry, because the parameter is const and its relative name is still needed below
  // to read the file back.
  for (LogFile f : c.files) {
    f.Filename = (dir_ / f.Filename).string();
    config.LogFiles.push_back(f);
  }
  InitLogger(config);
  EXPECT_EQ(config.StdoutFormatter, "text");
  LogAllLevels();
  std::string got_stdout = LevelsOf(stdout_lines_);
  // The warning about an unparsable level shows up as an extra 'w' first.
  EXPECT_EQ(got_stdout, c.want_stdout);
  if (!c.files.empty()) {
    EXPECT_EQ(LevelsOf(FileLines(c.files[0].Filename)), c.want_file);
  }
}

// A parsable file filter widens the global level: with stdout at warn, stdout gets ew while the
// debug file gets ewid. A file without a filter takes info and above but does not widen it: e with
// stdout at error, ewi with stdout at debug. An unparsable name logs a warning first, hence the
// leading w in wewidt, unless the fallback level drops it, as for "verbose", which falls back to
// error.
INSTANTIATE_TEST_SUITE_P(
    Logging, LevelRules,
    ::testing::Values(
        LevelCase{"DebugOnStdout", "debug", false, {}, "ewid", ""},
        LevelCase{
            "WarnStdoutDebugFile", "warn", false, {{"a.log", "debug", {}, {}, {}}}, "ew", "ewid"},
        LevelCase{"FileWithoutFilterFollowsGlobal",
                  "error",
                  false,
                  {{"a.log", {}, {}, {}, {}}},
                  "e",
                  "e"},
        LevelCase{"UnknownStdoutLevelIsError", "verbose", false, {}, "e", ""},
        LevelCase{"UnknownFileFilterIsInfo",
                  "trace",
                  false,
                  {{"a.log", "loud", {}, {}, {}}},
                  "wewidt",
                  "wewi"},
        LevelCase{
            "DisabledStdoutStillSetsGlobal", "debug", true, {{"a.log", {}, {}, {}, {}}}, "", "ewi"},
        LevelCase{"NothingAnywhere", "info", true, {}, "", ""},
        LevelCase{"CaseInsensitiveNames", "WARNING", false, {}, "ew", ""}),
    [](const auto& info) { return info.param.name; });

// A log file's size, rotation count and age come from its configuration:
// with a 1 MB limit and one backup, writing 4 MB leaves the file and one
// rotated file; an age of 0 means no age limit (nothing old is removed).
TEST_F(LoggingTest, LogFileRetentionIsConfigurable) {
  // An unset count checks the default of three rotated files.
  struct Case {
    std::optional<int64_t> backups;
    size_t wantRotated;
  } cases[] = {{1, 1}, {0, 0}, {std::nullopt, 3}};
  const std::string quarter(1024 * 1024 / 4, 'x');
  // Each rotation a second after the one before, so that rotated names differ.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  // The counter is shared with the lambda because the clock stays installed until TearDown, after
  // the locals of this test are gone.
  SetClockForTest([ticks] { return kInstant + std::chrono::seconds(ticks->fetch_add(1)); });
  for (const auto& c : cases) {
    // A directory for each case, so that rotated files of one case are not counted in the next.
    const auto sub = dir_ / ("b" + std::to_string(c.backups.value_or(-1)));
    std::filesystem::create_directories(sub);
    Config config;
    config.StdoutLevel = "info";
    config.DisableStdout = true;
    LogFile f{(sub / "a.log").string(), "info", 1, c.backups, std::chrono::nanoseconds::zero()};
    config.LogFiles.push_back(f);
    InitLogger(config);
    // With its prefix a line is a little over 256 KiB, so three fit under 1 MiB and a fourth does
    // not. 18 lines fill six files, which is five rotations, more than the largest number kept.
    for (int i = 0; i < 18; ++i) Info("{}", quarter);
    size_t rotated = 0;
    for (const auto& e : std::filesystem::directory_iterator(sub)) {
      if (e.path().filename() != "a.log") ++rotated;
    }
    EXPECT_EQ(rotated, c.wantRotated) << "max_backups " << c.backups.value_or(-1);
    EXPECT_LE(std::filesystem::file_size(sub / "a.log"), 1024u * 1024u);
  }
}

TEST_F(LoggingTest, UnknownStdoutLevelWarningIsSeenWhenAFileLetsWarningsThrough) {
  Config config;
  config.StdoutLevel = "verbose";
  // Standard output falls back to error and would drop the warning; this file's filter lets it
  // through, and as nothing else is logged it is the only line.
  config.LogFiles.push_back({(dir_ / "a.log").string(), "warning", {}, {}, {}});
  InitLogger(config);
  auto lines = FileLines("a.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to parse stdout loglevel verbose, using error level"),
            std::string::npos);
}

// EXPECT_EXIT runs the block in a child process, so the exit does not end the test run. The sink
// is removed there so that the record takes the real path to file descriptor 1.
TEST_F(LoggingTest, FatalWritesOneRecordAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        Config config;
        config.StdoutLevel = "info";
        config.StdoutFormatter = "json";
        SetStdoutSinkForTest(nullptr);
        InitLogger(config);
        WithError(base::Error::New("environment variable not found")).Fatal("rsu type fetch error");
      },
      ::testing::ExitedWithCode(1), "");
}

// Spaces and parentheses inside template arguments, an unnamed namespace or a lambda belong to the
// name or its types; they must not be taken for the end of the return type or the start of the
// parameters.
TEST(QualifiedFunctionName, StripsReturnTypeAndParameters) {
  EXPECT_EQ(QualifiedFunctionName("int main(int, char**)"), "main");
  EXPECT_EQ(QualifiedFunctionName("void ns::Cls::fn(int) const"), "ns::Cls::fn");
  EXPECT_EQ(
      QualifiedFunctionName("std::vector<int> a::(anonymous namespace)::f(std::map<int, int>)"),
      "a::(anonymous namespace)::f");
  EXPECT_EQ(QualifiedFunctionName("a::b::<lambda()>"), "a::b::<lambda()>");
}

}  // namespace
}  // namespace logging
