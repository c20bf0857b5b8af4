// File streams that keep their path for messages and raise every I/O failure,
// outputs that replace their target only when complete, and data files read
// at offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "inc/vexhidden.h"

namespace vex {

struct FileIdentity;

// The new content of an output until it is complete. As a rule a new file
// under a hidden name of its own in the folder of its target (HiddenEntry),
// renamed over the target once complete: the target holds its old content
// or the whole new one. The folder is held open from the start, and the new
// file is made, renamed and removed in it: the output lands in the folder
// the run started in, even when that folder is renamed or a symbolic link
// to it is pointed elsewhere meanwhile. The new file is the file it
// replaces in all but content, as after a write in place: it takes the
// target's owner, group, mode bits, extended attributes (its access control
// list among them) and inode flags, read once when the output is opened
// from a descriptor on the target's file (FileIdentity). Where a rename
// would change what the target is (other names of the file, its owner,
// group, mode bits, attributes or flags, a mount on its name) or no new
// file can be made and renamed beside it, the content waits in a memory
// file and is written into the target, truncated, once complete: the target
// stays the same file, as after a truncating write, and is cut by a failure
// during that write.
class StagedOutput {
public:
  std::string target;     // the file replaced: the output path after its final symbolic links
  // Path of the hidden file beside the target: the new content until it is
  // renamed, the target's old file after exchange(); empty in place or
  // once gone.
  std::string temporary;

  // Makes the new content's file for the output path (errno set when it
  // cannot be); the choice between a rename and a write in place is made
  // here, before any work. A new file's mode is 0666 less the umask; an
  // existing target must be writable, as it had to be to be truncated, and
  // not append-only or immutable (EPERM). Null with errno EAGAIN when the
  // name led to another file between the looks that read what it is (it
  // was replaced meanwhile): look again. Null with errno 0 for a path that
  // is to be written directly: an existing file that is not regular, or
  // one that a link leads to through a name that is not a path (a
  // descriptor link of /proc); seen then holds what the path led to, which
  // the direct open must find again.
  static std::unique_ptr<StagedOutput> create(const char* path, struct stat& seen);
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput();

  // Where the new content is written: the new file, or the memory file.
  int contentFd() const { return fd.get(); }
  // The target's folder (an O_PATH descriptor).
  int folderFd() const { return folder.get(); }
  bool inPlace() const { return targetFd.get() >= 0; }
  // Once the stream has written and closed the new content: gives the new
  // file its mode bits again (writing clears set-user-ID and set-group-ID
  // unless the writer is privileged) and syncs it to disk (nothing to do in
  // place). False with errno set when a step fails; the target is untouched
  // then.
  bool complete();
  // Once complete: renames the new file over the target, or writes the
  // content into it. False with errno set when that fails; the new file is
  // gone either way.
  bool replace();
  // After a failed replace() in place: the target was cut, and holds
  // neither its old content nor the whole new one.
  bool targetCut() const { return cut; }
  // Instead of replace(), for outputs replaced together but the last: puts
  // the new file in the target's place and the target's file under the new
  // file's hidden name in one step, so that restore() can put it back; the
  // old file goes with this object or discard(). Where there is no target,
  // or the file system cannot exchange two names (EINVAL, ENOSYS, ENOTSUP),
  // renames as replace() does and keeps nothing. False with errno set when
  // that fails; the target is then as it was.
  bool exchange();
  // After exchange(): puts back what it replaced (removes a target that
  // did not exist). False with errno set where that fails: the old file
  // then stays under the hidden name that temporary gives (empty when
  // there was none), no longer this object's.
  bool restore();
  // After exchange(): false where the target was renamed over and nothing
  // kept (a file system that cannot exchange two names), which restore()
  // cannot undo.
  bool undoable() const { return kept != NOTHING_KEPT; }
  // After exchange(), once every output is in place: removes the old file
  // kept aside. False with errno set where that fails: it stays under the
  // hidden name that temporary gives, no longer this object's.
  bool discard();

private:
  enum Placement { RENAME, IN_PLACE, REFUSED };
  StagedOutput() = default;
  Placement place(const FileIdentity* old, bool known, bool mounted);
  bool createBeside(mode_t mode);
  bool openInPlace(const struct stat* seen);
  bool commitInPlace();
  std::string given;        // the output path as given, for messages
  HeldDescriptor folder;    // the target's folder, held from the start
  std::string name;         // the target's name in it
  size_t nameMax = 0;       // the longest name the folder takes
  HeldDescriptor fd;        // where the new content is written: the new file, or the memory file
  HeldDescriptor targetFd;  // in place: the target, open for writing and not yet truncated
  HiddenEntry hidden;       // the new file until renamed; after exchange(), the target's old file
  enum { NOTHING_KEPT, OLD_KEPT, NONE_BEFORE } kept = NOTHING_KEPT;
  bool cut = false;  // in place: the target was truncated
  int mode = -1;  // the mode bits of the file a new file replaces, given to it again once written
};

// Exclusive advisory locks (flock) on the folders of outputs committed
// together, held while the object lives: a second process that commits
// outputs in one of those folders waits until the first has put all of its
// own in place, so that two runs writing one pair of outputs at once leave
// the pair of one run, never one file of each. Each folder is locked once
// (by its device and inode, however it is reached), all in the order of
// those numbers, so that two commits over the same folders cannot wait for
// each other. The wait lets signals through: a command ended while it
// waits leaves its outputs as they were. A folder that cannot be locked
// (one the process may not read, a network file system that refuses locks
// on folders, no lock service) is left unlocked, and the commit goes on as
// without the lock.
class FolderLocks {
public:
  explicit FolderLocks(const std::vector<const StagedOutput*>& outputs);
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;
  // Unlocks explicitly: a child forked meanwhile shares the descriptors.
  ~FolderLocks();

private:
  std::vector<std::unique_ptr<HeldDescriptor>> held;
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
  // standard output or error goes to is refused. A name that another file
  // takes while it is opened is looked at again, a few times before the
  // open is refused: a regular file is never opened with truncation.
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
  // failure came while it was written in place, or directly (a device, a
  // pipe): the message then ends "; <path> is now incomplete". (A write()
  // into a device or pipe that fails says the same.)
  void commit();

private:
  friend void commitOutputs(std::initializer_list<CFile*> files);
  void openOutput(const char* path, bool optional, bool regularOnly);
  // The two ways of an output's open: the stream writes the staged output,
  // or the file seen at the look directly. 0 when the stream is open, else
  // the reason (EAGAIN: the name leads to another file by now).
  int openStaged(const char* path);
  int openDirect(const char* path, bool regularOnly, const struct stat& seen);
  // Flushes and closes the stream and completes the staged output (its
  // content on disk); raises as commit() does.
  void finish();
  // Puts a finished output in the target's place; raises as commit() does,
  // the message ending with after (what else the failure left, from "; ").
  void replace(const std::string& after = "");
  // The new file of an output until it is committed; null when writing
  // directly or not writing.
  std::unique_ptr<StagedOutput> staged;
  bool direct = false;  // the stream writes the target itself (a device, a pipe)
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
// Commits the outputs of one command together (files not open are left
// out): every one is written, closed and on disk before any target is
// replaced, so that a failure of one (a full disk, a write error) leaves
// every target as it was. Two or more outputs are then put in place under
// the locks of their folders (FolderLocks), which another process's commit
// of outputs in those folders waits for. Outputs written in place are written first, as
// their write into the target is the step that can still fail. The renames
// follow, with the signals held back: each target but the last exchanges
// names with its new file (StagedOutput::exchange), and when a later
// rename fails the exchanged ones are put back; one that cannot be put
// back is named in the failure's message with the hidden name its old file
// stays under. Once all are in place the old files are removed; one that
// cannot be is named in a warning ("Warning: the old <path> could not be
// removed (<reason>): it is left as <hidden path>"). Only an end that
// nothing can hold back (SIGKILL, a power loss) between two renames can
// leave one target new and another old; each is then whole under its own
// name, the old file of the new one beside it under its hidden name. On a
// file system that cannot exchange two names nothing is kept: a failed
// rename leaves the targets renamed before it new. Outputs written in place
// are not undone either, and a signal during their write, before the
// renames, leaves them new (or cut) and the others old. A failure's message
// names every target it leaves new ("; <path> stays new: <why>").
void commitOutputs(std::initializer_list<CFile*> files);

// Removes the hidden entries of the outputs being written in this process.
// Safe in a signal handler: a program that ends on a signal calls it so that
// nothing of an unfinished output is left behind.
void removeStagedOutputs() noexcept;
// Removes the hidden entries still listed and closes the descriptors still
// held (folders, new files, memory files, targets written in place, and
// the streams' own descriptors on those files), so that the space of the
// files is freed. For a library between calls: a call ended by a long jump
// (R's handler of SIGPIPE raises an R error from within the signal) runs no
// destructor, and its entries and descriptors would stay. Never while an
// output is written.
void removeAbandonedOutputs() noexcept;

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file opened later takes one: console output (and
// error output) written to a closed standard descriptor would go into it.
void openStandardStreams();

// What a look at a file that is read over time saw of it, to tell at a later
// look whether its content may have changed meanwhile. A write moves the
// length or the modification time, but that time can be put back (touch -r,
// rsync -t, cp --preserve); the change time moves with every write, and no
// user can set it. It moves too when the file's mode, owner, times or
// attributes are set, and when a name of the file comes or goes (a link made
// or removed, an mv over it, a rename of the file itself or of another of
// its links). A change of names is no change: the content is the same, and
// the reader reads on from the file it opened. A mode or owner that differs
// counts as a change. Where the status shows nothing else, the kernel's
// notes of the file (inotify, asked for at the first look) tell whether it
// was written: a write ends the read, anything else (names, times,
// attributes) does not. Without notes (the system gives no more) only a
// change of the number of links or of what the path leads to explains a
// moved change time.
class FileStamp {
public:
  enum Change { SAME, RESIZED, WRITTEN, RESTAMPED };
  // What a RESTAMPED change can have been, for messages: "change time
  // moved (...)".
  static const char* const restamped;
  uint64_t size = 0;  // the length at the first look

  FileStamp() = default;
  FileStamp(const FileStamp&) = delete;
  FileStamp& operator=(const FileStamp&) = delete;
  // Removes the watch; its inotify instance is kept for the next stamp.
  ~FileStamp();

  // The first look at fd, which was opened on path: false with errno set
  // when the file cannot be looked at. With noted, the kernel is asked
  // first to note the writes to the file from then on.
  bool take(int fd, const std::string& path, bool noted = true);
  // What changed since the first look, from a fresh look at the file. A
  // change time that moved with no write is taken as its own.
  Change compare(const struct stat& now);

private:
  // True when path still leads to the file.
  bool named() const;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified = {}, changed = {};
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  nlink_t links = 0;
  bool wasNamed = true;  // path led to the file at the last look
  // The inotify instance that watches the file for writes (none without);
  // held, so that a call ended by a long jump leaves none behind.
  HeldDescriptor notes;
  int watch = -1;        // the file's watch in it
  bool written = false;  // a note told of a write
};

// A regular data file read at offsets (pread), straight out of the page
// cache, only where a reader asks. A data set reads its records long after
// it opened the file, and a file cut, grown or rewritten meanwhile (a copy
// over it, a download into it) would give records of two versions, or none:
// every read is followed by a look at the file (FileStamp), and a change
// since the open faults "The data file '<path>' changed while it was read:
// ...". (A memory map would meet a cut as a bus error, which ends the
// process.) A change of the file's names (a file replaced by a rename, a
// link made or removed) is no change: the open file is read on.
class DataFile {
public:
  std::string path;
  uint64_t size = 0;  // the length at the open

  // Opens a regular file as openRegular does; a failure names the system's
  // reason: "failed to open <path>: <reason>.". An empty file opens.
  explicit DataFile(const std::string& path);
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  virtual ~DataFile();

  // bytes from offset on into buffer; then checkUnchanged().
  void read(void* buffer, size_t bytes, uint64_t offset) const;
  // The same without the look afterwards, for readers that read several
  // parts: call checkUnchanged() before anything read is used.
  void fetch(void* buffer, size_t bytes, uint64_t offset) const;
  // The bytes from offset on into the count buffers of parts in turn (one
  // system call for up to IOV_MAX parts); then checkUnchanged().
  void read(const struct iovec* parts, size_t count, uint64_t offset) const;
  // Faults when the file changed since the open (FileStamp).
  void checkUnchanged() const;

private:
  // After a read that found the file shorter than at the open.
  [[noreturn]] void faultShort() const;
  [[noreturn]] void faultWritten() const;
  int fd = -1;
  // Takes in the changes of the file's names as they are seen.
  mutable FileStamp stamp;
};

}  // namespace vex
