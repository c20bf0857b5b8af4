// The lists of hidden entries and held descriptors of the outputs being
// written, and their removal by a signal handler or after an abandoned call.
#include "inc/vexfile.h"
#include "inc/vexhidden.h"
#include "inc/vextext.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// Fixed tables, so that a handler reads nothing that may be freed under it.
// What finds no free slot is still removed or closed by its owner.
constexpr int HIDDEN_SLOTS = 16;
constexpr int DESCRIPTOR_SLOTS = 64;
enum SlotState { SLOT_FREE, SLOT_BUSY, SLOT_HELD };

struct HiddenSlot {
  std::atomic<int> state{SLOT_FREE};
  int folder = -1;
  const char* const* contents = nullptr;
  char name[NAME_MAX + 1] = {};
};

struct DescriptorSlot {
  std::atomic<int> state{SLOT_FREE};
  int fd = -1;
  bool content = false;
};

HiddenSlot gHidden[HIDDEN_SLOTS];
DescriptorSlot gHeld[DESCRIPTOR_SLOTS];

// A free slot of table, marked busy; -1 when there is none.
template <typename Slot, size_t N>
int takeSlot(Slot (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    int expected = SLOT_FREE;
    if (table[i].state.compare_exchange_strong(expected, SLOT_BUSY)) return int(i);
  }
  return -1;
}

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

// What HiddenEntry::remove could not remove, as the failure's message
// names it.
std::vector<std::string> gLeft;

void noteLeft(const std::string& output, const std::string& path, int error) noexcept {
  try {
    gLeft.push_back("; the new content of " + shownPath(output) + " could not be removed (" + std::strerror(error) +
                    ") and is left as " + shownPath(path));
  } catch (...) {
    // No memory for the note: the entry stays unnamed.
  }
}

bool isHeld(int fd) {
  for (const DescriptorSlot& slot : gHeld) {
    if (slot.state.load() == SLOT_HELD && slot.fd == fd) return true;
  }
  return false;
}

// The streams of an abandoned call opened the files of its outputs anew
// (through /proc): their descriptors, which no table knows, are those on
// the same files.
void closeStreamsOfHeldFiles() noexcept {
  std::vector<struct stat> files;
  for (const DescriptorSlot& slot : gHeld) {
    struct stat st;
    if (slot.state.load() == SLOT_HELD && slot.content && ::fstat(slot.fd, &st) == 0) files.push_back(st);
  }
  if (files.empty()) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> copies;
  while (const struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    struct stat st;
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir) || isHeld(int(fd)) || ::fstat(int(fd), &st) != 0)
      continue;
    for (const struct stat& file : files) {
      if (file.st_dev == st.st_dev && file.st_ino == st.st_ino) copies.push_back(int(fd));
    }
  }
  ::closedir(dir);
  for (int fd : copies) ::close(fd);
}

}  // namespace

// ---- SignalBlock ----

SignalBlock::SignalBlock() noexcept {
  sigset_t sent;
  sigfillset(&sent);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&sent, fault);
  pthread_sigmask(SIG_BLOCK, &sent, &previous);
}

SignalBlock::~SignalBlock() {
  // A handler that runs as the signals are let through may change errno.
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
}

// ---- HiddenEntry ----

bool HiddenEntry::make(int folder, const std::string& shownFolder, const std::string& output, const std::string& name,
                       size_t nameMax, const char* const* contents,
                       const std::function<bool(int, const char*)>& tryName) {
  this->shownFolder = shownFolder;
  this->output = output;
  const std::string stem = "." + name.substr(0, nameMax - 8) + ".";
  SignalBlock block;
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = stem + randomSuffix();
    if (tryName(folder, candidate.c_str())) {
      this->folder = folder;
      this->contents = contents;
      entry = candidate;
      slot = candidate.size() <= NAME_MAX ? takeSlot(gHidden) : -1;
      if (slot >= 0) {
        HiddenSlot& s = gHidden[slot];
        s.folder = folder;
        s.contents = contents;
        std::memcpy(s.name, candidate.c_str(), candidate.size() + 1);
        s.state.store(SLOT_HELD);
      }
      return true;
    }
    if (errno != EEXIST || attempt == 100) return false;
  }
}

bool HiddenEntry::rename(const std::string& to, unsigned flags) {
  SignalBlock block;
  const int rc = flags == 0 ? ::renameat(folder, entry.c_str(), folder, to.c_str())
                            : ::renameat2(folder, entry.c_str(), folder, to.c_str(), flags);
  if (rc != 0) return false;
  if ((flags & RENAME_EXCHANGE) == 0) release();
  return true;
}

void HiddenEntry::remove() noexcept {
  if (entry.empty()) return;
  SignalBlock block;
  const int error = removeEntry(folder, entry.c_str(), contents);
  if (error != 0) noteLeft(output, shownFolder + entry, error);
  release();
}

void HiddenEntry::release() noexcept {
  unlist();
  entry.clear();
}

void HiddenEntry::unlist() noexcept {
  if (slot < 0) return;
  gHidden[slot].state.store(SLOT_BUSY);
  gHidden[slot].state.store(SLOT_FREE);
  slot = -1;
}

// ---- HeldDescriptor ----

void HeldDescriptor::hold(int fd, bool content) noexcept {
  close();
  this->fd = fd;
  if (fd < 0) return;
  slot = takeSlot(gHeld);
  if (slot < 0) return;
  gHeld[slot].fd = fd;
  gHeld[slot].content = content;
  gHeld[slot].state.store(SLOT_HELD);
}

int HeldDescriptor::close() noexcept { return fd < 0 ? 0 : ::close(release()); }

int HeldDescriptor::release() noexcept {
  if (slot >= 0) gHeld[slot].state.store(SLOT_FREE);
  slot = -1;
  const int released = fd;
  fd = -1;
  return released;
}

// ---- Removal ----

void appendLeftEntries(char* text, size_t size) noexcept {
  size_t length = std::strlen(text);
  for (const std::string& note : gLeft) {
    if (length + 1 >= size) break;
    const size_t n = std::min(note.size(), size - 1 - length);
    std::memcpy(text + length, note.data(), n);
    length += n;
  }
  text[length] = '\0';
  gLeft.clear();
}

void forgetLeftEntries() noexcept { gLeft.clear(); }

// An entry already gone (removed by hand) leaves nothing behind.
int removeEntry(int folder, const char* name, const char* const* contents) noexcept {
  if (contents == nullptr) return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  int error = 0;
  const int inside = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inside >= 0) {
    // A file that was never made (LMDB had not opened the folder yet) is
    // no failure.
    for (const char* const* file = contents; *file != nullptr; ++file) {
      if (::unlinkat(inside, *file, 0) != 0 && errno != ENOENT && error == 0) error = errno;
    }
    ::close(inside);
  }
  if (::unlinkat(folder, name, AT_REMOVEDIR) != 0 && errno != ENOENT && error == 0) error = errno;
  return error;
}

void removeStagedOutputs() noexcept {
  for (HiddenSlot& slot : gHidden) {
    if (slot.state.load() == SLOT_HELD) removeEntry(slot.folder, slot.name, slot.contents);
  }
}

// The owners of what is still listed are gone (no destructor ran): their
// entries are removed while their folders are still open, then their
// descriptors are closed, so that the space of their files is freed now.
void removeAbandonedOutputs() noexcept {
  for (HiddenSlot& slot : gHidden) {
    if (slot.state.load() != SLOT_HELD) continue;
    removeEntry(slot.folder, slot.name, slot.contents);
    slot.state.store(SLOT_FREE);
  }
  closeStreamsOfHeldFiles();
  for (DescriptorSlot& slot : gHeld) {
    if (slot.state.load() != SLOT_HELD) continue;
    ::close(slot.fd);
    slot.state.store(SLOT_FREE);
  }
}

}  // namespace vex
