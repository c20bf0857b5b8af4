// LMDB environment, transaction session and cursor.
#include "inc/vexdb.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vextext.h"

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>

namespace vex {

namespace {

// A writer's map beyond its data file unless told otherwise; it doubles
// whenever it fills. A reader maps at least this much of a short file.
constexpr size_t WRITER_MAP_BYTES = size_t(64) << 20;
constexpr size_t READER_MIN_MAP_BYTES = size_t(1) << 20;

// The files LMDB keeps in a data base directory.
const char* const DATA_FILE = "data.mdb";
const char* const LOCK_FILE = "lock.mdb";
const char* const DATABASE_FILES[] = {DATA_FILE, LOCK_FILE, nullptr};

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
// again once open, in checkPages).
void checkLayout(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;  // LMDB reports it missing
  if (!S_ISDIR(st.st_mode)) fault("Failed to open database '%s': not a directory", shownPath(path).c_str());
  for (const char* name : {DATA_FILE, LOCK_FILE}) requireRegular((path + "/" + name).c_str());
}

[[noreturn]] void faultOpen(const std::string& path, int rc) {
  fault("Failed to open database '%s': %s", shownPath(path).c_str(), mdb_strerror(rc));
}

[[noreturn]] void faultChanged(const std::string& path, const std::string& what) {
  fault("The data base '%s' changed while it was read: %s", shownPath(path).c_str(), what.c_str());
}

// ---- Reads of the map that a changed data file cannot end the process in ----
//
// LMDB reads its pages straight out of its map of the data file: a page that
// another process cut away reads as a bus error, and one rewritten can lead
// LMDB outside the map (a segmentation fault) or into a failed assertion
// (abort). While a reader copies records, these end the read by a long jump
// back to where it began instead. The jump leaves only C code (LMDB's cursor
// moves and memcpy, which hold no locks and allocate nothing) and the
// reader's own frame, which holds nothing that needs destroying.

// The value a long jump carries for a failed assertion of LMDB.
constexpr int ASSERTION_FAILED = -1;

struct ReadGuard {
  sigjmp_buf jump;
  pthread_t thread;
};

// The guard in force, at most one (readers run on the caller's thread), and
// the handlers it replaced.
std::atomic<ReadGuard*> guardInForce{nullptr};
struct sigaction replacedBus, replacedSegv;

// The guarded thread's fault ends its read; any other goes to the handler
// that was there, which takes the access when it repeats on return.
void onFault(int signal, siginfo_t*, void*) {
  ReadGuard* guard = guardInForce.load();
  if (guard != nullptr && pthread_equal(guard->thread, pthread_self())) siglongjmp(guard->jump, signal);
  ::sigaction(signal, signal == SIGBUS ? &replacedBus : &replacedSegv, nullptr);
}

// LMDB calls this before it aborts on a failed assertion.
void onAssertion(MDB_env*, const char*) {
  ReadGuard* guard = guardInForce.load();
  if (guard != nullptr && pthread_equal(guard->thread, pthread_self())) siglongjmp(guard->jump, ASSERTION_FAILED);
}

// Puts the handlers in place for the life of the object.
class GuardHandlers {
public:
  explicit GuardHandlers(ReadGuard& guard) {
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &replacedBus);
    ::sigaction(SIGSEGV, &action, &replacedSegv);
    guard.thread = pthread_self();
    guardInForce.store(&guard);
  }
  ~GuardHandlers() {
    guardInForce.store(nullptr);
    ::sigaction(SIGBUS, &replacedBus, nullptr);
    ::sigaction(SIGSEGV, &replacedSegv, nullptr);
  }
  GuardHandlers(const GuardHandlers&) = delete;
  GuardHandlers& operator=(const GuardHandlers&) = delete;
};

// Runs read(context); the signal or ASSERTION_FAILED that ended it, or 0.
int runGuarded(void (*read)(void*), void* context) {
  ReadGuard guard;
  GuardHandlers handlers(guard);
  // The signal mask is saved: the jump leaves the handler with the signal
  // unblocked again.
  const int caught = sigsetjmp(guard.jump, 1);
  if (caught == 0) read(context);
  return caught;
}

// A callable run by Database::guarded.
template <class F>
void guardedRead(const Database& database, F& read) {
  database.guarded([](void* f) { (*static_cast<F*>(f))(); }, &read);
}

// How the record walk of a reading session ended (its child's exit status).
enum WalkEnd { WALK_DONE = 0, WALK_ASSERTION = 101, WALK_ERROR, WALK_DISORDER, WALK_COUNT };

// Reads one byte of every page that v spans: a page outside the file ends
// the walk with SIGBUS, one outside the map with SIGSEGV.
void touch(const MDB_val& v, size_t page) {
  const volatile unsigned char* p = static_cast<const unsigned char*>(v.mv_data);
  for (size_t i = 0; i < v.mv_size; i += page) (void)p[i];
  if (v.mv_size != 0) (void)p[v.mv_size - 1];
}

// Runs in the child: every record in key order, each key above the one
// before (a damaged branch could lead back into the tree) and no more than
// the index counts.
[[noreturn]] void walkRecords(MDB_env* env, MDB_txn* txn, MDB_dbi dbi, MDB_cursor* cursor, size_t entries) {
  // LMDB calls this hook on a failed assertion before it aborts.
  mdb_env_set_assert(env, [](MDB_env*, const char*) { _exit(WALK_ASSERTION); });
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  MDB_val key, value, last{};
  size_t seen = 0;
  int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    touch(key, page);
    touch(value, page);
    if (++seen > entries || (seen > 1 && mdb_cmp(txn, dbi, &last, &key) >= 0)) _exit(WALK_DISORDER);
    last = key;
  }
  if (rc != MDB_NOTFOUND) _exit(WALK_ERROR);
  _exit(seen == entries ? WALK_DONE : WALK_COUNT);
}

// The child's wait status; the user's interrupt ends the child and passes on.
int awaitChild(pid_t child) {
  const struct timespec pause = {0, 1000000};
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) return status;
    if (r < 0 && errno != EINTR) fault("Failed to wait for a database check: %s", std::strerror(errno));
    try {
      checkUserInterrupt();
    } catch (...) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      throw;
    }
    ::nanosleep(&pause, nullptr);
  }
}

[[noreturn]] void faultFull(const Database& database) {
  char message[MESSAGE_SIZE];
  std::snprintf(message, sizeof message, "The data base '%s' outgrew its map of %zu bytes",
                shownPath(database.path).c_str(), database.mapSize);
  throw DatabaseFull(message);
}

const char* walkFailure(WalkEnd end) {
  switch (end) {
    case WALK_ASSERTION:
      return "LMDB found an inconsistent page";
    case WALK_ERROR:
      return "LMDB failed to read a page";
    case WALK_DISORDER:
      return "its records are out of key order";
    case WALK_COUNT:
      return "it holds another number of records than its index counts";
    default:
      return "its check ended unexpectedly";
  }
}

[[noreturn]] void faultExisting(const char* path) {
  fault("Database directory '%s' exists already: remove it to write the data base", shownPath(path).c_str());
}

[[noreturn]] void faultCreate(const char* path, int error) {
  fault("Failed to create database director '%s': %s", shownPath(path).c_str(), std::strerror(error));
}

// A data base written at path: LMDB's two files and the directory.
void removeDatabase(const std::string& path) noexcept { removeEntry(AT_FDCWD, path.c_str(), DATABASE_FILES); }

}  // namespace


std::string newDatabasePath(const char* path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  struct stat st;
  // mkdir refuses any existing name, a file or a dangling link too.
  if (!name.empty() && ::lstat(name.c_str(), &st) == 0) faultExisting(path);
  if (name.empty()) faultCreate(path, ENOENT);
  const size_t slash = name.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  char resolved[PATH_MAX];
  if (::realpath(parent.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0) faultCreate(path, errno);
  if (!S_ISDIR(st.st_mode)) faultCreate(path, ENOTDIR);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // A name too long would fail only at the rename, after all the work.
  long nameMax = ::pathconf(resolved, _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  if (base.size() > size_t(nameMax)) faultCreate(path, ENAMETOOLONG);
  return std::string(resolved) == "/" ? "/" + base : std::string(resolved) + "/" + base;
}

StagedDatabase::StagedDatabase(const char* path) : name(path), target(newDatabasePath(path)) {
  const size_t slash = target.rfind('/');
  const std::string folderPath = target.substr(0, slash + 1);
  entry = target.substr(slash + 1);
  {
    // Listed as it is opened: a long jump from a handler in between would
    // leave it open for the rest of the session.
    SignalBlock block;
    parent.hold(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (parent.get() < 0) faultCreate(path, errno);
  long nameMax = ::pathconf(folderPath.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  const bool made = hidden.make(parent.get(), folderPath, name, entry, size_t(nameMax), DATABASE_FILES,
                                [](int dir, const char* candidate) { return ::mkdirat(dir, candidate, 0777) == 0; });
  if (!made) faultCreate(path, errno);
  // LMDB opens its files by path: through /proc the path reaches the held
  // folder wherever it is now.
  const bool proc = ::access("/proc/self/fd", F_OK) == 0;
  folder = (proc ? "/proc/self/fd/" + std::to_string(parent.get()) + "/" : folderPath) + hidden.name();
}

// The members go in reverse order: the hidden folder before the folder it
// is in.
StagedDatabase::~StagedDatabase() = default;

void StagedDatabase::commit() {
  // A plain rename would replace an empty folder made at the target
  // meanwhile; where RENAME_NOREPLACE is missing (a file system or kernel
  // without it), the target is tested first.
  bool renamed = hidden.rename(entry, RENAME_NOREPLACE);
  if (!renamed && (errno == EINVAL || errno == ENOSYS)) {
    struct stat st;
    if (::fstatat(parent.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      errno = EEXIST;
    else
      renamed = hidden.rename(entry);
  }
  if (!renamed) {
    if (errno == EEXIST || errno == ENOTEMPTY) faultExisting(name.c_str());
    faultCreate(name.c_str(), errno);
  }
}

int StagedDatabase::uncommit() noexcept { return removeEntry(parent.get(), entry.c_str(), DATABASE_FILES); }

void commitDatabases(StagedDatabase& first, StagedDatabase& second) {
  // A signal that ends the process waits until both are in place, or
  // neither.
  SignalBlock block;
  first.commit();
  try {
    second.commit();
  } catch (const std::exception& e) {
    const int error = first.uncommit();
    if (error == 0) throw;
    fault("%s; the new %s could not be removed again (%s)", e.what(), shownPath(first.name).c_str(),
          std::strerror(error));
  }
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
  if (mode == DATABASE_READ) mdb_env_set_assert(env, onAssertion);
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
  if (!dataStamp.take(dataFd, path + "/" + DATA_FILE)) faultOpen(path, errno);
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

void Database::guarded(void (*read)(void*), void* context) const {
  const int caught = runGuarded(read, context);
  if (caught != 0) faultUnreadable(caught);
}

void Database::faultUnreadable(int caught) const {
  checkUnchanged();
  if (caught == ASSERTION_FAILED) faultChanged(path, "LMDB found an inconsistent page");
  faultChanged(path, format("reading %s raised %s", DATA_FILE, strsignal(caught)));
}

DbSession::DbSession(Database& database) : database(&database) {
  const bool reading = database.mode == DATABASE_READ;
  struct Begin {
    MDB_env* env;
    unsigned flags;
    MDB_txn* txn;
    MDB_dbi dbi;
    int began, opened;
  } begin{database.env, reading ? unsigned(MDB_RDONLY) : 0u, nullptr, 0, -1, -1};
  // Both read the meta pages from the map. (A jump out of the transaction's
  // begin leaves it unreturned, a small loss on a failure that ends the read.)
  auto start = [&begin] {
    begin.began = mdb_txn_begin(begin.env, nullptr, begin.flags, &begin.txn);
    if (begin.began == 0) begin.opened = mdb_dbi_open(begin.txn, nullptr, 0, &begin.dbi);
  };
  try {
    if (reading)
      guardedRead(database, start);
    else
      start();
  } catch (...) {
    if (begin.txn != nullptr) mdb_txn_abort(begin.txn);
    throw;
  }
  if (begin.began != 0) fault("Failed to open transaction session");
  txn = begin.txn;
  if (begin.opened != 0) {
    abort();
    fault("Failed to open individual database");
  }
  dbi = begin.dbi;
  if (reading) {
    try {
      database.notePages();
      checkRecords();
    } catch (...) {
      abort();
      throw;
    }
  }
}

void DbSession::checkRecords() {
  const std::string shown = shownPath(database->path);
  const char* const path = shown.c_str();
  MDB_stat stat;
  MDB_cursor* cursor = nullptr;
  if (mdb_stat(txn, dbi, &stat) != 0 || mdb_cursor_open(txn, dbi, &cursor) != 0)
    fault("Damaged database '%s': its index cannot be read", path);
  // The child reads the session's own snapshot, which stays valid while the
  // transaction is open; it ends with _exit and touches nothing of LMDB's
  // shared state. Everything it uses is allocated before the fork.
  const pid_t child = ::fork();
  if (child == 0) walkRecords(database->env, txn, dbi, cursor, stat.ms_entries);
  const int error = errno;
  mdb_cursor_close(cursor);
  if (child < 0) fault("Failed to check database '%s': %s", path, std::strerror(error));
  const int status = awaitChild(child);
  if (WIFSIGNALED(status))
    fault("Damaged database '%s': reading its records raised %s", path, strsignal(WTERMSIG(status)));
  const WalkEnd end = WIFEXITED(status) ? WalkEnd(WEXITSTATUS(status)) : WALK_ERROR;
  if (end != WALK_DONE) fault("Damaged database '%s': %s", path, walkFailure(end));
}

DbSession::~DbSession() noexcept(false) {
  int rc = 0;
  if (txn != nullptr) {
    if (database->mode == DATABASE_READ)
      mdb_txn_abort(txn);
    else
      rc = mdb_txn_commit(txn);
    txn = nullptr;
  }
  if (dbi != 0) mdb_dbi_close(database->env, dbi);
  // A lost commit must not pass as success; while another failure is
  // already travelling, that failure is the one reported.
  if (rc != 0 && std::uncaught_exceptions() == 0) {
    if (rc == MDB_MAP_FULL) faultFull(*database);
    // LMDB reports a write that fell short as an I/O error.
    fault("Failed to commit database transaction of '%s': %s%s", shownPath(database->path).c_str(), mdb_strerror(rc),
          rc == EIO ? " (a write fell short: the disk may be full)" : "");
  }
}

void DbSession::abort() {
  if (txn != nullptr) mdb_txn_abort(txn);
  txn = nullptr;
  // An aborted transaction closes the handles it opened.
  dbi = 0;
}

void DbSession::put(const std::pair<void*, size_t>& key, const std::pair<void*, size_t>& value) {
  MDB_val k{key.second, key.first};
  MDB_val v{value.second, value.first};
  const int rc = mdb_put(txn, dbi, &k, &v, 0);
  if (rc == MDB_MAP_FULL) faultFull(*database);
  // Under an address-space limit the records' pages may find no room beside the map.
  if (rc != 0)
    fault("Failed to write database values in '%s': %s", shownPath(database->path).c_str(), mdb_strerror(rc));
}

namespace {

// The moves of a cursor, run guarded in a reading session: each moves a copy
// of the cursor's state and leaves LMDB's last result.
struct CursorMoves {
  MDB_cursor* cursor;
  MDB_val key, value;
  bool end;  // set once a move ran past the last record
  int rc;
};

// Runs step over moves, guarded when the data base is read, and gives the
// cursor's state back; a failure of LMDB faults.
template <class F>
void runMoves(const Database& database, CursorMoves& moves, F& step, MDB_val& key, MDB_val& value, bool& end) {
  if (database.mode == DATABASE_READ) {
    database.checkUnchanged();
    guardedRead(database, step);
  } else {
    step();
  }
  key = moves.key;
  value = moves.value;
  end = moves.end;
  if (moves.rc == 0 || moves.rc == MDB_NOTFOUND) return;
  const char* reason = mdb_strerror(moves.rc);
  // A reading session read all of its records once as it began: a move that
  // fails now met pages rewritten since (a cut names itself first).
  if (database.mode == DATABASE_READ) {
    database.checkUnchanged();
    faultChanged(database.path, format("LMDB failed to move its cursor (%s)", reason));
  }
  fault("Failed to update database cursor in '%s': %s", shownPath(database.path).c_str(), reason);
}

}  // namespace

DbCursor::DbCursor(DbSession& session) : database(session.database) {
  if (mdb_cursor_open(session.txn, session.dbi, &cursor) != 0) {
    cursor = nullptr;
    fault("Failed to open database cursor");
  }
  try {
    seek(MDB_FIRST);
  } catch (...) {
    mdb_cursor_close(cursor);
    cursor = nullptr;
    throw;
  }
}

DbCursor::~DbCursor() {
  if (cursor != nullptr) mdb_cursor_close(cursor);
}

bool DbCursor::seek(MDB_cursor_op op) {
  CursorMoves moves{cursor, key, value, end, 0};
  auto step = [&moves, op] {
    moves.rc = mdb_cursor_get(moves.cursor, &moves.key, &moves.value, op);
    moves.end = moves.rc == MDB_NOTFOUND;
  };
  runMoves(*database, moves, step, key, value, end);
  return !end;
}

size_t DbCursor::skip(size_t count) {
  struct Skip : CursorMoves {
    size_t count, passed;
  } moves{{cursor, key, value, end, 0}, count, 0};
  auto step = [&moves] {
    while (moves.passed < moves.count && !moves.end && moves.rc == 0) {
      moves.rc = mdb_cursor_get(moves.cursor, &moves.key, &moves.value, MDB_NEXT);
      if (moves.rc == 0 || moves.rc == MDB_NOTFOUND) ++moves.passed;
      moves.end = moves.rc == MDB_NOTFOUND;
    }
  };
  runMoves(*database, moves, step, key, value, end);
  return moves.passed;
}

size_t DbCursor::copyValues(char* buffer, size_t capacity, size_t* sizes, size_t count) {
  struct Copy : CursorMoves {
    char* buffer;
    size_t capacity;
    size_t* sizes;
    size_t count, copied, used;
  } moves{{cursor, key, value, end, 0}, buffer, capacity, sizes, count, 0, 0};
  auto step = [&moves] {
    while (moves.copied < moves.count && !moves.end && moves.rc == 0) {
      const size_t size = moves.value.mv_size;
      moves.sizes[moves.copied] = size;
      if (size > moves.capacity - moves.used) break;
      std::memcpy(moves.buffer + moves.used, moves.value.mv_data, size);
      moves.used += size;
      ++moves.copied;
      moves.rc = mdb_cursor_get(moves.cursor, &moves.key, &moves.value, MDB_NEXT);
      moves.end = moves.rc == MDB_NOTFOUND;
    }
  };
  runMoves(*database, moves, step, key, value, end);
  return moves.copied;
}

}  // namespace vex
