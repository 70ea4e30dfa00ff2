// FaultVfs: a file layer under SQLite for tests of storage errors. Installed,
// it is the process's default VFS and passes every call to the one below
// it; armed, it makes every write (and truncation and sync) of a file
// under a path prefix fail with a code of the test's choice, as a full disk
// (SQLITE_FULL) or a failing device (SQLITE_IOERR_WRITE) would, until it is
// healed.
//
//   auto& faults = sqlite::testing::FaultVfs::Installed();
//   faults.FailWrites(SQLITE_FULL, dir.path().string());
//   EXPECT_FALSE(store->Append(message));
//   faults.Heal();
//
// Installed once per test program, before the databases it tests are
// opened. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace sqlite::testing {

class FaultVfs {
 public:
  // The layer, registered as the default VFS on first use.
  static FaultVfs& Installed();

  // From now on, writes to files whose path starts with `pathPrefix` fail
  // with `code` (an SQLite result code).
  void FailWrites(int code, const std::string& pathPrefix);
  // Writes succeed again.
  void Heal();
  // The writes failed since the layer was installed.
  uint64_t Failures() const;

 private:
  FaultVfs() = default;
};

// Arms `faults` for the scope of the object: a test that fails halfway
// leaves no fault behind for the next.
class ScopedFault {
 public:
  ScopedFault(int code, const std::string& pathPrefix) {
    FaultVfs::Installed().FailWrites(code, pathPrefix);
  }
  ~ScopedFault() { FaultVfs::Installed().Heal(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace sqlite::testing
