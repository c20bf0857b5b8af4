// A thin wrapper over an LMDB environment, one transaction on its unnamed data
// base, and a cursor. Objects nest (cursor in session in data base) and are
// destroyed in reverse order of creation.
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <string>
#include <utility>

#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vexhidden.h"

namespace vex {

enum DatabaseMode {
  DATABASE_NEW = 0,    // create the directory and open it for writing
  DATABASE_READ = 1,   // open an existing data base read-only
  DATABASE_WRITE = 2,  // any other value: open an existing one for writing
};

// The path that a new data base at path would have, normalised (trailing
// slashes dropped, the parent directory resolved), after the tests that
// creating it makes: path must not exist and its parent must be a
// directory. Faults as Database's constructor would; StagedDatabase tests
// its target with it before it makes anything.
std::string newDatabasePath(const char* path);

// A new data base written under a hidden name beside its target
// (".<name>.XXXXXX", made as mkdir makes a folder: 0777 less the umask) and
// renamed into place by commit(), so that the target appears whole or not
// at all. The target's folder is held open from the start, and the data
// base is made, renamed and removed in it: it lands in the folder the call
// started in, even when that folder is renamed meanwhile. A process killed
// before the commit leaves the hidden folder, which stands in nobody's way:
// every writer makes a name of its own.
class StagedDatabase {
public:
  std::string name;    // the target as given, for messages
  std::string target;  // normalised by newDatabasePath
  std::string folder;  // the hidden folder as LMDB opens it (through the held folder), removed unless committed

  // Tests the target as newDatabasePath does and makes the hidden folder.
  explicit StagedDatabase(const char* path);
  StagedDatabase(const StagedDatabase&) = delete;
  StagedDatabase& operator=(const StagedDatabase&) = delete;
  ~StagedDatabase();

  // Once the data base is written and closed: renames it to the target,
  // which must still not exist ("exists already"; nothing is replaced).
  void commit();
  // Removes the committed data base again: 0, or the reason it could not
  // be (wholly) removed.
  int uncommit() noexcept;

private:
  HeldDescriptor parent;  // the target's folder, held from the start
  std::string entry;      // the target's name in it
  HiddenEntry hidden;     // the hidden folder in it, until committed
};

// Commits two staged data bases together: should the second fail, the first
// is removed again, so that a failed call leaves neither; where it cannot
// be, the failure's message says so ("; the new <first> could not be
// removed again (<reason>)").
void commitDatabases(StagedDatabase& first, StagedDatabase& second);

// What a writing session raises when the data base outgrew its map: the
// session is then void; grow the map and write the records again.
class DatabaseFull : public AppException {
public:
  using AppException::AppException;
};

class Database {
public:
  MDB_env* env = nullptr;
  DatabaseMode mode;
  std::string path;  // for messages
  size_t mapSize;    // bytes of address space the data file is mapped into
  // False for a data base read without its lock file: one in a folder that
  // the user may read but not write (another user's, a read-only file
  // system), where LMDB cannot open lock.mdb for writing. Nothing then
  // keeps a writer at the same time from reusing the pages being read.
  bool locked = true;

  // An existing data base must be a directory of regular files, and its data
  // file must hold every page up to the environment's last one: LMDB maps the
  // file and would read missing pages (a bus error) or block on a named pipe.
  // The map takes only the address space needed (limits such as ulimit -v
  // count it): a reader maps its data file, a writer mapBytes beyond it
  // (0: 64 MiB), grown by grow() when a session finds it full. A new data
  // base that fails to open leaves nothing behind. A failure to open names
  // the system's or LMDB's reason.
  Database(const char* path, DatabaseMode mode, size_t mapBytes = 0);
  // Opens the empty folder of a staged data base for writing; messages name
  // its target.
  Database(const StagedDatabase& staged, size_t mapBytes);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  virtual ~Database();

  // Doubles the map; no session may be open.
  void grow();

  // A reader's look before it reads pages (LMDB maps the data file, and
  // reads pages that another process cut away as a bus error): faults "The
  // data base '<path>' changed while it was read: ..." when the data file
  // no longer holds every page that the sessions read, or, without the
  // lock file, when it changed at all since the open (FileStamp).
  void checkUnchanged() const;
  // Runs read(context) on this thread with a bus error or segmentation
  // fault, or a failed assertion of LMDB, ending it instead of the process,
  // and faults as checkUnchanged says (or naming the signal) when one does.
  // read may only read the data base's pages through LMDB and copy them
  // out: it is left by a long jump, so it holds nothing that needs
  // destroying. Writers' sessions and other threads are not guarded.
  void guarded(void (*read)(void*), void* context) const;
  // Notes the pages that a session begun now reads (a writer may have
  // added some since the open), reading the meta pages guarded.
  void notePages();

private:
  Database(const std::string& folder, const std::string& path, DatabaseMode mode, size_t mapBytes);
  // Creates the environment and opens folder: LMDB's result.
  int open(const std::string& folder, unsigned flags);
  // Notes the data file's descriptor and stamp.
  void stamp();
  [[noreturn]] void faultUnreadable(int caught) const;
  int dataFd = -1;         // LMDB's descriptor of the data file
  uint64_t pageBytes = 0;  // the bytes of the pages that the readers may read
  // The data file as the open saw it; takes in the changes of its names as
  // they are seen.
  mutable FileStamp dataStamp;
};

// One transaction on the unnamed data base: everything put during a writing
// session becomes durable at once when the session is destroyed; a reading
// session sees a snapshot, whose records are all read once in a child
// process before any is used: a damaged page makes LMDB fail an assertion
// (abort) or read outside the file, which must not end the caller's process.
class DbSession {
public:
  Database* database;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;

  explicit DbSession(Database& database);
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;
  // Commits a writing session. A failed commit raises "Failed to commit
  // database transaction of '<path>': <LMDB's reason>" unless another
  // exception is already passing, so
  // hold a session by value or in an object's members, never in a holder
  // whose destructor is noexcept (std::unique_ptr would terminate).
  virtual ~DbSession() noexcept(false);

  // Ends the session without committing what it put (the destructor then
  // does nothing).
  void abort();

  // Stores value under key (each a start and a length in bytes), replacing
  // an existing record. DatabaseFull when the map is full (also from the
  // commit).
  void put(const std::pair<void*, size_t>& key, const std::pair<void*, size_t>& value);

private:
  void checkRecords();
};

class DbCursor {
public:
  MDB_cursor* cursor = nullptr;
  MDB_val key{};
  MDB_val value{};
  bool end = false;  // true once the cursor ran past the last record

  // Opens a cursor positioned on the first record. In a reading session
  // every move is guarded (Database::guarded): key and value point into
  // the map, so read them only while the data base is unchanged, or copy
  // the records with copyValues.
  explicit DbCursor(DbSession& session);
  DbCursor(const DbCursor&) = delete;
  DbCursor& operator=(const DbCursor&) = delete;
  virtual ~DbCursor();

  // Moves by an LMDB cursor operation; true when it stands on a record.
  bool seek(MDB_cursor_op op);
  // Moves past up to count records; returns how many it passed.
  size_t skip(size_t count);
  // Copies the values of up to count records from the current one on into
  // buffer, one after another, their sizes into sizes, and moves past each.
  // Stops before a value that would not fit in capacity bytes (sizes[k]
  // then holds its size) and at the end; returns the number copied.
  size_t copyValues(char* buffer, size_t capacity, size_t* sizes, size_t count);

private:
  const Database* database;
};

}  // namespace vex
