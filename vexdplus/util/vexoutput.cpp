// Outputs written beside their target and renamed over it when complete, the
// list of unfinished ones that a signal handler may clear, and the test of two
// paths naming one file.
#include "inc/vexexcept.h"
#include "inc/vexfile.h"

#include <fcntl.h>
#include <limits.h>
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

// Six characters for a new file's name. Not the C library's rand(): the
// programs seed it for their results. Uniqueness comes from O_EXCL.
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

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void removeStagedOutputs() noexcept {
  for (StagedSlot& slot : gStagedSlots) {
    if (slot.state.load() == SLOT_HELD) ::unlink(slot.path);
  }
}

// ---- StagedOutput ----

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
  const std::string stem = folder + "." + name.substr(0, size_t(nameMax) - 8) + ".";
  const mode_t mode = exists ? (given.st_mode & 0777) : 0666;
  for (int attempt = 0; out->fd < 0; ++attempt) {
    out->temporary = stem + randomSuffix();
    out->fd = ::open(out->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out->fd < 0 && (errno != EEXIST || attempt == 100)) {
      out->temporary.clear();
      // A writable file in a folder that takes no new file is written in
      // place, as it could be before outputs were staged.
      if (errno == EACCES && exists) errno = 0;
      return nullptr;
    }
  }
  out->slot = holdSlot(out->temporary);
  // The replacement keeps the permissions (and, where allowed, the owner)
  // of the file it replaces; a new file gets the umask's.
  if (exists) {
    // Only a privileged process may give a file away: otherwise it is ours.
    if (::fchown(out->fd, given.st_uid, given.st_gid) != 0) errno = 0;
    ::fchmod(out->fd, mode);
  }
  return out;
}

StagedOutput::~StagedOutput() {
  if (fd >= 0) ::close(fd);
  if (!temporary.empty()) ::unlink(temporary.c_str());
  releaseSlot(slot);
}

// The data reach the disk before the rename: a write error that the file
// system reports only when it writes back (a full disk, a quota, a network
// file system) then fails the commit instead of replacing a good file with
// a short one, and after a crash the target holds either version whole.
bool StagedOutput::commit() {
  int error = 0;
  // EINVAL: a file system that has nothing to sync.
  if (::fsync(fd) != 0 && errno != EINVAL) error = errno;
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
