// The owner, mode, extended attributes and inode flags that a replacement
// takes from the file it replaces.
#include "inc/vexidentity.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vex {

namespace {

// Inode flags of chattr that a write in place keeps and that a new file can
// take: s, u, c, S, d, A, j, t, C, m, x. Append-only and immutable files
// are refused before; the others (e, E, I, N, V, ...) describe the inode's
// storage, not a choice made for the file.
constexpr int CARRIED_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                              FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_DAX_FL;

// Attributes whose values belong to the old content: the kernel drops a
// file capability when the file is written, and the integrity values are
// those of the old bytes.
bool belongsToContent(const std::string& name) {
  return name == "security.capability" || name == "security.ima" || name == "security.evm";
}

// The names of fd's extended attributes but those of its content. None on
// a file system without them; false with errno set when the list cannot
// be read.
bool attributeNames(int fd, std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    std::vector<char> buffer(size_t(size) + 1);
    const ssize_t n = ::flistxattr(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == ERANGE) continue;  // it grew meanwhile
    if (n < 0) return false;
    for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(&buffer[size_t(i)])) + 1) {
      std::string name(&buffer[size_t(i)]);
      if (!belongsToContent(name)) names.push_back(std::move(name));
    }
    return true;
  }
}

bool attributeValue(int fd, const char* name, std::string& value) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(size_t(size));
    const ssize_t n = ::fgetxattr(fd, name, &value[0], value.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return false;
    value.resize(size_t(n));
    return true;
  }
}

// The carried inode flags of fd; none on a file system without flags.
bool inodeFlags(int fd, int& flags) {
  flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= CARRIED_FLAGS;
    return true;
  }
  return errno == ENOTTY || errno == ENOTSUP || errno == ENOSYS || errno == EINVAL;
}

}  // namespace

bool FileIdentity::read(int fd) {
  attributes.clear();
  std::vector<std::string> names;
  if (::fstat(fd, &st) != 0 || !attributeNames(fd, names) || !inodeFlags(fd, flags)) return false;
  for (const std::string& name : names) {
    std::string value;
    if (!attributeValue(fd, name.c_str(), value)) return false;
    attributes.emplace_back(name, std::move(value));
  }
  return true;
}

// Each attribute that differs is set, each that the file lacks is removed
// (an access control list inherited from the folder's default); the flags
// likewise (those inherited from the folder).
bool FileIdentity::giveTo(int fd) const {
  const mode_t mode = st.st_mode & 07777;
  struct stat now;
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, mode) != 0 || ::fstat(fd, &now) != 0) return false;
  if (now.st_uid != st.st_uid || now.st_gid != st.st_gid || (now.st_mode & 07777) != mode) {
    errno = EPERM;
    return false;
  }
  std::vector<std::string> present;
  if (!attributeNames(fd, present)) return false;
  for (const std::string& name : present) {
    const auto wanted = [&](const std::pair<std::string, std::string>& a) { return a.first == name; };
    if (std::none_of(attributes.begin(), attributes.end(), wanted) && ::fremovexattr(fd, name.c_str()) != 0) {
      return false;
    }
  }
  std::string current;
  for (const auto& [name, value] : attributes) {
    if (attributeValue(fd, name.c_str(), current) && current == value) continue;
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  int given = 0;
  if (!inodeFlags(fd, given)) return false;
  if (given == flags) return true;
  int all = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &all) != 0) return false;
  all = (all & ~CARRIED_FLAGS) | flags;
  // A flag the file system keeps silently off counts as one not given.
  if (::ioctl(fd, FS_IOC_SETFLAGS, &all) != 0 || !inodeFlags(fd, given)) return false;
  if (given != flags) errno = EPERM;
  return given == flags;
}

}  // namespace vex
