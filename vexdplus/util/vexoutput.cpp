// Outputs written beside their target and renamed over it when complete (or,
// where a rename would change the file, written into it when complete), the
// list of hidden entries that a signal handler or the next library call may
// clear, the standard descriptors, and the test of two paths naming one file.
#include "inc/vexexcept.h"
#include "inc/vexfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vex {

namespace {

// ---- Hidden entries, for a signal handler ----

// A fixed table, so that the handler reads nothing that may be freed under
// it. An entry without a free slot is still removed by its owner.
constexpr int STAGED_SLOTS = 16;
enum SlotState { SLOT_FREE, SLOT_BUSY, SLOT_HELD };

struct StagedSlot {
  std::atomic<int> state{SLOT_FREE};
  int folder = -1;
  const char* const* contents = nullptr;
  char name[NAME_MAX + 1] = {};
};

StagedSlot gStagedSlots[STAGED_SLOTS];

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

// Not the C library's rand(): the programs seed it for their results.
std::string randomSuffix() {
  static std::atomic<uint64_t> counter{0};
  static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t x = (uint64_t(::getpid()) << 32) ^ uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  std::string s;
  for (int i = 0; i < 6; ++i, x /= 62) s += LETTERS[x % 62];
  return s;
}

}  // namespace

std::string createHidden(const std::string& folder, const std::string& name, size_t nameMax,
                         const std::function<bool(const std::string&)>& make) {
  const std::string stem = folder + "." + name.substr(0, nameMax - 8) + ".";
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = stem + randomSuffix();
    if (make(candidate)) return candidate;
    if (errno != EEXIST || attempt == 100) return "";
  }
}

int holdHidden(int folder, const std::string& name, const char* const* contents) {
  if (name.size() > NAME_MAX) return -1;
  for (int i = 0; i < STAGED_SLOTS; ++i) {
    int expected = SLOT_FREE;
    if (!gStagedSlots[i].state.compare_exchange_strong(expected, SLOT_BUSY)) continue;
    gStagedSlots[i].folder = folder;
    gStagedSlots[i].contents = contents;
    std::memcpy(gStagedSlots[i].name, name.c_str(), name.size() + 1);
    gStagedSlots[i].state.store(SLOT_HELD);
    return i;
  }
  return -1;
}

void releaseHidden(int& slot) {
  if (slot < 0) return;
  gStagedSlots[slot].state.store(SLOT_BUSY);
  gStagedSlots[slot].state.store(SLOT_FREE);
  slot = -1;
}

void removeEntry(int folder, const char* name, const char* const* contents) noexcept {
  if (contents == nullptr) {
    ::unlinkat(folder, name, 0);
    return;
  }
  const int inside = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inside >= 0) {
    for (const char* const* file = contents; *file != nullptr; ++file) ::unlinkat(inside, *file, 0);
    ::close(inside);
  }
  ::unlinkat(folder, name, AT_REMOVEDIR);
}

void removeStagedOutputs() noexcept {
  for (StagedSlot& slot : gStagedSlots) {
    if (slot.state.load() == SLOT_HELD) removeEntry(slot.folder, slot.name, slot.contents);
  }
}

// The owners of the entries still listed are gone (no destructor ran): the
// folders' descriptors are theirs to close. What they held open of their
// files stays open, and the space of those files is freed at the end of
// the process.
void removeAbandonedOutputs() noexcept {
  for (int i = 0; i < STAGED_SLOTS; ++i) {
    StagedSlot& slot = gStagedSlots[i];
    if (slot.state.load() != SLOT_HELD) continue;
    removeEntry(slot.folder, slot.name, slot.contents);
    ::close(slot.folder);
    int held = i;
    releaseHidden(held);
  }
}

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

// Gives a new file the owner, group and every mode bit of the file it is to
// replace. False where that cannot be done: only root may give a file away.
bool takeIdentity(int fd, const struct stat& of) {
  const mode_t mode = of.st_mode & 07777;
  struct stat st;
  return ::fchown(fd, of.st_uid, of.st_gid) == 0 && ::fchmod(fd, mode) == 0 && ::fstat(fd, &st) == 0 &&
         st.st_uid == of.st_uid && st.st_gid == of.st_gid && (st.st_mode & 07777) == mode;
}

// The names of a file's extended attributes through list (a listxattr
// call). None on a file system without them; false with errno set when the
// list cannot be read.
template <typename List>
bool attributeNames(List list, std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    const ssize_t size = list(nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    std::vector<char> buffer(size_t(size) + 1);
    const ssize_t n = list(buffer.data(), buffer.size());
    if (n < 0 && errno == ERANGE) continue;  // it grew meanwhile
    if (n < 0) return false;
    for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(&buffer[size_t(i)])) + 1) names.emplace_back(&buffer[size_t(i)]);
    return true;
  }
}

// The value of one attribute through get (a getxattr call).
template <typename Get>
bool attributeValue(Get get, std::string& value) {
  for (;;) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return false;
    value.resize(size_t(size));
    const ssize_t n = get(&value[0], value.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return false;
    value.resize(size_t(n));
    return true;
  }
}

// Makes the extended attributes of the file open as to those of the file at
// from: its access control list (system.posix_acl_access), user attributes
// and the others. Each that differs is set, each that from lacks is removed
// (an access control list inherited from the folder's default). A file
// gone from `from` has nothing to keep. False with errno set where one cannot
// be read, set or removed (a security label that the writer may not give, a
// user attribute of a file the writer may not read).
bool copyAttributes(const std::string& from, int to) {
  std::vector<std::string> wanted, present;
  const char* const source = from.c_str();
  if (!attributeNames([&](char* b, size_t n) { return ::listxattr(source, b, n); }, wanted)) return errno == ENOENT;
  if (!attributeNames([&](char* b, size_t n) { return ::flistxattr(to, b, n); }, present)) return false;
  for (const std::string& name : present) {
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() && ::fremovexattr(to, name.c_str()) != 0) {
      return false;
    }
  }
  std::string value, current;
  for (const std::string& name : wanted) {
    const char* const key = name.c_str();
    if (!attributeValue([&](void* b, size_t n) { return ::getxattr(source, key, b, n); }, value)) return false;
    if (attributeValue([&](void* b, size_t n) { return ::fgetxattr(to, key, b, n); }, current) && current == value) {
      continue;
    }
    if (::fsetxattr(to, key, value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

bool haveProc() {
  static const bool have = ::access("/proc/self/fd", F_OK) == 0;
  return have;
}

}  // namespace

std::unique_ptr<StagedOutput> StagedOutput::create(const char* path) {
  errno = 0;
  struct stat given;
  const bool exists = ::stat(path, &given) == 0;
  if (exists && !S_ISREG(given.st_mode)) return nullptr;
  std::string target = path;
  if (!followLinks(target)) return nullptr;
  struct stat st;
  if (exists && (::stat(target.c_str(), &st) != 0 || !sameInode(st, given))) {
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
  out->name = name;
  out->folder = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out->folder < 0) return nullptr;
  // A rename would leave the file's other names with the old content, or
  // fail on a mount; in an append-only folder no entry may be renamed or
  // removed (a new output is made there at once, empty).
  if ((exists && (given.st_nlink > 1 || isMountPoint(target, folder, given))) ||
      hasFileAttribute(out->folder, "", AT_EMPTY_PATH, STATX_ATTR_APPEND)) {
    return out->openInPlace() ? std::move(out) : nullptr;
  }
  if (!out->createBeside(size_t(nameMax), exists ? given.st_mode & 07777 : 0666)) {
    // A writable file in a folder that takes no new file (no permission, no
    // free inode) is written in place, as a truncating write could.
    if (exists && (errno == EACCES || errno == ENOSPC || errno == EDQUOT)) {
      return out->openInPlace() ? std::move(out) : nullptr;
    }
    return nullptr;
  }
  // The replacement is the file it replaces in all but content, or it is
  // not made: a new file of the writer's would take another's file from
  // them (and in a sticky folder the rename would be refused after the
  // work), and one without the file's access control list or attributes
  // would shut out whom the list lets in.
  if (exists && !(takeIdentity(out->fd, given) && copyAttributes(out->targetEntry(), out->fd))) {
    out->discardBeside();
    return out->openInPlace() ? std::move(out) : nullptr;
  }
  if (exists) out->mode = int(given.st_mode & 07777);
  return out;
}

std::string StagedOutput::targetEntry() const {
  return haveProc() ? "/proc/self/fd/" + std::to_string(folder) + "/" + name : target;
}

bool StagedOutput::createBeside(size_t nameMax, mode_t mode) {
  hidden = createHidden("", name, nameMax, [&](const std::string& candidate) {
    // Listed before it exists: a signal that comes as it is made still finds it.
    slot = holdHidden(folder, candidate, nullptr);
    fd = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const int error = errno;
    if (fd < 0) releaseHidden(slot);
    errno = error;
    return fd >= 0;
  });
  if (hidden.empty()) return false;
  temporary = folderOf(target) + hidden;
  return true;
}

void StagedOutput::discardBeside() {
  ::unlinkat(folder, hidden.c_str(), 0);
  releaseHidden(slot);
  ::close(fd);
  fd = -1;
  hidden.clear();
  temporary.clear();
}

// The target is opened as a truncating write opens it (the system's rules
// on opening another's file in a sticky folder apply alike), but cut only
// when the new content is complete.
bool StagedOutput::openInPlace() {
  targetFd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (targetFd < 0) return false;
  fd = ::memfd_create("output", MFD_CLOEXEC);
  return fd >= 0;
}

StagedOutput::~StagedOutput() {
  if (!hidden.empty()) ::unlinkat(folder, hidden.c_str(), 0);
  releaseHidden(slot);
  if (fd >= 0) ::close(fd);
  if (targetFd >= 0) ::close(targetFd);
  if (folder >= 0) ::close(folder);
}

// The data reach the disk before the rename: a write error that the file
// system reports only when it writes back (a full disk, a quota, a network
// file system) then fails the commit instead of replacing a good file with
// a short one, and after a crash the target holds either version whole.
bool StagedOutput::complete() {
  if (inPlace() || fd < 0) return true;
  int error = 0;
  if (mode >= 0) {
    // The attributes as they are now: a list changed during the run counts,
    // and writing may have dropped one (a file capability).
    if (!copyAttributes(targetEntry(), fd)) error = errno;
    // Writing cleared set-user-ID and set-group-ID, unless the writer is
    // privileged.
    if (error == 0 && ::fchmod(fd, mode_t(mode)) != 0) error = errno;
  }
  // EINVAL: a file system that has nothing to sync.
  if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  fd = -1;
  errno = error;
  return error == 0;
}

bool StagedOutput::replace() {
  if (inPlace()) return commitInPlace();
  int error = 0;
  if (::renameat(folder, hidden.c_str(), folder, name.c_str()) != 0) {
    error = errno;
    ::unlinkat(folder, hidden.c_str(), 0);
  }
  hidden.clear();
  temporary.clear();
  releaseHidden(slot);
  errno = error;
  return error == 0;
}

// As a truncating write: the target is cut, then written; a failure on the
// way leaves it cut.
bool StagedOutput::commitInPlace() {
  int error = 0;
  struct stat content;
  if (::fstat(fd, &content) != 0 || ::ftruncate(targetFd, 0) != 0) error = errno;
  for (off_t from = 0; error == 0 && from < content.st_size;) {
    const ssize_t n = ::sendfile(targetFd, fd, &from, size_t(content.st_size - from));
    if (n == 0) error = EIO;  // the memory file ended before its size: stop rather than spin
    if (n < 0 && errno != EINTR) error = errno;
  }
  if (error == 0 && ::fsync(targetFd) != 0 && errno != EINVAL) error = errno;
  if (::close(targetFd) != 0 && error == 0) error = errno;
  targetFd = -1;
  ::close(fd);
  fd = -1;
  errno = error;
  return error == 0;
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
    fault("The %s %s is the same file as the %s %s.", outputRole, output.c_str(), inputRole, input.c_str());
  }
}

}  // namespace vex
