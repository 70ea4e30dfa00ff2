/*
 * Puts a pass-through VFS under SQLite that can refuse writes on demand. Installed() wraps the VFS
 * that is the default at that moment and registers itself as the new default, so databases opened
 * afterwards get handles whose method table leads here. File calls go on to the real handle;
 * writes, truncations and syncs first ask faultFor, which compares the file's name with the armed
 * prefix. FailWrites and Heal change that shared state under one mutex, so a fault also reaches
 * files that are already open.
 */
#include "libs/sqlite/testing/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "libs/base/mutex.h"

namespace sqlite::testing {
namespace {

base::Mutex mu;
std::string prefix GUARDED_BY(mu);
// SQLITE_OK means disarmed. The prefix alone does not say so, since an empty one matches every
// named file.
int failCode GUARDED_BY(mu) = SQLITE_OK;
std::atomic<uint64_t> failures{0};

// Set once in Installed() before this VFS is registered and only read afterwards, so it needs no
// lock.
sqlite3_vfs* below = nullptr;  // the VFS this one passes calls to

// Our handle, followed in the same allocation by the handle of the VFS
// below.
struct File {
  // Must stay the first member: SQLite sees only a sqlite3_file*, and the wrappers cast that same
  // pointer back to File*.
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;  // SQLite keeps it valid until the close
};
// Rounds the size of File up to a multiple of 8 so that the handle behind it is aligned: 24 bytes
// stay 24, 12 become 16.
constexpr int kHeader = static_cast<int>((sizeof(File) + 7) & ~size_t{7});

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// The code a write to `f` fails with now, or SQLITE_OK.
int faultFor(sqlite3_file* f) {
  const char* name = reinterpret_cast<File*>(f)->name;
  base::MutexLock lock(mu);
  // SQLite opens some temporary files without a name; no prefix can match those, so they are left
  // alone.
  if (failCode == SQLITE_OK || name == nullptr) return SQLITE_OK;
  // A plain text comparison: a directory prefix covers t.db and its t.db-wal alike, but also a
  // sibling directory whose name merely begins the same way.
  if (std::string_view(name).substr(0, prefix.size()) != prefix) return SQLITE_OK;
  // Refused truncations and syncs count too, so one failing statement may add more than one.
  failures.fetch_add(1);
  return failCode;
}

int xClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int xRead(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), data, amount, offset);
}
int xWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (int rc = faultFor(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xWrite(real(f), data, amount, offset);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = faultFor(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  // A full disk keeps its code; any other fault is reported as a sync error, the form in which a
  // failing device shows up here.
  if (int rc = faultFor(f); rc != SQLITE_OK) return rc == SQLITE_FULL ? rc : SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int xLock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int xUnlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
// The shared-memory calls carry the WAL index and are never made to fail; WAL mode needs them to
// be present.
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}
int xFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), offset, p);
}

// Version 3 tells SQLite that the shared-memory and the fetch methods exist. They are forwarded
// without a check, so the file methods below must provide them as well.
const sqlite3_io_methods kMethods = {3,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     xShmMap,
                                     xShmLock,
                                     xShmBarrier,
                                     xShmUnmap,
                                     xFetch,
                                     xUnfetch};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* file = reinterpret_cast<File*>(f);
  // SQLite allocates szOsFile bytes for each file, which Installed() made large enough for both
  // handles.
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeader);
  file->name = name;
  // SQLite calls xClose whenever pMethods is set, even after a failed open. It therefore starts as
  // null and is set only if the VFS below set its own, so that both handles are closed or neither
  // is.
  file->base.pMethods = nullptr;
  const int rc = below->xOpen(below, name, file->real, flags, outFlags);
  if (file->real->pMethods != nullptr) file->base.pMethods = &kMethods;
  return rc;
}
int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return below->xDelete(below, name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return below->xAccess(below, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return below->xFullPathname(below, name, size, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return below->xDlOpen(below, name); }
void xDlError(sqlite3_vfs*, int size, char* out) { below->xDlError(below, size, out); }
void (*xDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return below->xDlSym(below, handle, symbol);
}
void xDlClose(sqlite3_vfs*, void* handle) { below->xDlClose(below, handle); }
int xRandomness(sqlite3_vfs*, int size, char* out) { return below->xRandomness(below, size, out); }
int xSleep(sqlite3_vfs*, int micros) { return below->xSleep(below, micros); }
int xCurrentTime(sqlite3_vfs*, double* out) { return below->xCurrentTime(below, out); }
int xGetLastError(sqlite3_vfs*, int size, char* out) {
  return below->xGetLastError(below, size, out);
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return below->xCurrentTimeInt64(below, out);
}

}  // namespace

FaultVfs& FaultVfs::Installed() {
  static FaultVfs* installed = [] {
    sqlite3_initialize();
    // Looked up before the registration below; afterwards the default would be this layer, and its
    // calls would go round in a circle.
    below = sqlite3_vfs_find(nullptr);
    if (below == nullptr) std::abort();
    // Static because SQLite keeps the pointer after registration instead of copying the struct.
    static sqlite3_vfs vfs = {};
    vfs.iVersion = 2;
    vfs.szOsFile = kHeader + below->szOsFile;
    vfs.mxPathname = below->mxPathname;
    vfs.zName = "tmx-fault";
    vfs.xOpen = xOpen;
    vfs.xDelete = xDelete;
    vfs.xAccess = xAccess;
    vfs.xFullPathname = xFullPathname;
    vfs.xDlOpen = xDlOpen;
    vfs.xDlError = xDlError;
    vfs.xDlSym = xDlSym;
    vfs.xDlClose = xDlClose;
    vfs.xRandomness = xRandomness;
    vfs.xSleep = xSleep;
    vfs.xCurrentTime = xCurrentTime;
    vfs.xGetLastError = xGetLastError;
    vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    // The 1 makes this the default VFS, so Database::Open uses it without naming it.
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) std::abort();
    return new FaultVfs();
  }();
  return *installed;
}

// Replaces any earlier fault, as there is one code and one prefix. Both change under the lock, so
// a write never sees a new code with an old prefix.
void FaultVfs::FailWrites(int code, const std::string& pathPrefix) {
  base::MutexLock lock(mu);
  failCode = code;
  prefix = pathPrefix;
}

void FaultVfs::Heal() {
  base::MutexLock lock(mu);
  failCode = SQLITE_OK;
  prefix.clear();
}

// Heal does not set the count back, so a test compares it with a reading taken before its fault.
uint64_t FaultVfs::Failures() const { return failures.load(); }

}  // namespace sqlite::testing
