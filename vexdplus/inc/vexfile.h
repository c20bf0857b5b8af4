// File streams that keep their path for messages and raise every I/O failure,
// outputs that replace their target only when complete, and a read-only
// memory map of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <ios>
#include <memory>
#include <string>

#include <sys/types.h>

namespace vex {

// The new content of an output until it is complete. As a rule a new file
// under a name of its own in the folder of its target (".<name>.XXXXXX",
// which never reads as the output), renamed over the target once complete:
// the target holds its old content or the whole new one. The folder is held
// open from the start, and the new file is made, renamed and removed in it:
// the output lands in the folder the run started in, even when that folder
// is renamed or a symbolic link to it is pointed elsewhere meanwhile. The
// new file takes the target's owner, group, mode bits, access control list
// and extended attributes. Where a rename would change what the target is
// (other names of the file, its owner, group, mode bits or attributes, a
// mount on its name) or no new file can be made and renamed beside it, the
// content waits in a memory file and is written into the target, truncated,
// once complete: the target stays the same file, as after a truncating
// write, and is cut by a failure during that write.
class StagedOutput {
public:
  std::string target;     // the file replaced: the output path after its final symbolic links
  std::string temporary;  // path of the new file beside the target; empty in place or once gone
  int fd = -1;            // where the new content is written: the new file, or the memory file
  int targetFd = -1;      // in place: the target, open for writing and not yet truncated

  // Makes the new content's file for the output path (errno set when it
  // cannot be); the choice between a rename and a write in place is made
  // here, before any work. A new file's mode is 0666 less the umask; an
  // existing target must be writable, as it had to be to be truncated, and
  // not append-only or immutable (EPERM). Null with errno 0 for a path that
  // is to be written directly: an existing file that is not regular, or one
  // that a link leads to through a name that is not a path (a descriptor
  // link of /proc).
  static std::unique_ptr<StagedOutput> create(const char* path);
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput();

  bool inPlace() const { return targetFd >= 0; }
  // Once the stream has written and closed the new content: gives the new
  // file the target's attributes and mode as they are now and syncs it to
  // disk (nothing to do in place). False with errno set when a step fails;
  // the target is untouched then.
  bool complete();
  // Once complete: renames the new file over the target, or writes the
  // content into it. False with errno set when that fails; the new file is
  // gone either way.
  bool replace();

private:
  StagedOutput() = default;
  bool createBeside(size_t nameMax, mode_t mode);
  void discardBeside();
  bool openInPlace();
  bool commitInPlace();
  // The target's entry through the held folder (through /proc where there
  // is one, else by its path).
  std::string targetEntry() const;
  int folder = -1;     // the target's folder, held from the start
  std::string name;    // the target's name in it
  std::string hidden;  // the new file's name in it, empty in place or once gone
  int slot = -1;       // entry in the list that removeStagedOutputs() clears
  int mode = -1;       // the mode bits of the file a new file replaces, given to it again once written
};

class CFile {
public:
  std::ios_base::openmode mode;
  std::fstream stream;
  std::string path;  // of the last open, for messages

  explicit CFile(std::ios_base::openmode mode);
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  // An output that was not committed leaves its target as it was.
  virtual ~CFile();

  // Opens path with the stored mode. With optional = true a file that
  // cannot be opened is not an error: the stream is left closed. A failure
  // names the system's reason: "failed to open <path>: <reason>.".
  //
  // An output (out, without in or app) never writes into the file it
  // replaces while it is written: the stream writes a StagedOutput, which
  // commit() puts in the target's place, so that an interrupted or failed
  // write leaves the target as it was. A symbolic link leads to the file it
  // names; an existing target that is not a regular file (a device such as
  // /dev/null, a terminal, a pipe) is written directly. The file that the
  // standard output or error goes to is refused.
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
  // Ends an output: flushes and closes the stream and puts what was written
  // in the target's place. Raises "failed writing to file: <path>: <reason>"
  // when any step fails; the target then keeps what it held, unless the
  // failure came while it was written in place.
  void commit();

private:
  friend void commitOutputs(std::initializer_list<CFile*> files);
  void openOutput(const char* path, bool optional, bool regularOnly);
  // Flushes and closes the stream and completes the staged output (its
  // content on disk); raises as commit() does.
  void finish();
  // Puts a finished output in the target's place; raises as commit() does.
  void replace();
  // The new file of an output until it is committed; null when writing
  // directly or not writing.
  std::unique_ptr<StagedOutput> staged;
};

// The type used for text files.
class CTextFile : public CFile {
public:
  using CFile::CFile;
};

// Opens path for reading without blocking and refuses anything but a regular
// file: "%s is a directory, not a file" or "%s is not a regular file". A
// named pipe would block the open of a data file, and an interrupt cannot end
// that wait. Returns the descriptor, or -1 with errno set when the open
// itself fails. (Outputs are checked by CFile::openRegular.)
int openRegular(const char* path);
// The same test on a path that is opened by a library; a missing path passes.
void requireRegular(const char* path);
// Faults "The data file '<path>' is empty: it holds no records", what the
// readers of data files say of a file of 0 bytes.
[[noreturn]] void faultEmptyFile(const char* path);

// True when both paths name one regular file: the same device and inode
// (other spellings, symbolic and hard links), or, for files that do not
// exist yet, the same name in the same folder. Devices and pipes, which
// outputs write as streams, are never one file.
bool sameFile(const std::string& a, const std::string& b);
// True when path names the regular file that the process's standard output
// or error goes to (named /dev/stdout, or by its name, while the shell
// redirects to it).
bool isStandardStream(const char* path);
// Refuses an output that would replace one of the files it is made from:
// "The <outputRole> <output> is the same file as the <inputRole> <input>.".
void refuseSameFile(const std::string& output, const char* outputRole, const std::string& input, const char* inputRole);
// A hidden name of one's own beside a target named name in folder (empty, or
// ending in '/'): folder + "." + name (cut so that the eight added characters
// fit in nameMax) + "." + six random letters or digits, tried with make (an
// O_EXCL open, a mkdir: it makes the name unique) until make succeeds.
// Returns the name, or "" with errno set when make fails otherwise than by
// EEXIST, or 100 names were taken.
std::string createHidden(const std::string& folder, const std::string& name, size_t nameMax,
                         const std::function<bool(const std::string&)>& make);
// Commits the outputs of one command together (files not open are left
// out): every one is written, closed and on disk before any target is
// replaced, so that a failure of one (a full disk, a write error) leaves
// every target as it was. Outputs written in place are written first, as
// their write into the target is the step that can still fail.
void commitOutputs(std::initializer_list<CFile*> files);

// Hidden entries (the new file of an output, the folder of a staged data
// base) are listed while they exist, for removal by a signal handler or
// after a call that never returned. holdHidden lists the entry name in the
// folder that the descriptor folder holds; contents, for an entry that is a
// folder, names the files in it (a static list ending with a null; null for
// a file). Returns the list slot, or -1 when the list is full (the entry is
// then removed by its owner only).
int holdHidden(int folder, const std::string& name, const char* const* contents);
void releaseHidden(int& slot);
// Removes an entry as holdHidden describes it; safe in a signal handler.
void removeEntry(int folder, const char* name, const char* const* contents) noexcept;
// Removes the hidden entries of the outputs being written in this process.
// Safe in a signal handler: a program that ends on a signal calls it so that
// nothing of an unfinished output is left behind.
void removeStagedOutputs() noexcept;
// Removes the hidden entries still listed, frees their slots and closes
// their folders' descriptors. For a library between calls: a call ended by a
// long jump (R's handler of SIGPIPE raises an R error from within the
// signal) runs no destructor, and its entries would stay. Never while an
// output is written.
void removeAbandonedOutputs() noexcept;

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file opened later takes one: console output (and
// error output) written to a closed standard descriptor would go into it.
void openStandardStreams();

// A read-only, shared mapping of a whole regular file. A failure names the
// system's reason; a file of 0 bytes faults as faultEmptyFile says.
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
