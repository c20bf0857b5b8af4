// File streams that keep their path for messages and raise every I/O failure,
// and a read-only memory map of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <ios>
#include <string>

namespace vex {

class CFile {
public:
  std::ios_base::openmode mode;
  std::fstream stream;
  std::string path;  // of the last open, for messages

  explicit CFile(std::ios_base::openmode mode) : mode(mode) {}
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  virtual ~CFile();

  // Opens path with the stored mode. With optional = true a file that
  // cannot be opened is not an error: the stream is left closed.
  void open(const char* path, bool optional);
  // As open(path, false), for data files: the stream opens only a regular
  // file, checked before the open could block (see openRegular).
  void openRegular(const char* path);
  // Formats the path and opens it (not optional).
  void openf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool isOpen() const { return stream.is_open(); }

  // Exactly bytes; reaching the end of the file is left to the caller.
  void read(void* buffer, size_t bytes);
  void write(const void* buffer, size_t bytes);
  // The next character (0 to 255); the end of the file raises.
  int getchar();
  // Writes the formatted text (at most 8191 characters).
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The file's length in bytes; the read position is kept.
  long size();
};

// The type used for text files.
class CTextFile : public CFile {
public:
  using CFile::CFile;
};

// Opens path without blocking, read-only or (write) for writing, created when
// missing, and refuses anything but a regular file: "%s is a directory, not a
// file" or "%s is not a regular file". A named pipe would block the open of a
// data file, and an interrupt cannot end that wait. Returns the descriptor, or
// -1 with errno set when the open itself fails.
int openRegular(const char* path, bool write);
// The same test on a path that is opened by a library; a missing path passes.
void requireRegular(const char* path);

// A read-only, shared mapping of a whole regular file.
class MappedFile {
public:
  int fd = -1;
  const unsigned char* map = nullptr;
  uint64_t size = 0;
  std::string path;

  explicit MappedFile(const char* path);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  virtual ~MappedFile();

private:
  void close();
};

}  // namespace vex
