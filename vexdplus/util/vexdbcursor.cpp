// Cursors over a session's records, guarded in a read.
#include "inc/vexdb.h"
#include "inc/vexexcept.h"
#include "inc/vextext.h"
#include "util/vexdbparts.h"

#include <cstring>

namespace vex {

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
