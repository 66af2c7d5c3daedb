#pragma once
// A VFS over the default one that fails writes once armed, to drive SQLite
// into its I/O error paths. Register once per process; open databases with
// "file:PATH?vfs=faulty". g_failWriteCode is what a failed write returns
// (SQLITE_FULL for a full disk).

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace tabulatest {

inline std::atomic<bool> g_failWrites{false};
inline std::atomic<int> g_failWriteCode{SQLITE_IOERR_WRITE};

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, allocated right after this struct
};

inline sqlite3_vfs* realVFS() {
  static sqlite3_vfs* v = sqlite3_vfs_find(nullptr);
  return v;
}

inline sqlite3_io_methods& faultMethods(const sqlite3_io_methods* real) {
  static sqlite3_io_methods m;
  static const sqlite3_io_methods* r = real;
  m = *r;
  m.xClose = [](sqlite3_file* f) {
    auto* ff = reinterpret_cast<FaultFile*>(f);
    int rc = ff->real->pMethods->xClose(ff->real);
    return rc;
  };
#define TBLA_FWD(name, sig, args) m.name = [] sig { return reinterpret_cast<FaultFile*>(f)->real->pMethods->name args; }
  TBLA_FWD(xRead, (sqlite3_file * f, void* p, int n, sqlite3_int64 o), (reinterpret_cast<FaultFile*>(f)->real, p, n, o));
  m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    if (g_failWrites) return g_failWriteCode.load();
    return reinterpret_cast<FaultFile*>(f)->real->pMethods->xWrite(reinterpret_cast<FaultFile*>(f)->real, p, n, o);
  };
  TBLA_FWD(xTruncate, (sqlite3_file * f, sqlite3_int64 s), (reinterpret_cast<FaultFile*>(f)->real, s));
  TBLA_FWD(xSync, (sqlite3_file * f, int fl), (reinterpret_cast<FaultFile*>(f)->real, fl));
  TBLA_FWD(xFileSize, (sqlite3_file * f, sqlite3_int64 * s), (reinterpret_cast<FaultFile*>(f)->real, s));
  TBLA_FWD(xLock, (sqlite3_file * f, int l), (reinterpret_cast<FaultFile*>(f)->real, l));
  TBLA_FWD(xUnlock, (sqlite3_file * f, int l), (reinterpret_cast<FaultFile*>(f)->real, l));
  TBLA_FWD(xCheckReservedLock, (sqlite3_file * f, int* r), (reinterpret_cast<FaultFile*>(f)->real, r));
  TBLA_FWD(xFileControl, (sqlite3_file * f, int op, void* a), (reinterpret_cast<FaultFile*>(f)->real, op, a));
  TBLA_FWD(xSectorSize, (sqlite3_file * f), (reinterpret_cast<FaultFile*>(f)->real));
  TBLA_FWD(xDeviceCharacteristics, (sqlite3_file * f), (reinterpret_cast<FaultFile*>(f)->real));
#undef TBLA_FWD
  // No shared-memory (WAL) or memory-mapped I/O through this VFS.
  m.iVersion = 1;
  return m;
}

inline void registerFaultVFS() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs v = *realVFS();
    v.zName = "faulty";
    v.szOsFile = static_cast<int>(sizeof(FaultFile)) + realVFS()->szOsFile;
    v.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
      auto* ff = reinterpret_cast<FaultFile*>(f);
      ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
      std::memset(ff->real, 0, static_cast<size_t>(realVFS()->szOsFile));
      int rc = realVFS()->xOpen(realVFS(), name, ff->real, flags, outFlags);
      ff->base.pMethods = rc == SQLITE_OK && ff->real->pMethods ? &faultMethods(ff->real->pMethods) : nullptr;
      return rc;
    };
    return v;
  }();
  static bool done = (sqlite3_vfs_register(&vfs, 0), true);
  (void)done;
}

}  // namespace tabulatest
