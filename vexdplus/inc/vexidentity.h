// What a file that replaces another must take from it to be the same file
// in all but content, as after a write in place: owner, group, mode bits,
// extended attributes (the access control list among them) and inode flags.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace vex {

struct FileIdentity {
  struct stat st = {};  // owner, group, mode bits, links, device and inode
  // The extended attributes that a write in place keeps: not a file
  // capability or the integrity values (IMA, EVM), which belong to the old
  // content (the kernel drops a capability when the file is written). Only
  // those the reader may see: `trusted.` ones only for a privileged one.
  std::vector<std::pair<std::string, std::string>> attributes;
  int flags = 0;  // the inode flags (chattr) that a write in place keeps and a new file can take

  // Reads them, once, from fd, a descriptor on the file open for reading:
  // nothing is read by name, which may lead elsewhere by then. False with
  // errno set when one cannot be read.
  bool read(int fd);
  // Gives them to the new file open as fd, before anything is written into
  // it. False with errno set where one cannot be given (only root may give
  // a file away; a security label or inode flag the writer may not set).
  bool giveTo(int fd) const;
};

}  // namespace vex
