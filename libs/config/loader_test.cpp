/*
 * Runs the loader from end to end with a small Record and its DecodeConfig, plus the command-line
 * parsing. Files come from a MemoryFs and variables are set through EnvGuard, so a test states all
 * its layers in a few lines; only the directory test touches the real file system. Tests that pass
 * an empty prefix and no custom table take nothing from the environment. Most expectations compare
 * error texts, since the key path and origin in them are part of what the loader promises.
 */
#include "libs/config/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace config {
namespace {

// The initial values are the lowest layer: a field that no file or variable names must still hold
// them after loading. 15 minutes is therefore the expected interval wherever "open_events" is
// absent.
struct Record {
  int64_t port = 6020;
  std::string url;
  base::Duration interval = std::chrono::minutes(15);
  bool flag = false;
  std::string secret;
  std::vector<std::string> names;
};

// LoadIntoMultiple finds this function by argument-dependent lookup on Record, so it has to live
// in Record's namespace.
base::Status DecodeConfig(const Node& root, Record& r) {
  Decoder d;
  d.Int(root, "port", r.port);
  if (const Node* s = d.Section(root, "amqp")) {
    // Entered only after Section, which reports its own error relative to the parent path. The
    // scope ends with the block, so "flag" further down is not reported as "amqp.flag".
    auto scope = d.Enter("amqp");
    d.String(*s, "url", r.url);
    d.String(*s, "secret", r.secret);
  }
  if (const Node* s = d.Section(root, "intervals")) {
    auto scope = d.Enter("intervals");
    d.Duration(*s, "open_events", r.interval);
  }
  d.Bool(root, "flag", r.flag);
  if (const Node* l = d.List(root, "names")) {
    // Cleared only when the list is present, so that an absent key keeps the earlier names.
    r.names.clear();
    for (const Node& n : l->list) r.names.push_back(n.scalar);
  }
  return d.Finish();
}

// Files served from memory.
class MemoryFs : public FileSystem {
 public:
  std::map<std::string, std::string> files;
  base::Result<std::string> ReadFile(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return base::Fail("open " + path + ": no such file or directory");
    return it->second;
  }
};

// Removes its variables when it goes out of scope, also when an ASSERT leaves the test early, so
// they cannot leak into the next test. They are unset rather than restored: use names the
// environment does not already hold.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    names_.push_back(name);
    setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe): no other thread of the test runs here
  }
  ~EnvGuard() {
    for (auto& n : names_)
      unsetenv(n.c_str());  // NOLINT(concurrency-mt-unsafe): no other thread of the test runs here
  }

 private:
  std::vector<std::string> names_;
};

TEST(Loader, LayersApplyInPrecedenceOrder) {
  MemoryFs fs;
  fs.files["a.yml"] = "port: 1\namps: x\namqp:\n  url: amqp://file-a\nnames: [a, b]\n";
  fs.files["b.yml"] = "port: 2\nnames: [c]\n";
  EnvGuard env;
  env.Set("SVC__AMQP__URL", "amqp://prefixed");
  env.Set("SVC__FLAG", "true");
  // If the prefix were matched without regard to case, the port below would be 99 instead of 2.
  env.Set("svc__PORT", "99");  // lower-case prefix: ignored
  env.Set("MY_URL", "amqp://custom");
  EnvMapping custom{{"MY_URL", "amqp.url"}};

  Record r;
  ASSERT_TRUE(LoadIntoMultiple(r, "svc", &fs, {"a.yml", "b.yml"}, &custom));
  EXPECT_EQ(r.port, 2) << "a later file replaces an earlier one";
  EXPECT_EQ(r.names, (std::vector<std::string>{"c"})) << "lists are replaced whole";
  EXPECT_EQ(r.url, "amqp://custom") << "the custom table beats the prefixed variable";
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.interval, std::chrono::minutes(15)) << "untouched defaults survive";

  Record r2;
  ASSERT_TRUE(LoadIntoMultiple(r2, "svc", &fs, {"a.yml"}, nullptr));
  EXPECT_EQ(r2.url, "amqp://prefixed");
}

TEST(Loader, FileFailuresAreJoinedOnlyWhenNoFileLoaded) {
  MemoryFs fs;
  fs.files["bad.yml"] = "port: [1\n";
  fs.files["good.yml"] = "port: 3\n";
  Record r;
  auto s = LoadIntoMultiple(r, "", &fs, {"missing.yml", "bad.yml"}, nullptr);
  ASSERT_FALSE(s);
  // The newline at the end of the text checks that the joined failures stand on separate lines.
  EXPECT_NE(s.error().Text().find("open missing.yml: no such file or directory\n"),
            std::string::npos)
      << s.error().Text();
  EXPECT_NE(s.error().Text().find("bad.yml: yaml: line"), std::string::npos) << s.error().Text();
  EXPECT_EQ(s.error().Causes().size(), 2u);

  // One file that loads is enough: the missing one is dropped without an error.
  ASSERT_TRUE(LoadIntoMultiple(r, "", &fs, {"missing.yml", "good.yml"}, nullptr));
  EXPECT_EQ(r.port, 3);
}

TEST(Loader, DecodeErrorsNameKeyPathAndOrigin) {
  // A null env_name means that the case sets no variable. `want` is the complete error text, so
  // each case must produce exactly one error.
  struct Case {
    const char* yaml;
    const char* env_name;
    const char* env_value;
    const char* want;
  } cases[] = {
      {"port: abc\n", nullptr, nullptr,
       "cannot decode key \"port\" (line 1 of f.yml): \"abc\" is not an integer"},
      {"port: 1\nport: 2\n", nullptr, nullptr, "duplicate key \"port\" at line 2 of f.yml"},
      {"amqp:\n  url: [x]\n", nullptr, nullptr,
       "cannot decode key \"amqp.url\" (line 2 of f.yml): a list is not a text"},
      {"{}\n", "SVC__INTERVALS__OPEN_EVENTS", "900",
       "cannot decode key \"intervals.open_events\" (environment variable "
       "SVC__INTERVALS__OPEN_EVENTS): time: missing unit in duration \"900\""},
      {"flag: maybe\n", nullptr, nullptr,
       "cannot decode key \"flag\" (line 1 of f.yml): \"maybe\" is not a boolean"},
      {"amqp: 5\n", nullptr, nullptr,
       "cannot decode key \"amqp\" (line 1 of f.yml): \"5\" is not a mapping"},
  };
  for (const auto& c : cases) {
    MemoryFs fs;
    fs.files["f.yml"] = c.yaml;
    // Declared inside the loop so that the variable of one case is gone before the next case
    // loads.
    EnvGuard env;
    if (c.env_name) env.Set(c.env_name, c.env_value);
    Record r;
    auto s = LoadIntoMultiple(r, "svc", &fs, {"f.yml"}, nullptr);
    ASSERT_FALSE(s) << c.yaml;
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

TEST(Loader, DurationsFromNumbersAndText) {
  MemoryFs fs;
  fs.files["n.yml"] = "intervals:\n  open_events: 900\n";
  fs.files["q.yml"] = "intervals:\n  open_events: \"900\"\n";
  fs.files["t.yml"] = "intervals:\n  open_events: 1h30m\n";
  fs.files["e.yml"] = "intervals: {}\n";
  Record r;
  ASSERT_TRUE(LoadIntoMultiple(r, "", &fs, {"n.yml"}, nullptr));
  EXPECT_EQ(r.interval, std::chrono::nanoseconds(900)) << "a bare YAML number counts nanoseconds";
  // The quotes make the scalar non-plain, so 900 is not taken as nanoseconds. The failed load
  // leaves the interval as it was.
  EXPECT_FALSE(LoadIntoMultiple(r, "", &fs, {"q.yml"}, nullptr)) << "text needs units";
  ASSERT_TRUE(LoadIntoMultiple(r, "", &fs, {"t.yml"}, nullptr));
  EXPECT_EQ(r.interval, std::chrono::minutes(90));
  // A new record is needed here, because `r` already holds 90 minutes and could not show that the
  // default survived.
  Record fresh;
  ASSERT_TRUE(LoadIntoMultiple(fresh, "", &fs, {"e.yml"}, nullptr));
  EXPECT_EQ(fresh.interval, std::chrono::minutes(15)) << "an empty section keeps the default";
}

TEST(Loader, SecretValuesNeverAppearInErrors) {
  MemoryFs fs;
  // The value is wrapped in a list to force a type error on the secret key; the message may name
  // the kind of node but not its content.
  fs.files["f.yml"] = "amqp:\n  secret: [hunter2]\n";
  Record r;
  auto s = LoadIntoMultiple(r, "", &fs, {"f.yml"}, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().find("hunter2"), std::string::npos);
}

TEST(Loader, AliasBombIsRefusedBeforeAnythingIsCopied) {
  // Nine levels of ten aliases each: under 1 KB describing a billion nodes.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    yaml += fmt::format("a{}: &a{} [", i, i);
    // The separator is left out before the first alias, so i = 1 gives "a1: &a1 [*a0, *a0, ...]"
    // with ten aliases.
    for (int j = 0; j < 10; ++j) yaml += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    yaml += "]\n";
  }
  // The three cases reach the limits in different ways: by total size, by an endless alias cycle,
  // and by 70 literally nested lists.
  struct Case {
    std::string yaml;
    const char* want;
  } cases[] = {
      {yaml, "document too large"},
      {"a: &a [*a]\n", "document nested too deeply"},  // an alias of itself
      {"l: " + std::string(70, '[') + std::string(70, ']') + "\n",
       "f.yml: line 1: document nested too deeply"},
  };
  for (const auto& c : cases) {
    MemoryFs fs;
    fs.files["f.yml"] = c.yaml;
    Record r;
    auto s = LoadIntoMultiple(r, "", &fs, {"f.yml"}, nullptr);
    ASSERT_FALSE(s) << c.yaml;
    // rfind with position 0 can only match at the start, so this tests that the text begins with
    // the file name and a line.
    EXPECT_EQ(s.error().Text().rfind("f.yml: line ", 0), 0u) << s.error().Text();
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << s.error().Text();
  }
}

TEST(Loader, UnknownKeysAreListedWithTheirLineOrVariable) {
  MemoryFs fs;
  // "prot", "urll" and "extra" are the unknown keys. "intervals" and "flag" are null but known,
  // because the decoder looks them up.
  fs.files["f.yml"] =
      "port: 1\n"
      "prot: 2\n"
      "amqp:\n"
      "  url: amqp://x\n"
      "  urll: amqp://y\n"
      "extra:\n"
      "  deep: {a: 1}\n"
      "intervals:\n"
      "flag:\n";
  EnvGuard env;
  env.Set("SVC__AMQP__SECRETT", "s");
  env.Set("SVC__NEW__KEY", "v");
  // A known key set by a variable must not be listed; it only replaces the port of the file.
  env.Set("SVC__PORT", "3");
  Record r;
  std::vector<UnknownKey> unknown;
  ASSERT_TRUE(LoadIntoMultiple(r, "svc", &fs, {"f.yml"}, nullptr, &unknown));
  std::vector<std::string> texts;
  texts.reserve(unknown.size());
  for (const auto& k : unknown) texts.push_back(k.Text());
  // "amqp.secrett" comes before "extra" because the variable's key is added inside the existing
  // "amqp" mapping, while "new" goes to the end of the root.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "unknown configuration key \"prot\" (line 2 of f.yml)",
                       "unknown configuration key \"amqp.urll\" (line 5 of f.yml)",
                       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one text on two lines
                       "unknown configuration key \"amqp.secrett\" (environment variable "
                       "SVC__AMQP__SECRETT)",
                       "unknown configuration key \"extra\" (line 6 of f.yml)",
                       "unknown configuration key \"new\" (environment variable SVC__NEW__KEY)",
                   }))
      << "a null value of a known key is known; nothing below an unknown key is listed";

  // Unknown keys are listed even when decoding fails.
  fs.files["bad.yml"] = "port: x\ntypo: 1\n";
  Record bad;
  // Emptied so that the result below can only come from the second load.
  unknown.clear();
  EXPECT_FALSE(LoadIntoMultiple(bad, "", &fs, {"bad.yml"}, nullptr, &unknown));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].path, "typo");
}

TEST(Loader, BareNumberDurationsAreListedAndStillReadAsNanoseconds) {
  // A want_ns of 0 means that decoding must fail. In the last case the duration key is absent, so
  // the default of 15 minutes is expected, in nanoseconds.
  struct Case {
    std::string yaml;
    int64_t want_ns;
    std::vector<std::string> want_paths;
  } cases[] = {
      {"intervals:\n  open_events: 5\n", 5, {"intervals.open_events"}},
      {"intervals:\n  open_events: 5s\n", 5'000'000'000, {}},
      {"intervals:\n  open_events: \"5\"\n", 0, {}},  // quoted text needs units: an error
      {"port: 5\n", 15LL * 60 * 1'000'000'000, {}},   // not a duration key
  };
  for (const auto& c : cases) {
    MemoryFs fs;
    fs.files["f.yml"] = c.yaml;
    // LoadTree and DecodeConfig are called separately because BareDurations needs the decoded
    // tree, which LoadIntoMultiple does not hand out.
    auto tree = LoadTree("", &fs, {"f.yml"}, nullptr);
    ASSERT_TRUE(tree) << c.yaml;
    Record r;
    const bool decoded = DecodeConfig(*tree, r).has_value();
    EXPECT_EQ(decoded, c.want_ns != 0) << c.yaml;
    if (decoded) {
      EXPECT_EQ(r.interval.count(), c.want_ns) << c.yaml;
    }
    std::vector<std::string> paths;
    // Must follow DecodeConfig, which sets the marks this walk looks for. For the quoted "5" no
    // mark is set, so the list stays empty although decoding failed.
    for (const auto& b : BareDurations(*tree)) paths.push_back(b.path);
    EXPECT_EQ(paths, c.want_paths) << c.yaml;
  }
  MemoryFs fs;
  fs.files["f.yml"] = "intervals:\n  open_events: 900\n";
  auto tree = LoadTree("", &fs, {"f.yml"}, nullptr);
  ASSERT_TRUE(tree);
  Record r;
  ASSERT_TRUE(DecodeConfig(*tree, r));
  auto bare = BareDurations(*tree);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].Text(),
            "duration key \"intervals.open_events\" (line 2 of f.yml) is the bare number 900, "
            "read as 900ns: give a unit (such as 900s or 900ms)");
}

TEST(Loader, ADirectoryIsNotAConfigurationFile) {
  std::string dir = (std::filesystem::temp_directory_path() / "loader_test.XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer;
  // afterwards `dir` holds the real name.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  Record r;
  auto s = LoadInto(r, "", dir, nullptr);
  // Removed before the assertions, so that a failing one leaves no directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find(": is a directory"), std::string::npos) << s.error().Text();
}

TEST(ConfigFlag, AcceptsTheUsualForms) {
  // In the case with "rest", that first non-option ends the parsing, so the "-x" after it is not
  // reported as unknown. "--" has the same effect and leaves the default path.
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{}, "/etc/tavi/svc.yml"},           {{"-config", "a.yml"}, "a.yml"},
      {{"-config=b.yml"}, "b.yml"},        {{"--config", "c.yml"}, "c.yml"},
      {{"--config=d.yml"}, "d.yml"},       {{"-config=e.yml", "rest", "-x"}, "e.yml"},
      {{"--", "-x"}, "/etc/tavi/svc.yml"},
  };
  for (const auto& c : cases) EXPECT_EQ(getConfigFilePathFromFlag("svc", c.args), c.want);
}

TEST(ConfigFlag, HelpExitsZeroAndUnknownOptionExitsTwo) {
  std::vector<std::string> help{"-h"};
  // EXPECT_EXIT runs the call in a child process, since the usage path ends in std::exit. The last
  // argument is a pattern matched against standard error, hence the escaped parentheses.
  EXPECT_EXIT(getConfigFilePathFromFlag("svc", help), ::testing::ExitedWithCode(0),
              "Usage of svc:\n  -config string\n    \tpath to the configuration file \\(default "
              "\"/etc/tavi/svc.yml\"\\)");
  std::vector<std::string> unknown{"-verbose"};
  EXPECT_EXIT(getConfigFilePathFromFlag("svc", unknown), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -verbose\nUsage of svc:");
  // With "-config" as the last argument there is nothing left to take as its value, which must end
  // in status 2 rather than fall back to the default path.
  std::vector<std::string> missing{"-config"};
  EXPECT_EXIT(getConfigFilePathFromFlag("svc", missing), ::testing::ExitedWithCode(2),
              "flag needs an argument: -config");
}

}  // namespace
}  // namespace config
