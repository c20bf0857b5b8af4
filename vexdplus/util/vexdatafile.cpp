// Data files read at offsets, with a look for changes after every read.
#include "inc/vexexcept.h"
#include "inc/vextext.h"
#include "inc/vexfile.h"

#include <climits>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace vex {

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Exactly bytes at offset; false when the file ends first. A failing read
// faults as a stream's read does.
bool fill(int fd, const std::string& path, char* buffer, size_t bytes, uint64_t offset) {
  while (bytes > 0) {
    const ssize_t n = ::pread(fd, buffer, bytes, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fault("failed reading from file: %s: %s", shownPath(path).c_str(), std::strerror(errno));
    if (n == 0) return false;
    buffer += n;
    bytes -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

// inotify instances kept for the stamps to come: closing one waits for the
// kernel to retire its watches (a clock tick, milliseconds), where taking
// one from here and removing a watch from it take microseconds. As many are
// kept as a call holds data files at once (CIFAR-10's six and a mean file),
// no more: they count against a limit per user (128 by default) that other
// programs share. They are closed when the process ends (the library stays
// loaded until then). A forked child does not share its parent's: it closes
// them and makes its own.
class IdleNotes {
public:
  IdleNotes() = default;
  IdleNotes(const IdleNotes&) = delete;
  IdleNotes& operator=(const IdleNotes&) = delete;
  ~IdleNotes() { drop(); }

  // An instance with no watch of its own, or -1 with errno set.
  int take() {
    if (owner != ::getpid()) {
      drop();
      owner = ::getpid();
    }
    return count > 0 ? kept[--count] : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  // Keeps fd, once its watch is removed, for the next take().
  void keep(int fd) noexcept {
    if (owner == ::getpid() && count < KEPT)
      kept[count++] = fd;
    else
      ::close(fd);
  }

private:
  void drop() noexcept {
    while (count > 0) ::close(kept[--count]);
  }
  static constexpr size_t KEPT = 8;
  int kept[KEPT];
  size_t count = 0;
  pid_t owner = 0;
};

IdleNotes& idleNotes() {
  static IdleNotes notes;
  return notes;
}

// Reads every note queued in the inotify instance fd: true when one concerns
// watch (a write to its file, or the end of the watch) or tells that notes
// were lost, or when they cannot be read. Notes of the instance's earlier
// watches are passed over.
bool readNotes(int fd, int watch) {
  alignas(struct inotify_event) char buffer[4096];
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return found || (n < 0 && errno != EAGAIN);
    for (ssize_t at = 0; at < n;) {
      const auto* note = reinterpret_cast<const struct inotify_event*>(buffer + at);
      found = found || note->wd == watch || (note->mask & IN_Q_OVERFLOW) != 0;
      at += ssize_t(sizeof(struct inotify_event) + note->len);
    }
  }
}

}  // namespace

const char* const FileStamp::restamped =
    "change time moved (a write that put its modification time back, or its mode, owner, times or attributes set)";

FileStamp::~FileStamp() {
  if (notes.get() < 0) return;
  ::inotify_rm_watch(notes.get(), watch);
  idleNotes().keep(notes.release());
}

bool FileStamp::take(int fd, const std::string& at, bool noted) {
  // The watch comes before the look, so that no write after the look goes
  // unnoted. It is set through the descriptor: the path may lead elsewhere
  // by now. What the instance noted before the look is passed over.
  if (noted && notes.get() < 0) {
    notes.hold(idleNotes().take());
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (notes.get() >= 0) watch = ::inotify_add_watch(notes.get(), self.c_str(), IN_MODIFY);
    if (watch >= 0)
      readNotes(notes.get(), watch);
    else if (notes.get() >= 0)
      idleNotes().keep(notes.release());
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  path = at;
  device = st.st_dev;
  inode = st.st_ino;
  size = uint64_t(st.st_size);
  modified = st.st_mtim;
  changed = st.st_ctim;
  mode = st.st_mode;
  owner = st.st_uid;
  group = st.st_gid;
  links = st.st_nlink;
  wasNamed = true;
  return true;
}

FileStamp::Change FileStamp::compare(const struct stat& now) {
  if (uint64_t(now.st_size) != size) return RESIZED;
  if (!sameTime(now.st_mtim, modified)) return WRITTEN;
  if (sameTime(now.st_ctim, changed)) return SAME;
  if (now.st_mode != mode || now.st_uid != owner || now.st_gid != group) return RESTAMPED;
  if (notes.get() >= 0) {
    // The change time moved, and the length and the modification time are
    // as they were: only the notes tell a write that put its time back from
    // a change of names. (Only writes are watched: a note of the watch tells
    // of one, or of its end, after which no write would be told.)
    written = written || readNotes(notes.get(), watch);
    if (written) return RESTAMPED;
  } else {
    // A name of the file came or went since the last look: that moved the
    // change time. (Each such change is taken once: a later one is looked
    // at anew.)
    const bool isNamed = named();
    if (now.st_nlink == links && isNamed == wasNamed) return RESTAMPED;
    links = now.st_nlink;
    wasNamed = isNamed;
  }
  changed = now.st_ctim;
  return SAME;
}

bool FileStamp::named() const {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

DataFile::DataFile(const std::string& path) : path(path) {
  fd = openRegular(path.c_str());
  if (fd < 0 || !stamp.take(fd, path)) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    fd = -1;
    fault("failed to open %s: %s.", shownPath(path).c_str(), std::strerror(error));
  }
  size = stamp.size;
}

DataFile::~DataFile() {
  if (fd >= 0) ::close(fd);
}

void DataFile::read(void* buffer, size_t bytes, uint64_t offset) const {
  fetch(buffer, bytes, offset);
  checkUnchanged();
}

void DataFile::fetch(void* buffer, size_t bytes, uint64_t offset) const {
  if (!fill(fd, path, static_cast<char*>(buffer), bytes, offset)) faultShort();
}

void DataFile::read(const struct iovec* parts, size_t count, uint64_t offset) const {
  while (count > 0) {
    const size_t n = std::min<size_t>(count, IOV_MAX);
    const ssize_t got = ::preadv(fd, parts, int(n), off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fault("failed reading from file: %s: %s", shownPath(path).c_str(), std::strerror(errno));
    if (got == 0) faultShort();
    // The parts read whole; a part read in part is finished on its own.
    size_t done = size_t(got), k = 0;
    for (; k < n && done >= parts[k].iov_len; ++k) {
      done -= parts[k].iov_len;
      offset += parts[k].iov_len;
    }
    if (k < n) {
      char* rest = static_cast<char*>(parts[k].iov_base) + done;
      if (!fill(fd, path, rest, parts[k].iov_len - done, offset + done)) faultShort();
      offset += parts[k].iov_len;
      ++k;
    }
    parts += k;
    count -= k;
  }
  checkUnchanged();
}

void DataFile::checkUnchanged() const {
  struct stat st;
  if (::fstat(fd, &st) != 0) fault("failed reading from file: %s: %s", shownPath(path).c_str(), std::strerror(errno));
  const FileStamp::Change change = stamp.compare(st);
  if (change == FileStamp::SAME) return;
  if (change == FileStamp::WRITTEN) faultWritten();
  const std::string shown = shownPath(path);
  if (change == FileStamp::RESIZED)
    fault("The data file '%s' changed while it was read: it holds %llu bytes now, not %llu", shown.c_str(),
          (unsigned long long)st.st_size, (unsigned long long)size);
  fault("The data file '%s' changed while it was read: its %s", shown.c_str(), FileStamp::restamped);
}

void DataFile::faultShort() const {
  // The look names the change; a file that ended before the length it had
  // at the open changed in any case.
  checkUnchanged();
  faultWritten();
}

void DataFile::faultWritten() const {
  fault("The data file '%s' changed while it was read: it was written to after it was opened", shownPath(path).c_str());
}

}  // namespace vex
