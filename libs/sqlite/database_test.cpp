/*
 * Runs Database and Statement against real files in temporary directories, checking recovery from
 * a refused write and the wording of errors. The fault layer has to be installed before a database
 * is opened, because a connection keeps the VFS it was opened with.
 */
#include "libs/sqlite/database.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "libs/base/testing/temp_dir.h"
#include "libs/sqlite/testing/fault_vfs.h"

namespace sqlite {
namespace {

using base::testing::TempDir;

// A write that the disk refuses fails as the disk says, keeps what was
// committed before it, and the connection writes again once the disk does.
TEST(DatabaseTest, AFailedWriteKeepsWhatWasCommittedAndTheConnectionRecovers) {
  auto& faults = testing::FaultVfs::Installed();
  struct Case {
    const char* name;
    int code;
  };
  for (const Case& c : {Case{"full disk", SQLITE_FULL}, Case{"i/o error", SQLITE_IOERR_WRITE}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = Database::Open((dir.path() / "t.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v INTEGER);"));
    auto insert = (*db)->Prepare("INSERT INTO t(v) VALUES(?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->Bind(1, int64_t{1}).Run());
    const uint64_t before = faults.Failures();
    {
      testing::ScopedFault fault(c.code, dir.path().string());
      auto refused = insert->Bind(1, int64_t{2}).Run();
      ASSERT_FALSE(refused);
      // The primary code is the low byte: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10
      // (SQLITE_IOERR); SQLITE_FULL is 13 and stays 13.
      EXPECT_EQ(insert->lastCode(), c.code & 0xff) << refused.error().Text();
    }
    EXPECT_GT(faults.Failures(), before);
    ASSERT_TRUE(insert->Bind(1, int64_t{3}).Run());
    // Rows 1 and 3 concatenate to the text 13, which QueryInt reads as an integer; had the refused
    // 2 been kept, the text would have three digits.
    EXPECT_EQ(*(*db)->QueryInt("SELECT group_concat(v, '') FROM t"), 13);
  }
}

TEST(DatabaseTest, ErrorsNameTheStatementAndTheFile) {
  TempDir dir;
  auto db = Database::Open((dir.path() / "t.db").string());
  ASSERT_TRUE(db);
  auto bad = (*db)->Prepare("SELECT nothing FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("nowhere"), std::string::npos) << bad.error().Text();
  // SQLite creates a missing file but not missing directories, so this open fails although
  // `create` is on.
  auto missing = Database::Open((dir.path() / "no" / "such" / "t.db").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no/such/t.db"), std::string::npos);
}

}  // namespace
}  // namespace sqlite
