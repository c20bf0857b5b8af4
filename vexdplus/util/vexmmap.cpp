// Read-only memory map of a whole regular file.
#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vextext.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vex {

MappedFile::MappedFile(const char* path) : path(path) {
  fd = openRegular(path);
  if (fd < 0) fault("Failed to open %s for memory mapping: %s", shownPath(path).c_str(), std::strerror(errno));
  // Test the signed offset: a failed seek (-1) must not pass as a huge size.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 1) {
    const int error = errno;
    close();
    if (end == 0) faultEmptyFile(path);
    fault("Invalid file size for memory mapping of %s: %s", shownPath(path).c_str(), std::strerror(error));
  }
  size = static_cast<uint64_t>(end);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED || p == nullptr) {
    const int error = errno;
    close();
    fault("Failed to create memory mapping for %s: %s", shownPath(path).c_str(), std::strerror(error));
  }
  map = static_cast<const unsigned char*>(p);
}

MappedFile::~MappedFile() { close(); }

void MappedFile::close() {
  if (map != nullptr) {
    ::munmap(const_cast<unsigned char*>(map), size);
    map = nullptr;
  }
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace vex
