// Transactions on a data base's unnamed data base; a reading session's
// records are read once in a child process before any is used.
#include "inc/vexdb.h"
#include "inc/vexexcept.h"
#include "inc/vextext.h"
#include "util/vexdbparts.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

namespace vex {

namespace {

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

}  // namespace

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

}  // namespace vex
