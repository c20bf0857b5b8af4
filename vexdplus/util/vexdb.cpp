// LMDB environments: opening a data base, and the looks at its data file
// that keep a reader from pages changed meanwhile.
#include "inc/vexdb.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vextext.h"
#include "util/vexdbparts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vex {

namespace {

// A writer's map beyond its data file unless told otherwise; it doubles
// whenever it fills. A reader maps at least this much of a short file.
constexpr size_t WRITER_MAP_BYTES = size_t(64) << 20;
constexpr size_t READER_MIN_MAP_BYTES = size_t(1) << 20;

// A constructor that raises runs no destructor: the environment is closed
// before each failure below.
void closeEnv(MDB_env*& env) {
  mdb_env_close(env);
  env = nullptr;
}

// The bytes of a data base's data file (0 when it cannot be read).
size_t dataFileBytes(const std::string& path) {
  struct stat st;
  return ::stat((path + "/" + DATA_FILE).c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

// LMDB reports a map that the address space cannot hold as ENOMEM.
[[noreturn]] void faultMapping(const std::string& path, size_t bytes, int rc) {
  fault("Failed to open database '%s': mapping %zu bytes failed (%s)", shownPath(path).c_str(), bytes,
        mdb_strerror(rc));
}

// LMDB opens the files of an existing data base itself, and would block on a
// named pipe: the directory and its files are tested first (the data file
// again once open, in stamp).
void checkLayout(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;  // LMDB reports it missing
  if (!S_ISDIR(st.st_mode)) fault("Failed to open database '%s': not a directory", shownPath(path).c_str());
  for (const char* name : {DATA_FILE, LOCK_FILE}) requireRegular((path + "/" + name).c_str());
}

[[noreturn]] void faultOpen(const std::string& path, int rc) {
  fault("Failed to open database '%s': %s", shownPath(path).c_str(), mdb_strerror(rc));
}

}  // namespace

[[noreturn]] void faultChanged(const std::string& path, const std::string& what) {
  fault("The data base '%s' changed while it was read: %s", shownPath(path).c_str(), what.c_str());
}

Database::Database(const char* path, DatabaseMode mode, size_t mapBytes) : Database(path, path, mode, mapBytes) {}

Database::Database(const StagedDatabase& staged, size_t mapBytes)
    : Database(staged.folder, staged.name, DATABASE_WRITE, mapBytes) {}

Database::Database(const std::string& folder, const std::string& path, DatabaseMode mode, size_t mapBytes)
    : mode(mode), path(path), mapSize(mapBytes != 0 ? mapBytes : WRITER_MAP_BYTES) {
  bool created = false;
  try {
    unsigned flags = 0;
    if (mode == DATABASE_NEW) {
      // As mkdir makes a folder: the umask decides who may read it.
      if (::mkdir(folder.c_str(), 0777) != 0) {
        if (errno == EEXIST) faultExisting(path.c_str());
        faultCreate(path.c_str(), errno);
      }
      created = true;
    } else {
      checkLayout(folder);
      // LMDB maps at least the pages its index uses, also of a file cut short.
      const size_t bytes = dataFileBytes(folder);
      // LMDB would take an empty data file for a new data base and fail to
      // write its header through a read-only descriptor.
      if (mode == DATABASE_READ && bytes == 0 && ::access((folder + "/" + DATA_FILE).c_str(), F_OK) == 0)
        fault("Damaged database '%s': %s is empty", shownPath(path).c_str(), DATA_FILE);
      mapSize = mode == DATABASE_READ ? std::max(bytes, READER_MIN_MAP_BYTES) : bytes + mapSize;
      if (mode == DATABASE_READ) flags = MDB_RDONLY | MDB_NOTLS;
    }
    int rc = open(folder, flags);
    // LMDB opens lock.mdb for writing also to read: where the user may not
    // (another user's folder, a read-only file system), the data base is read
    // without it.
    if (mode == DATABASE_READ && (rc == EACCES || rc == EROFS)) {
      rc = open(folder, flags | MDB_NOLOCK);
      locked = false;
    }
    if (rc == ENOMEM) faultMapping(path, mapSize, rc);
    if (rc != 0) faultOpen(path, rc);
    if (mode != DATABASE_NEW) {
      stamp();
      notePages();
    }
  } catch (...) {
    if (env != nullptr) closeEnv(env);
    if (created) removeDatabase(folder);
    throw;
  }
}

int Database::open(const std::string& folder, unsigned flags) {
  // An environment that failed to open is of no further use.
  if (env != nullptr) closeEnv(env);
  if (mdb_env_create(&env) != 0) {
    env = nullptr;
    fault("Failed to initialize LMDB runtime");
  }
  if (mdb_env_set_mapsize(env, mapSize) != 0) fault("Failed to set LMDB map size");
  if (mode == DATABASE_READ) guardAssertions(env);
  return mdb_env_open(env, folder.c_str(), flags, 0664);
}

void Database::notePages() {
  struct Look {
    MDB_env* env;
    MDB_envinfo info;
    MDB_stat stat;
    int rc;
  } look{env, {}, {}, 0};
  // The meta pages are read from the map.
  auto read = [&look] {
    look.rc = mdb_env_info(look.env, &look.info);
    if (look.rc == 0) look.rc = mdb_env_stat(look.env, &look.stat);
  };
  if (mode == DATABASE_READ)
    guardedRead(*this, read);
  else
    read();
  struct stat st;
  if (look.rc == 0 && ::fstat(dataFd, &st) != 0) look.rc = errno;
  if (look.rc != 0) faultOpen(path, look.rc);
  // A file cut short would raise SIGBUS on the first missing page.
  const uint64_t pages = uint64_t(st.st_size) / look.stat.ms_psize;
  if (pages <= look.info.me_last_pgno)
    fault("Damaged database '%s': %s holds %llu pages of %u bytes, its index uses %llu", shownPath(path).c_str(),
          DATA_FILE, (unsigned long long)pages, look.stat.ms_psize, (unsigned long long)look.info.me_last_pgno + 1);
  // A writer may have committed since the open: a session begun now reads
  // up to its last page.
  pageBytes = std::max<uint64_t>(pageBytes, (uint64_t(look.info.me_last_pgno) + 1) * look.stat.ms_psize);
}

void Database::stamp() {
  struct stat st;
  int rc = mdb_env_get_fd(env, &dataFd);
  if (rc == 0 && ::fstat(dataFd, &st) != 0) rc = errno;
  if (rc != 0) faultOpen(path, rc);
  if (!S_ISREG(st.st_mode)) fault("%s/%s is not a regular file", shownPath(path).c_str(), DATA_FILE);
  // Only a read without the lock file compares the stamp.
  if (!dataStamp.take(dataFd, path + "/" + DATA_FILE, !locked)) faultOpen(path, errno);
}

void Database::checkUnchanged() const {
  struct stat st;
  if (::fstat(dataFd, &st) != 0)
    faultChanged(path, format("%s cannot be looked at: %s", DATA_FILE, std::strerror(errno)));
  if (uint64_t(st.st_size) < pageBytes)
    faultChanged(path, format("%s holds %llu bytes now, fewer than the %llu of its pages", DATA_FILE,
                              (unsigned long long)st.st_size, (unsigned long long)pageBytes));
  // With the lock file LMDB's writers leave the pages of a reader's snapshot
  // alone; without it any write may have changed them.
  if (locked) return;
  const FileStamp::Change change = dataStamp.compare(st);
  if (change == FileStamp::RESTAMPED)
    faultChanged(path, format("%s's %s, and it is read without a lock file", DATA_FILE, FileStamp::restamped));
  if (change != FileStamp::SAME)
    faultChanged(path, format("%s was written to, and it is read without a lock file", DATA_FILE));
}

Database::~Database() {
  if (env != nullptr) mdb_env_close(env);
}

void Database::grow() {
  const size_t bytes = 2 * mapSize;
  const int rc = mdb_env_set_mapsize(env, bytes);
  if (rc == ENOMEM) faultMapping(path, bytes, rc);
  if (rc != 0) fault("Failed to set LMDB map size");
  mapSize = bytes;
}

}  // namespace vex
