// Outputs written beside their target and renamed over it when complete (or,
// where a rename would change the file, written into it when complete), the
// standard descriptors, and the test of two paths naming one file.
#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vexidentity.h"
#include "inc/vextext.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vex {

namespace {

// ---- Paths ----

// The folder part of path with its final '/' ("" for a bare name).
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the final symbolic links of path, as an open for writing does: a
// dangling link names the file the open would create. False (errno ELOOP)
// on a loop.
bool followLinks(std::string& path) {
  std::vector<char> link(PATH_MAX);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n <= 0) return true;  // the open that follows reports it
    const std::string to(link.data(), size_t(n));
    path = to[0] == '/' ? to : folderOf(path) + to;
  }
  errno = ELOOP;
  return false;
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void openStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, fd: those below it are open.
    if (::open("/dev/null", O_RDWR) < 0) {
      fault("The standard descriptor %d is closed and /dev/null cannot be opened: %s", fd, std::strerror(errno));
    }
  }
}

// ---- StagedOutput ----

namespace {

// A file mounted on its name (a bind mount, as container volumes are):
// nothing can be renamed over it. Kernels that do not tell a mount's root
// (before 5.8) show only a file mounted from another file system.
bool isMountPoint(const std::string& target, const std::string& folder, const struct stat& st) {
  struct statx sx;
  if (::statx(AT_FDCWD, target.c_str(), 0, STATX_TYPE, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat parent;
  return ::stat(folder.empty() ? "." : folder.c_str(), &parent) == 0 && parent.st_dev != st.st_dev;
}

// True when the file at path (relative to the folder dir; "" with
// AT_EMPTY_PATH for dir itself) has one of the file attributes of chattr
// in mask (STATX_ATTR_APPEND, STATX_ATTR_IMMUTABLE) set.
bool hasFileAttribute(int dir, const char* path, int flags, uint64_t mask) {
  struct statx sx;
  return ::statx(dir, path, flags, STATX_TYPE, &sx) == 0 && (sx.stx_attributes_mask & sx.stx_attributes & mask) != 0;
}

// What create() returns when the name led to another file between its looks.
std::unique_ptr<StagedOutput> replacedMeanwhile() {
  errno = EAGAIN;
  return nullptr;
}

}  // namespace

std::unique_ptr<StagedOutput> StagedOutput::create(const char* path, struct stat& seen) {
  // Every descriptor is listed as it is opened: a long jump from a handler
  // (R's of SIGPIPE) between an open and its listing would leave it open
  // for the rest of the session.
  SignalBlock block;
  errno = 0;
  const bool exists = ::stat(path, &seen) == 0;
  if (exists && !S_ISREG(seen.st_mode)) return nullptr;
  std::string target = path;
  if (!followLinks(target)) return nullptr;
  struct stat st;
  if (exists && (::stat(target.c_str(), &st) != 0 || !sameInode(st, seen))) {
    // The name changed since the first look, or a link leads to the file
    // through a name that is not a path (a descriptor link of /proc to a
    // deleted file): a second look tells them apart.
    if (::stat(path, &st) != 0 || !sameInode(st, seen)) return replacedMeanwhile();
    errno = 0;
    return nullptr;
  }
  const std::string folder = folderOf(target);
  const std::string name = nameOf(target);
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return nullptr;
  }
  // The target's name must fit where the shorter new name would: the
  // rename would fail only after all the work.
  long nameMax = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  if (name.size() > size_t(nameMax)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (exists && ::access(target.c_str(), W_OK) != 0) return nullptr;
  // An append-only or immutable file takes no truncating write and cannot
  // be renamed over: refused now, not after the work.
  if (exists && hasFileAttribute(AT_FDCWD, target.c_str(), 0, STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) {
    errno = EPERM;
    return nullptr;
  }

  std::unique_ptr<StagedOutput> out(new StagedOutput());
  out->target = target;
  out->given = path;
  out->name = name;
  out->nameMax = size_t(nameMax);
  out->folder.hold(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (out->folder.get() < 0) return nullptr;
  // What the target's file is, read now and once through a descriptor on
  // it: by the commit its name may lead to another file. One the writer
  // may not read is not known.
  FileIdentity old;
  bool known = false;
  if (exists) {
    HeldDescriptor file;
    file.hold(::openat(out->folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Gone, a link or a socket by now: the name was replaced.
    if (file.get() < 0 && (errno == ENOENT || errno == ELOOP || errno == ENXIO)) return replacedMeanwhile();
    if (file.get() < 0 && errno != EACCES && errno != EPERM) return nullptr;
    if (file.get() >= 0) {
      known = old.read(file.get());
      if (!sameInode(old.st, seen)) return replacedMeanwhile();
    }
  }
  switch (out->place(exists ? &old : nullptr, known, exists && isMountPoint(target, folder, seen))) {
    case RENAME:
      return out;
    case IN_PLACE:
      return out->openInPlace(exists ? &seen : nullptr) ? std::move(out) : nullptr;
    default:
      return nullptr;
  }
}

// The choice between a rename and a write in place, made before any work;
// old is null for a target that does not exist yet. A rename would leave
// the file's other names with the old content, fail on a mount, and in an
// append-only folder no entry may be renamed or removed (a new output is
// made there at once, empty). The replacement is the file it replaces in
// all but content, or it is not made: a new file of the writer's would
// take another's file from them (and in a sticky folder the rename would
// be refused after the work), and one without the file's access control
// list, attributes or flags would shut out whom the list lets in or drop
// what the flags ask for; a file the writer may not read tells none of
// them.
StagedOutput::Placement StagedOutput::place(const FileIdentity* old, bool known, bool mounted) {
  if (old != nullptr && (!known || old->st.st_nlink > 1 || mounted)) return IN_PLACE;
  if (hasFileAttribute(folder.get(), "", AT_EMPTY_PATH, STATX_ATTR_APPEND)) return IN_PLACE;
  if (!createBeside(old != nullptr ? old->st.st_mode & 07777 : 0666)) {
    // A writable file in a folder that takes no new file (no permission, no
    // free inode) is written in place, as a truncating write could.
    return old != nullptr && (errno == EACCES || errno == ENOSPC || errno == EDQUOT) ? IN_PLACE : REFUSED;
  }
  if (old == nullptr) return RENAME;
  if (old->giveTo(fd.get())) {
    mode = int(old->st.st_mode & 07777);
    return RENAME;
  }
  hidden.remove();
  fd.close();
  temporary.clear();
  return IN_PLACE;
}

// The new file is listed as held within the signals' hold of make(): a
// signal held back meanwhile is let through only once it is.
bool StagedOutput::createBeside(mode_t mode) {
  const bool created =
      hidden.make(folder.get(), folderOf(target), given, name, nameMax, nullptr, [&](int dir, const char* candidate) {
        fd.hold(::openat(dir, candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode), true);
        return fd.get() >= 0;
      });
  if (!created) return false;
  temporary = folderOf(target) + hidden.name();
  return true;
}

// The target is opened as a truncating write opens it (the system's rules
// on opening another's file in a sticky folder apply alike), but cut only
// when the new content is complete. It must be the file seen at the look
// (null: none was there): by now another may have taken its name, maybe
// a pipe, whose open must not wait (the signals are held back).
bool StagedOutput::openInPlace(const struct stat* seen) {
  const int create = seen == nullptr ? O_CREAT : 0;
  targetFd.hold(::openat(folder.get(), name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | create, 0666));
  struct stat st;
  if (seen != nullptr && (targetFd.get() >= 0 ? ::fstat(targetFd.get(), &st) == 0 && !sameInode(st, *seen)
                                              : errno == ENOENT || errno == ENXIO)) {
    errno = EAGAIN;
    return false;
  }
  if (targetFd.get() < 0) return false;
  fd.hold(::memfd_create("output", MFD_CLOEXEC), true);
  return fd.get() >= 0;
}

// The members go in reverse order: the hidden entries before the folder
// they are in.
StagedOutput::~StagedOutput() = default;

// The data reach the disk before the rename: a write error that the file
// system reports only when it writes back (a full disk, a quota, a network
// file system) then fails the commit instead of replacing a good file with
// a short one, and after a crash the target holds either version whole.
bool StagedOutput::complete() {
  if (inPlace() || fd.get() < 0) return true;
  int error = 0;
  // Writing cleared set-user-ID and set-group-ID, unless the writer is
  // privileged.
  if (mode >= 0 && ::fchmod(fd.get(), mode_t(mode)) != 0) error = errno;
  // EINVAL: a file system that has nothing to sync.
  if (error == 0 && ::fsync(fd.get()) != 0 && errno != EINVAL) error = errno;
  if (fd.close() != 0 && error == 0) error = errno;
  errno = error;
  return error == 0;
}

bool StagedOutput::replace() {
  if (inPlace()) return commitInPlace();
  int error = 0;
  if (!hidden.rename(name)) {
    error = errno;
    hidden.remove();
  }
  temporary.clear();
  errno = error;
  return error == 0;
}

// As a truncating write: the target is cut, then written; a failure on the
// way leaves it cut.
bool StagedOutput::commitInPlace() {
  int error = 0;
  struct stat content;
  if (::fstat(fd.get(), &content) != 0 || ::ftruncate(targetFd.get(), 0) != 0) error = errno;
  cut = error == 0;
  for (off_t from = 0; error == 0 && from < content.st_size;) {
    const ssize_t n = ::sendfile(targetFd.get(), fd.get(), &from, size_t(content.st_size - from));
    if (n == 0) error = EIO;  // the memory file ended before its size: stop rather than spin
    if (n < 0 && errno != EINTR) error = errno;
  }
  if (error == 0 && ::fsync(targetFd.get()) != 0 && errno != EINVAL) error = errno;
  if (targetFd.close() != 0 && error == 0) error = errno;
  fd.close();
  errno = error;
  return error == 0;
}

namespace {

// The failures of an exchange that say the file system cannot exchange two
// names (a network or FUSE file system, an old kernel): only there does a
// rename take its place. Any other failure (EIO, EACCES, ENOSPC) fails the
// commit, as a rename in its place would leave nothing to put back.
bool cannotExchange(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

}  // namespace

// The new file and the target's file exchange their names in one step: at
// every instant each is whole under one name, so that a kill leaves the
// target old or new and its other file under the hidden name, which no
// later run takes for anything but a file of its own. What took the
// target's name meanwhile and is not a regular file (a folder, a link)
// goes back, and the rename fails on it, or replaces it, as alone.
bool StagedOutput::exchange() {
  const bool exchanged = hidden.rename(name, RENAME_EXCHANGE);
  const int error = exchanged ? 0 : errno;
  struct stat st;
  if (exchanged && ::fstatat(folder.get(), hidden.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    kept = OLD_KEPT;
    return true;
  }
  if (exchanged && !hidden.rename(name, RENAME_EXCHANGE)) {
    hidden.release();  // not ours: it stays
    return false;
  }
  if (!exchanged && error != ENOENT && !cannotExchange(error)) {
    hidden.remove();
    temporary.clear();
    errno = error;
    return false;
  }
  // No file there yet, or a file system that cannot exchange two names:
  // renamed over it, nothing kept.
  if (!replace()) return false;
  kept = error == ENOENT ? NONE_BEFORE : NOTHING_KEPT;
  return true;
}

bool StagedOutput::restore() {
  const auto was = kept;
  kept = NOTHING_KEPT;
  if (was == OLD_KEPT && !hidden.rename(name, RENAME_EXCHANGE)) {
    const int error = errno;
    hidden.release();  // the old file, which temporary names: the user's now
    errno = error;
    return false;
  }
  return was != NONE_BEFORE || ::unlinkat(folder.get(), name.c_str(), 0) == 0;
}

bool StagedOutput::discard() {
  if (kept != OLD_KEPT) return true;
  kept = NOTHING_KEPT;
  const bool removed = ::unlinkat(folder.get(), hidden.name().c_str(), 0) == 0;
  const int error = errno;
  hidden.release();
  if (removed) temporary.clear();
  errno = error;
  return removed;
}

// ---- Folder locks ----

FolderLocks::FolderLocks(const std::vector<const StagedOutput*>& outputs) {
  std::vector<std::pair<std::pair<dev_t, ino_t>, int>> folders;
  for (const StagedOutput* output : outputs) {
    struct stat st;
    if (::fstat(output->folderFd(), &st) == 0) folders.push_back({{st.st_dev, st.st_ino}, output->folderFd()});
  }
  std::sort(folders.begin(), folders.end());
  for (size_t i = 0; i < folders.size(); ++i) {
    // A second descriptor on a folder already locked would wait for this
    // process's own lock.
    if (i > 0 && folders[i].first == folders[i - 1].first) continue;
    auto lock = std::make_unique<HeldDescriptor>();
    {
      // Listed as it is opened, as every descriptor of an output.
      SignalBlock block;
      lock->hold(::openat(folders[i].second, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (lock->get() < 0) continue;
    int rc;
    while ((rc = ::flock(lock->get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc == 0) held.push_back(std::move(lock));
  }
}

FolderLocks::~FolderLocks() {
  for (auto& lock : held) ::flock(lock->get(), LOCK_UN);
}

// ---- The same file ----

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  const bool hasA = ::stat(a.c_str(), &sa) == 0;
  const bool hasB = ::stat(b.c_str(), &sb) == 0;
  if (hasA || hasB) return hasA && hasB && S_ISREG(sa.st_mode) && sameInode(sa, sb);
  // Two outputs not written yet: one name in one folder.
  std::string ta = a, tb = b;
  followLinks(ta);
  followLinks(tb);
  if (nameOf(ta) != nameOf(tb)) return false;
  const std::string fa = folderOf(ta), fb = folderOf(tb);
  return ::stat(fa.empty() ? "." : fa.c_str(), &sa) == 0 && ::stat(fb.empty() ? "." : fb.c_str(), &sb) == 0 &&
         sameInode(sa, sb);
}

bool isStandardStream(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (::fstat(fd, &stream) == 0 && sameInode(st, stream)) return true;
  }
  return false;
}

void refuseSameFile(const std::string& output, const char* outputRole, const std::string& input,
                    const char* inputRole) {
  if (sameFile(output, input)) {
    fault("The %s %s is the same file as the %s %s.", outputRole, shownPath(output).c_str(), inputRole,
          shownPath(input).c_str());
  }
}

}  // namespace vex
