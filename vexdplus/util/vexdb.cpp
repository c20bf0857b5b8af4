// LMDB environment, transaction session and cursor.
#include "inc/vexdb.h"
#include "inc/vexexcept.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <exception>

namespace vex {

namespace {
// Address space reserved for a data base, so writers never resize the map.
constexpr size_t DATABASE_MAP_SIZE = size_t(1) << 40;
}  // namespace

// A constructor that raises runs no destructor: the environment is closed
// before each failure below.
static void closeEnv(MDB_env*& env) {
  mdb_env_close(env);
  env = nullptr;
}

Database::Database(const char* path, DatabaseMode mode) : mode(mode) {
  if (mdb_env_create(&env) != 0) {
    env = nullptr;
    fault("Failed to initialize LMDB runtime");
  }
  if (mdb_env_set_mapsize(env, DATABASE_MAP_SIZE) != 0) {
    closeEnv(env);
    fault("Failed to set LMDB map size");
  }
  unsigned flags = 0;
  if (mode == DATABASE_NEW) {
    if (mkdir(path, 0700) != 0) {
      closeEnv(env);
      fault("Failed to create database director '%s'", path);
    }
  } else if (mode == DATABASE_READ) {
    flags = MDB_RDONLY | MDB_NOTLS;
  }
  if (mdb_env_open(env, path, flags, 0664) != 0) {
    closeEnv(env);
    fault("Failed to open database '%s'", path);
  }
}

Database::~Database() {
  if (env != nullptr) mdb_env_close(env);
}

DbSession::DbSession(Database& database) : database(&database) {
  unsigned flags = database.mode == DATABASE_READ ? MDB_RDONLY : 0;
  if (mdb_txn_begin(database.env, nullptr, flags, &txn) != 0) {
    txn = nullptr;
    fault("Failed to open transaction session");
  }
  if (mdb_dbi_open(txn, nullptr, 0, &dbi) != 0) {
    mdb_txn_abort(txn);
    txn = nullptr;
    dbi = 0;
    fault("Failed to open individual database");
  }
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
  if (rc != 0 && std::uncaught_exceptions() == 0) fault("Failed to commit database transaction");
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
  if (mdb_put(txn, dbi, &k, &v, 0) != 0) fault("Failed to write database values");
}

DbCursor::DbCursor(DbSession& session) {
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
  int rc = mdb_cursor_get(cursor, &key, &value, op);
  if (rc == 0) {
    end = false;
    return true;
  }
  if (rc == MDB_NOTFOUND) {
    end = true;
    return false;
  }
  fault("Failed to update database cursor");
}

}  // namespace vex
