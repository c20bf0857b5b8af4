// New data bases: written under a hidden name beside their target and
// renamed into place once complete.
#include "inc/vexdb.h"
#include "inc/vexexcept.h"
#include "inc/vexhidden.h"
#include "inc/vextext.h"
#include "util/vexdbparts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace vex {

[[noreturn]] void faultExisting(const char* path) {
  fault("Database directory '%s' exists already: remove it to write the data base", shownPath(path).c_str());
}

[[noreturn]] void faultCreate(const char* path, int error) {
  fault("Failed to create database director '%s': %s", shownPath(path).c_str(), std::strerror(error));
}

// A data base written at path: LMDB's two files and the directory.
void removeDatabase(const std::string& path) noexcept { removeEntry(AT_FDCWD, path.c_str(), DATABASE_FILES); }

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

}  // namespace vex
