// What the parts of the LMDB wrapper share (the data base's files, the
// messages of a changed or new data base, guarded reads); only those parts
// include it.
#pragma once

#include <lmdb.h>

#include <string>

#include "inc/vexdb.h"

namespace vex {

// The files LMDB keeps in a data base directory.
inline const char* const DATA_FILE = "data.mdb";
inline const char* const LOCK_FILE = "lock.mdb";
inline const char* const DATABASE_FILES[] = {DATA_FILE, LOCK_FILE, nullptr};

// "The data base '<path>' changed while it was read: <what>".
[[noreturn]] void faultChanged(const std::string& path, const std::string& what);
[[noreturn]] void faultExisting(const char* path);
[[noreturn]] void faultCreate(const char* path, int error);
// A data base written at path: LMDB's two files and the directory.
void removeDatabase(const std::string& path) noexcept;

// Has a failed assertion of LMDB in env end a guarded read instead of the
// process.
void guardAssertions(MDB_env* env);

// A callable run by Database::guarded.
template <class F>
void guardedRead(const Database& database, F& read) {
  database.guarded([](void* f) { (*static_cast<F*>(f))(); }, &read);
}

}  // namespace vex
