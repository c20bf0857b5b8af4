// Outputs written beside their target and renamed over it when complete (or,
// where a rename would change the file, written into it when complete), the
// list of unfinished ones that a signal handler may clear, and the test of two
// paths naming one file.
#include "inc/vexexcept.h"
#include "inc/vexfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vex {

namespace {

// ---- Unfinished outputs, for a signal handler ----

// A fixed table, so that the handler reads nothing that may be freed under
// it. An output without a free entry is still removed by its destructor.
constexpr int STAGED_SLOTS = 16;
enum SlotState { SLOT_FREE, SLOT_BUSY, SLOT_HELD };

struct StagedSlot {
  std::atomic<int> state{SLOT_FREE};
  char path[PATH_MAX] = {};
};

StagedSlot gStagedSlots[STAGED_SLOTS];

int holdSlot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < STAGED_SLOTS; ++i) {
    int expected = SLOT_FREE;
    if (!gStagedSlots[i].state.compare_exchange_strong(expected, SLOT_BUSY)) continue;
    std::memcpy(gStagedSlots[i].path, path.c_str(), path.size() + 1);
    gStagedSlots[i].state.store(SLOT_HELD);
    return i;
  }
  return -1;
}

void releaseSlot(int& slot) {
  if (slot < 0) return;
  gStagedSlots[slot].state.store(SLOT_BUSY);
  gStagedSlots[slot].state.store(SLOT_FREE);
  slot = -1;
}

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

void removeStagedOutputs() noexcept {
  for (StagedSlot& slot : gStagedSlots) {
    if (slot.state.load() == SLOT_HELD) ::unlink(slot.path);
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

// Gives a new file the owner, group and every mode bit of the file it is to
// replace. False where that cannot be done: only root may give a file away.
bool takeIdentity(int fd, const struct stat& of) {
  const mode_t mode = of.st_mode & 07777;
  struct stat st;
  return ::fchown(fd, of.st_uid, of.st_gid) == 0 && ::fchmod(fd, mode) == 0 && ::fstat(fd, &st) == 0 &&
         st.st_uid == of.st_uid && st.st_gid == of.st_gid && (st.st_mode & 07777) == mode;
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

  std::unique_ptr<StagedOutput> out(new StagedOutput());
  out->target = target;
  // A rename would leave the file's other names with the old content, or
  // fail on a mount.
  if (exists && (given.st_nlink > 1 || isMountPoint(target, folder, given))) {
    return out->openInPlace() ? std::move(out) : nullptr;
  }
  if (!out->createBeside(folder, name, size_t(nameMax), exists ? given.st_mode & 07777 : 0666)) {
    // A writable file in a folder that takes no new file (no permission, no
    // free inode) is written in place, as a truncating write could.
    if (exists && (errno == EACCES || errno == ENOSPC || errno == EDQUOT)) {
      return out->openInPlace() ? std::move(out) : nullptr;
    }
    return nullptr;
  }
  // The replacement is the file it replaces in all but content, or it is
  // not made: a new file of the writer's would take another's file from
  // them, and in a sticky folder the rename would be refused after the work.
  if (exists && !takeIdentity(out->fd, given)) {
    out->discardBeside();
    return out->openInPlace() ? std::move(out) : nullptr;
  }
  if (exists) out->mode = int(given.st_mode & 07777);
  out->slot = holdSlot(out->temporary);
  return out;
}

bool StagedOutput::createBeside(const std::string& folder, const std::string& name, size_t nameMax, mode_t mode) {
  temporary = createHidden(folder, name, nameMax, [&](const std::string& candidate) {
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    return fd >= 0;
  });
  return !temporary.empty();
}

void StagedOutput::discardBeside() {
  ::close(fd);
  fd = -1;
  ::unlink(temporary.c_str());
  temporary.clear();
}

// The target is opened as a truncating write opens it (the system's rules
// on opening another's file in a sticky folder apply alike), but cut only
// when the new content is complete.
bool StagedOutput::openInPlace() {
  targetFd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (targetFd < 0) return false;
  fd = ::memfd_create("output", MFD_CLOEXEC);
  return fd >= 0;
}

StagedOutput::~StagedOutput() {
  if (fd >= 0) ::close(fd);
  if (targetFd >= 0) ::close(targetFd);
  if (!temporary.empty()) ::unlink(temporary.c_str());
  releaseSlot(slot);
}

// The data reach the disk before the rename: a write error that the file
// system reports only when it writes back (a full disk, a quota, a network
// file system) then fails the commit instead of replacing a good file with
// a short one, and after a crash the target holds either version whole.
bool StagedOutput::commit() {
  if (inPlace()) return commitInPlace();
  int error = 0;
  // Writing cleared set-user-ID and set-group-ID, unless the writer is privileged.
  if (mode >= 0 && ::fchmod(fd, mode_t(mode)) != 0) error = errno;
  // EINVAL: a file system that has nothing to sync.
  if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  fd = -1;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) == 0) {
    temporary.clear();
    releaseSlot(slot);
    return true;
  }
  if (error == 0) error = errno;
  ::unlink(temporary.c_str());
  temporary.clear();
  releaseSlot(slot);
  errno = error;
  return false;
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
