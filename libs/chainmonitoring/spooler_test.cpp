/*
 * Checks the spooler through real files: a test configures it, records into a store, calls flush()
 * or lets the loop do it, then compares the content, names, modes and groups found in the spool
 * directory. The fixture gives each of its tests a private directory tree and a fresh store and
 * points TMPDIR into that tree, so a leftover temporary file shows up as a name there. Where the
 * timing of the loop matters, a test clock advanced by hand replaces the real one. TMPDIR, the
 * umask and the file size limit belong to the whole process, so these tests must not run side by
 * side in threads.
 */
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/base/stop_scope.h"
#include "libs/base/testing/test_clock.h"
#include "libs/base/testing/wait_until.h"
#include "libs/chainmonitoring/chainmonitoring.h"
#include "libs/chainmonitoring/spooler.h"
#include "libs/logging/testing/log_capture.h"

namespace chainmonitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A file that cannot be opened reads as an empty string, so comparing with the expected content
// also fails when the file is absent.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // directory_iterator gives no fixed order; sorting lets callers compare with ElementsAre.
  std::sort(names.begin(), names.end());
  return names;
}

// A spool directory and a temporary directory of the test's own (TMPDIR
// points at the latter while the test runs).
class SpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved before TMPDIR is changed below, so the tree lies in the usual temporary directory.
    // mkdtemp replaces the X characters in place, hence the mutable string.
    std::string pattern = (fs::temp_directory_path() / "spooler_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    spool_ = root_ / "spool";
    tmp_ = root_ / "tmp";
    fs::create_directories(spool_);
    fs::create_directories(tmp_);
    // Copied into a string because the pointer from getenv may dangle once setenv replaces the
    // value.
    if (const char* old = std::getenv("TMPDIR")) oldTmpdir_ = old;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmpdir_)
      // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
      setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    else
      // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
      unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // A valid configuration on the fixture's spool directory; tests change single fields of it to
  // reach one case at a time.
  Config config(std::string service = "tmx_orvel") const {
    Config c;
    c.Service = std::move(service);
    c.SpoolDirectory = spool_;
    c.FlushInterval = 50ms;
    return c;
  }

  Config withMode(std::string mode) const {
    Config c = config();
    c.FileMode = std::move(mode);
    return c;
  }

  fs::path root_, spool_, tmp_;
  // Empty when TMPDIR was not set, so that TearDown removes the variable instead of setting it to
  // an empty value.
  std::optional<std::string> oldTmpdir_;
  // Spoolers keep a reference to this store. They are locals of the test bodies, so they are gone
  // before the fixture destroys it.
  Store store_;
};

TEST_F(SpoolerTest, ConfigurationErrors) {
  struct Case {
    std::optional<Config> config;
    std::string error;
  };
  // Each file mode breaks one part of the rule: "644x" has a character that is no octal digit,
  // "0444" is in range but lacks the owner's write bit (0200), and "1640" has four octal digits
  // but exceeds 0777.
  const std::vector<Case> cases = {
      {std::nullopt, "config cannot be nil"},
      {config(""), "empty or invalid service name ''"},
      {config("tmx/orvel"), "empty or invalid service name 'tmx/orvel'"},
      {config("tmx orvel"), "empty or invalid service name 'tmx orvel'"},
      {withMode("644x"),
       "invalid file_mode '644x': three or four octal digits up to 0777, the "
       "owner must write"},
      {withMode("0444"),
       "invalid file_mode '0444': three or four octal digits up to 0777, the "
       "owner must write"},
      {withMode("1640"),
       "invalid file_mode '1640': three or four octal digits up to 0777, the "
       "owner must write"},
  };
  Spooler spooler(store_);
  // A valid configuration must be in place first, or the loop could not tell a kept configuration
  // from one that was never set.
  ASSERT_TRUE(spooler.Configure(config("first")));
  for (const auto& c : cases) {
    auto result = spooler.Configure(c.config);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().Text(), c.error);
    EXPECT_EQ(spooler.GetService(), "first");  // the previous configuration stays
  }
}

TEST_F(SpoolerTest, StartErrors) {
  Spooler spooler(store_);
  base::StopScope scope;
  EXPECT_EQ(spooler.GetService(), "{{.Service}}");
  auto notSet = spooler.Start(scope);
  ASSERT_FALSE(notSet);
  EXPECT_EQ(notSet.error().Text(), "configuration not set");
}

TEST_F(SpoolerTest, FlushWritesBothFilesWithHeaders) {
  Spooler spooler(store_);
  // Made before the spooler is configured: filed under the placeholder.
  store_.Rate(std::string(kServicePlaceholder), "ToTAVI_AMQP", "measurements_sent_ok")
      ->IncrementBy(600);
  ASSERT_TRUE(spooler.Configure(config()));
  store_.Rate("tmx_orvel", "FromRS_RCU", "connection_0_rx_success")->IncrementBy(1200);
  store_.Gauge("tmx_orvel", "FromRS_RCU", "trainmode_x")->SetValue(1);
  store_.Rate("tmx_orvel", "FromRS_ORVEL", "event_message_received")->IncrementBy(17);
  // Metrics that were created but never given a value must produce no line; the search for "never"
  // below covers both of these.
  store_.Rate("tmx_orvel", "FromRS_RCU", "never_incremented");
  store_.Gauge("tmx_orvel", "FromRS_RCU", "never_set");
  store_.Rate("other_check", "A", "")->Increment();

  ASSERT_TRUE(spooler.flush());
  EXPECT_THAT(namesIn(spool_), ElementsAre("tmx_orvel.txt", "tmx_orvel_stats.txt"));
  EXPECT_THAT(namesIn(tmp_), IsEmpty());  // temporary files are gone

  std::string metrics = readFile(spool_ / "tmx_orvel.txt");
  // Checks come in no fixed order; within one check by title field.
  EXPECT_THAT(metrics, ::testing::StartsWith("<<<kx_generic_metrics>>>\n"));
  EXPECT_THAT(metrics, HasSubstr("other_check rate A 1\n"));
  EXPECT_THAT(metrics, HasSubstr("tmx_orvel multi,rate ToTAVI_AMQP,measurements_sent_ok 600\n"));
  EXPECT_THAT(metrics, HasSubstr("tmx_orvel multi,rate FromRS_ORVEL,event_message_received 17\n"
                                 "tmx_orvel multi,rate FromRS_RCU,connection_0_rx_success 1200\n"
                                 "tmx_orvel multi,gauge FromRS_RCU,trainmode_x 1.0\n"));
  EXPECT_THAT(metrics, Not(HasSubstr("never")));
  EXPECT_THAT(metrics, Not(HasSubstr("{{")));
  // One header plus five metrics that have a value (one of other_check, four of tmx_orvel) make 6
  // lines. The placeholder's metric is counted among the four.
  EXPECT_EQ(std::count(metrics.begin(), metrics.end(), '\n'), 6);
  // Nothing recorded any statistics, yet the file is still written with its two header lines.
  EXPECT_EQ(readFile(spool_ / "tmx_orvel_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  // The owner writes, the group reads, whatever the umask.
  EXPECT_EQ(fs::status(spool_ / "tmx_orvel.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Every flush rewrites the files completely.
  store_.Rate("tmx_orvel", "FromRS_ORVEL", "event_message_received")->Increment();
  ASSERT_TRUE(spooler.flush());
  std::string again = readFile(spool_ / "tmx_orvel.txt");
  EXPECT_THAT(again, HasSubstr("event_message_received 18\n"));
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 6);
}

TEST_F(SpoolerTest, FileNamesFollowTheServiceOrTheSpoolFileName) {
  struct Case {
    std::string service, spoolFileName, metricsFile, statsFile;
  };
  // The service is lower-cased for the file name only, while the lines inside keep "Tmx-Orvel". A
  // spool file name with a space is passed over in favour of the service; a valid one is used as
  // it stands.
  const std::vector<Case> cases = {
      {"Tmx-Orvel", "", "tmx-orvel.txt", "tmx-orvel_stats.txt"},
      {"Tmx-Orvel", "bad name", "tmx-orvel.txt", "tmx-orvel_stats.txt"},
      {"Tmx-Orvel", "custom.v1", "custom.v1.txt", "custom.v1_stats.txt"},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty directory and store. Without the store reset, the rate that
    // the first two cases share would read 2 in the second one instead of 1.
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    store_.Reset();
    Spooler spooler(store_);
    Config cfg = config(c.service);
    cfg.SpoolFileName = c.spoolFileName;
    ASSERT_TRUE(spooler.Configure(cfg));
    store_.Rate(spooler.GetService(), "T", "s")->Increment();
    ASSERT_TRUE(spooler.flush());
    EXPECT_THAT(namesIn(spool_), ElementsAre(c.metricsFile, c.statsFile)) << c.spoolFileName;
    EXPECT_EQ(readFile(spool_ / c.metricsFile),
              "<<<kx_generic_metrics>>>\nTmx-Orvel multi,rate T,s 1\n");
    EXPECT_EQ(spooler.getMetricsSpoolFilePath(), (spool_ / c.metricsFile).string());
  }
}

// The default spool directory is only named here: starting on it would
// create it outside the test's directory.
TEST_F(SpoolerTest, StartLogsDefaults) {
  logging::testing::LogCapture logs;
  base::testing::TestClock clock;  // never advanced: no flush
  Spooler spooler(store_, clock);
  Config cfg = config();
  cfg.SpoolFileName = "with space";
  // Zero stands for "not set" and gives the 5s default expected in the log below.
  cfg.FlushInterval = 0s;
  cfg.SpoolDirectory = "";
  ASSERT_TRUE(spooler.Configure(cfg));
  EXPECT_EQ(spooler.getMetricsSpoolFilePath(), "/var/lib/check_mk_agent/spool/tmx_orvel.txt");
  EXPECT_EQ(spooler.getStatsSpoolFilePath(), "/var/lib/check_mk_agent/spool/tmx_orvel_stats.txt");

  // Only the directory changes; the unusable file name and the zero interval stay, so Start still
  // has those defaults to report.
  cfg.SpoolDirectory = spool_.string();
  ASSERT_TRUE(spooler.Configure(cfg));
  base::StopScope scope;
  ASSERT_TRUE(spooler.Start(scope));
  EXPECT_EQ(logs.With("Starting Chain Monitoring spooler", "debug").size(), 1u);
  EXPECT_EQ(logs.With("Using service name tmx_orvel as spool file name", "debug").size(), 1u);
  EXPECT_EQ(logs.With("Using default value 5s as flush interval", "debug").size(), 1u);
  EXPECT_EQ(logs.With("Using default value 1m0s as aggregation interval", "debug").size(), 1u);
  EXPECT_EQ(logs.With("Using default spool directory", "debug").size(), 0u);
  // Waits until the loop sleeps on the test clock, so the check of the empty directory is made
  // with the loop running and not before it got going.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_THAT(namesIn(spool_), IsEmpty()) << "nothing is written before the first interval";
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(logs.With("Stopping Chain Monitoring spooler", "debug").size(), 1u);
}

TEST_F(SpoolerTest, MissingSpoolDirectoryIsCreatedAtStartOrFailsIt) {
  struct Case {
    fs::path dir;
    bool starts;
  } cases[] = {
      {root_ / "new" / "spool", true},
      {root_ / "file" / "spool", false},  // below a plain file: cannot be created
  };
  // The unnamed stream is closed at the end of the statement, so the file is on disk before the
  // cases use it.
  std::ofstream(root_ / "file") << "x";
  for (const auto& c : cases) {
    Spooler spooler(store_);
    Config cfg = config();
    cfg.SpoolDirectory = c.dir.string();
    ASSERT_TRUE(spooler.Configure(cfg));
    // Asked before Start, while the directory is still missing: the path must name the configured
    // directory and not fall back to the default one.
    EXPECT_EQ(spooler.getMetricsSpoolFilePath(), (c.dir / "tmx_orvel.txt").string())
        << "never another directory";
    base::StopScope scope;
    auto started = spooler.Start(scope);
    EXPECT_EQ(started.has_value(), c.starts) << c.dir;
    if (c.starts) {
      EXPECT_TRUE(fs::is_directory(c.dir));
      // The loop runs on the real clock here with a 50ms interval and may flush at the same
      // moment; the spooler's lock keeps the two flushes apart.
      ASSERT_TRUE(spooler.flush());
      EXPECT_TRUE(fs::exists(c.dir / "tmx_orvel.txt"));
    } else {
      EXPECT_THAT(started.error().Text(),
                  HasSubstr("cannot create spool directory " + c.dir.string() + ": "));
    }
    // The loop uses the spooler, so it has to be waited for before the spooler goes out of scope
    // at the end of this round.
    scope.Stop();
    scope.Wait();
  }
}

TEST_F(SpoolerTest, FlushLoopWritesEveryIntervalUntilStopped) {
  logging::testing::LogCapture logs;
  base::testing::TestClock clock;
  Spooler spooler(store_, clock);
  Config cfg = config();
  cfg.FlushInterval = 300ms;
  ASSERT_TRUE(spooler.Configure(cfg));
  store_.Rate("tmx_orvel", "T", "")->Increment();
  base::StopScope scope;
  ASSERT_TRUE(spooler.Start(scope));
  // The clock may be advanced only once the loop sleeps on it; otherwise the loop could begin its
  // 300ms after the advance and the sums below would not hold.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(299ms);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(fs::exists(spool_ / "tmx_orvel.txt")) << "a millisecond short of the interval";
  // 299ms + 1ms reaches the interval of 300ms exactly, which must be enough to trigger the flush.
  clock.Advance(1ms);
  // The loop writes the files one interval after Start.
  ASSERT_TRUE(
      base::testing::WaitUntil([&] { return fs::exists(spool_ / "tmx_orvel_stats.txt"); }, 30s));
  // The statistics file is written last, but its existence does not yet mean that flush() has
  // returned; the loop sleeping again does.
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the flush is done
  EXPECT_EQ(readFile(spool_ / "tmx_orvel.txt"), "<<<kx_generic_metrics>>>\ntmx_orvel rate T 1\n");

  spooler.Stop();  // ends the loop without the scope's stop
  // Must return although the scope itself was never stopped: Stop() alone has to end the loop, or
  // this would hang.
  scope.Wait();
  EXPECT_EQ(logs.With("Stopping Chain Monitoring spooler", "debug").size(), 1u);
  EXPECT_TRUE(fs::exists(spool_ / "tmx_orvel.txt"));  // the last files stay
}

TEST_F(SpoolerTest, DisabledStartsNothing) {
  logging::testing::LogCapture logs;
  Spooler spooler(store_);
  Config cfg = config();
  cfg.IsDisabled = true;
  ASSERT_TRUE(spooler.Configure(cfg));
  base::StopScope scope;
  // Being disabled counts as success, so a caller need not treat it as a failed start.
  EXPECT_TRUE(spooler.Start(scope));
  // A flush loop, had one started, would be joined here and say so.
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(logs.With("Starting Chain Monitoring spooler", "debug").size(), 0u);
  EXPECT_EQ(logs.With("Stopping Chain Monitoring spooler", "debug").size(), 0u);
  EXPECT_THAT(namesIn(spool_), IsEmpty());
}

TEST_F(SpoolerTest, UnwritableSpoolDirectoryIsLoggedOnceAndRetried) {
  logging::testing::LogCapture logs;
  Spooler spooler(store_);
  // A plain file in place of the directory makes both the rename and the copy fail, even for root,
  // whom missing permissions would not stop.
  std::ofstream(root_ / "not_a_dir") << "x";
  Config bad = config();
  bad.SpoolDirectory = (root_ / "not_a_dir").string();
  ASSERT_TRUE(spooler.Configure(bad));

  auto first = spooler.flush();
  ASSERT_FALSE(first);
  EXPECT_THAT(
      first.error().Text(),
      ::testing::StartsWith(
          "failed to move or copy temporary generic metrics spool file to spool directory"));
  // The temporary file had been written in full before the move failed, and must be removed on
  // that path as well.
  EXPECT_THAT(namesIn(tmp_), IsEmpty());
  spooler.logErrorIfNeeded(first);
  // Same text as the first error, so this and the next call log at debug level: one error entry
  // and two debug entries in all.
  spooler.logErrorIfNeeded(spooler.flush());
  spooler.logErrorIfNeeded(spooler.flush());
  auto errors = logs.With("Failed to flush Chain Monitoring data", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], first.error().Text());
  EXPECT_EQ(logs.With(first.error().Text(), "debug").size(), 2u);

  // A success forgets the error; the next failure is an error again.
  ASSERT_TRUE(spooler.Configure(config()));
  // This flush succeeds and clears the remembered text. The failure after it has the same text as
  // the first one, so the second error entry can only come from that clearing.
  spooler.logErrorIfNeeded(spooler.flush());
  ASSERT_TRUE(spooler.Configure(bad));
  spooler.logErrorIfNeeded(spooler.flush());
  EXPECT_EQ(logs.With("Failed to flush Chain Monitoring data", "error").size(), 2u);
}

TEST_F(SpoolerTest, UnwritableTemporaryDirectory) {
  Spooler spooler(store_);
  ASSERT_TRUE(spooler.Configure(config()));
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
  setenv("TMPDIR", (root_ / "no_such_tmp").c_str(), 1);
  auto result = spooler.flush();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(),
              ::testing::StartsWith("failed to create temporary generic metrics spool file: "));
  // The metrics file comes first, and its failure ends the flush before the statistics file is
  // begun.
  EXPECT_THAT(namesIn(spool_), IsEmpty());  // no statistics file either
}

TEST_F(SpoolerTest, IncompleteTemporaryFileDoesNotReplaceTheSpoolFile) {
  Spooler spooler(store_);
  ASSERT_TRUE(spooler.Configure(config()));
  store_.Rate("tmx_orvel", "T", "")->Increment();
  ASSERT_TRUE(spooler.flush());
  const std::string good = readFile(spool_ / "tmx_orvel.txt");
  // Enough lines to pass the limit set below: the header takes 25 bytes and the first line,
  // "tmx_orvel multi,rate Many,0 1", takes 30 with its newline, together 55; the next line crosses
  // 64.
  for (int i = 0; i < 200; ++i) store_.Rate("tmx_orvel", "Many", std::to_string(i))->Increment();

  // Files may grow to 64 bytes only: writing fails with EFBIG.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);
  auto result = spooler.flush();
  // Restored before any assertion, since the limit applies to every file the process writes,
  // including a log or report of the test run.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(),
              ::testing::StartsWith("failed to write temporary generic metrics spool file: "));
  // The rename happens only after a complete write, so a reader still finds the previous flush and
  // never a cut-off file.
  EXPECT_EQ(readFile(spool_ / "tmx_orvel.txt"), good);
  EXPECT_THAT(namesIn(tmp_), IsEmpty());
}

TEST_F(SpoolerTest, SpoolDirectoryOnAnotherFileSystemGetsACopy) {
  // The temporary files go to a directory of the test's own on the shared
  // memory file system (a tmpfs), made and removed here; the spool
  // directory is under the usual temporary directory.
  std::string pattern = "/dev/shm/spooler_test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path shm = pattern;
  // Removes the directory on every way out, including the early returns made by GTEST_SKIP and by
  // a failed assertion.
  struct Remove {
    const fs::path& dir;
    ~Remove() { fs::remove_all(dir); }
  } removeShm{shm};
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
  setenv("TMPDIR", shm.c_str(), 1);
  struct stat a {
  }, b{};
  stat(shm.c_str(), &a);
  stat(spool_.c_str(), &b);
  // Within one file system the rename would succeed and the copy would never run, so the test
  // would prove nothing.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "same file system";
  Spooler spooler(store_);
  ASSERT_TRUE(spooler.Configure(config()));
  // Longer than the new content on purpose: a copy that did not truncate the old file would leave
  // its tail behind the new header. The stream also creates the file with the default mode, so the
  // mode checked below must come from the flush.
  std::ofstream(spool_ / "tmx_orvel.txt") << "old content that is longer than the new one\n"
                                             "and spans lines\n";
  auto result = spooler.flush();
  EXPECT_TRUE(result) << result.error().Text();
  EXPECT_EQ(readFile(spool_ / "tmx_orvel.txt"), "<<<kx_generic_metrics>>>\n");
  EXPECT_EQ(readFile(spool_ / "tmx_orvel_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  EXPECT_EQ(fs::status(spool_ / "tmx_orvel.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
      << "a copy over an older file takes the new file's mode";
  EXPECT_THAT(namesIn(shm), IsEmpty());
}

// The monitoring agent reads the spool files through their group: the mode
// comes from file_mode, the group from file_group or a setgid directory.
TEST_F(SpoolerTest, SpoolFilesGetTheirModeAndGroup) {
  // A group other than ours, to see it applied (root may give any).
  const gid_t own = ::getegid();
  // Any id that differs from our own will do: 1, or 2 when our own group is 1.
  const gid_t other = own == 1 ? 2 : 1;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
  group* named = ::getgrgid(other);
  struct Case {
    const char* name;
    std::string mode;
    std::string group;
    bool setgidDir;
    fs::perms want;
    gid_t wantGroup;
  } cases[] = {
      {"default", "0640", "", false, fs::perms(0640), own},
      {"owner only", "0600", "", false, fs::perms(0600), own},
      {"world readable", "644", "", false, fs::perms(0644), own},
      {"setgid directory", "0640", "", true, fs::perms(0640), other},
      {"named group", "0640", named ? named->gr_name : "", false, fs::perms(0640), other},
  };
  ::umask(077);  // the mode holds whatever the umask
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory drops the group and the setgid bit that an earlier case may have given it.
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    // A setgid directory passes its group only to files created in it. A renamed file keeps the
    // group it was made with, so the spooler has to apply the directory's group itself.
    if (c.setgidDir) {
      // A uid of -1 leaves the owner as it is; only the group changes.
      if (::chown(spool_.c_str(), static_cast<uid_t>(-1), other) != 0 ||
          ::chmod(spool_.c_str(), 02775) != 0) {
        GTEST_SKIP() << "cannot give the spool directory another group";
      }
    }
    // An empty FileGroup means that no group was asked for, so the case would no longer test a
    // named one.
    if (std::string(c.name) == "named group" && c.group.empty()) {
      GTEST_SKIP() << "no group name for gid " << other;
    }
    Config cfg = config();
    cfg.FileMode = c.mode;
    cfg.FileGroup = c.group;
    Spooler spooler(store_);
    ASSERT_TRUE(spooler.Configure(cfg));
    auto result = spooler.flush();
    ASSERT_TRUE(result) << result.error().Text();
    for (const char* file : {"tmx_orvel.txt", "tmx_orvel_stats.txt"}) {
      struct stat st {};
      ASSERT_EQ(::stat((spool_ / file).c_str(), &st), 0);
      EXPECT_EQ(fs::perms(st.st_mode & 0777), c.want) << file;
      if (c.wantGroup != own && ::geteuid() != 0) continue;  // only root may give any group
      EXPECT_EQ(st.st_gid, c.wantGroup) << file;
    }
  }
  ::umask(022);
  // Configure accepts a group that does not exist; the name is looked up during the flush, which
  // then reports it.
  Config unknown = config();
  unknown.FileGroup = "no-such-group-for-spool";
  Spooler spooler(store_);
  ASSERT_TRUE(spooler.Configure(unknown));
  auto failed = spooler.flush();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("unknown file_group 'no-such-group-for-spool'"),
            std::string::npos)
      << failed.error().Text();
}

TEST_F(SpoolerTest, MoveOrCopyFile) {
  std::ofstream(root_ / "a") << "content";
  ASSERT_TRUE(moveOrCopyFile((root_ / "a").string(), (spool_ / "b").string()));
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_EQ(readFile(spool_ / "b"), "content");
  // The first call moved "a" away, so the rename fails and the copy then cannot open its source;
  // that error must reach the caller.
  auto missing = moveOrCopyFile((root_ / "a").string(), (spool_ / "c").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("No such file or directory"));
}

TEST(SpoolerTimestampTest, UTCWithoutZoneOrFraction) {
  using namespace std::chrono;
  // The 999ms check that the fraction is cut off and not rounded: 30.999s is written as 30, not
  // 31.
  sys_time<milliseconds> t = sys_days{2024y / March / 7} + 8h + 15min + 30s + 999ms;
  EXPECT_EQ(getChainMonitoringTimestamp(t), "2024-03-07 08:15:30");
}

TEST(ProcessWideSpoolerTest, MetricsMadeBeforeConfigureAreWrittenUnderTheService) {
  std::string pattern = (fs::temp_directory_path() / "spooler_global.XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::path dir = pattern;
  // The store is shared by the whole process, so metrics left there by another test would
  // otherwise appear in the file.
  storeInstance().Reset();
  // Made before Configure, so it is filed under the placeholder; the rate made after Configure is
  // filed under the service itself.
  Rate("FromRS_ORVEL", "event_message_received")->Increment();
  Config cfg;
  cfg.Service = "tmx_orvel";
  cfg.SpoolDirectory = dir;
  ASSERT_TRUE(Configure(cfg));
  EXPECT_EQ(GetService(), "tmx_orvel");
  Rate("FromRS_RCU", "connection_0_rx_success")->IncrementBy(3);
  ASSERT_TRUE(spoolerInstance().flush());
  std::string metrics = readFile(dir / "tmx_orvel.txt");
  // Two checks ("{{.Service}}" and "tmx_orvel"), both written as the service.
  EXPECT_THAT(metrics, ::testing::StartsWith("<<<kx_generic_metrics>>>\n"));
  EXPECT_THAT(metrics, HasSubstr("\ntmx_orvel multi,rate FromRS_ORVEL,event_message_received 1\n"));
  EXPECT_THAT(metrics, HasSubstr("\ntmx_orvel multi,rate FromRS_RCU,connection_0_rx_success 3\n"));
  Stop();
  storeInstance().Reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace chainmonitoring
