// Data files read at offsets, with a look for changes after every read.
#include "inc/vexexcept.h"
#include "inc/vextext.h"
#include "inc/vexfile.h"

#include <climits>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vex {

namespace {

// The part of the file's status that changes with its content.
bool sameContent(const struct stat& st, uint64_t size, int64_t seconds, long nanoseconds) {
  return uint64_t(st.st_size) == size && st.st_mtim.tv_sec == seconds && st.st_mtim.tv_nsec == nanoseconds;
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

}  // namespace

DataFile::DataFile(const std::string& path) : path(path) {
  fd = openRegular(path.c_str());
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    fd = -1;
    fault("failed to open %s: %s.", shownPath(path).c_str(), std::strerror(error));
  }
  size = uint64_t(st.st_size);
  modifiedSeconds = st.st_mtim.tv_sec;
  modifiedNanoseconds = st.st_mtim.tv_nsec;
}

DataFile::~DataFile() {
  if (fd >= 0) ::close(fd);
}

void DataFile::read(void* buffer, size_t bytes, uint64_t offset) const {
  fetch(buffer, bytes, offset);
  checkUnchanged();
}

void DataFile::fetch(void* buffer, size_t bytes, uint64_t offset) const {
  if (!fill(fd, path, static_cast<char*>(buffer), bytes, offset)) faultChanged();
}

void DataFile::read(const struct iovec* parts, size_t count, uint64_t offset) const {
  while (count > 0) {
    const size_t n = std::min<size_t>(count, IOV_MAX);
    const ssize_t got = ::preadv(fd, parts, int(n), off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fault("failed reading from file: %s: %s", shownPath(path).c_str(), std::strerror(errno));
    if (got == 0) faultChanged();
    // The parts read whole; a part read in part is finished on its own.
    size_t done = size_t(got), k = 0;
    for (; k < n && done >= parts[k].iov_len; ++k) {
      done -= parts[k].iov_len;
      offset += parts[k].iov_len;
    }
    if (k < n) {
      char* rest = static_cast<char*>(parts[k].iov_base) + done;
      if (!fill(fd, path, rest, parts[k].iov_len - done, offset + done)) faultChanged();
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
  if (!sameContent(st, size, modifiedSeconds, modifiedNanoseconds)) faultChanged();
}

void DataFile::faultChanged() const {
  struct stat st;
  if (::fstat(fd, &st) == 0 && uint64_t(st.st_size) != size)
    fault("The data file '%s' changed while it was read: it holds %llu bytes now, not %llu", shownPath(path).c_str(),
          (unsigned long long)st.st_size, (unsigned long long)size);
  fault("The data file '%s' changed while it was read: it was written to after it was opened", shownPath(path).c_str());
}

}  // namespace vex
