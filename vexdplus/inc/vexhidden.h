// What outputs hold while they are written: hidden entries beside their
// targets (an output's new file or its target's old file kept aside, a
// staged data base's folder) and open descriptors. Both are listed while
// they exist, in fixed tables, so that a signal handler can remove the
// entries of a program that a signal ends (removeStagedOutputs) and the
// library's next call can remove the entries and close the descriptors of a
// call that a long jump ended (removeAbandonedOutputs, vexfile.h).
#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>
#include <string>

namespace vex {

// Holds back, while it lives, the signals that other processes, terminals
// and timers send (every one but the faults of the code itself): a handler
// that ends the program on one runs only once the listed entries are what
// the folders hold.
class SignalBlock {
public:
  SignalBlock() noexcept;
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

private:
  sigset_t previous;
};

// A hidden entry of one's own beside a target named name:
// "." + name (cut so that the eight added characters fit in nameMax) + "." +
// six random letters or digits, which never reads as the target. Removed by
// its destructor unless renamed into place.
class HiddenEntry {
public:
  HiddenEntry() = default;
  ~HiddenEntry() { remove(); }
  HiddenEntry(const HiddenEntry&) = delete;
  HiddenEntry& operator=(const HiddenEntry&) = delete;

  // Makes the entry in the folder that the descriptor folder holds (not
  // owned; open while the entry exists; shownFolder its path for messages,
  // "" or ending in '/', and output the path of the output the entry
  // belongs to, as the user gave it) with tryName(folder, name): an
  // exclusive open or a mkdirat, failing with EEXIST on a name that is
  // taken, when another is tried. contents names the files of an entry
  // that is a folder (a static list ending with a null; null for a file).
  // The entry is listed only once made, the signals held back from the
  // attempt to the listing (tryName lists what it opens as held within
  // that hold too): the list never names another's entry. False with errno
  // set when tryName fails otherwise than by EEXIST, or 100 names were
  // taken.
  bool make(int folder, const std::string& shownFolder, const std::string& output, const std::string& name,
            size_t nameMax, const char* const* contents, const std::function<bool(int, const char*)>& tryName);
  // Renames the entry to `to` in its folder (renameat2's flags; 0 a plain
  // rename); the entry is then no longer this object's, but for
  // RENAME_EXCHANGE, after which it holds what `to` held. False with errno
  // set when the rename fails: the entry stays.
  bool rename(const std::string& to, unsigned flags = 0);
  // Removes the entry, when there is one. One that cannot be removed (a
  // file system turned read-only, a disk error) is noted for the failure's
  // message (appendLeftEntries) and left, no longer this object's.
  void remove() noexcept;
  // Leaves the entry where it is, no longer listed nor removed.
  void release() noexcept;
  const std::string& name() const { return entry; }
  bool empty() const { return entry.empty(); }

private:
  void unlist() noexcept;
  int folder = -1;
  std::string entry;
  std::string shownFolder, output;  // for messages
  const char* const* contents = nullptr;
  int slot = -1;  // in the list of hidden entries; -1 when the list was full
};

// A descriptor that an output (or a data file's watch) holds during a call,
// listed while it is open and closed by close() or the destructor.
class HeldDescriptor {
public:
  HeldDescriptor() = default;
  ~HeldDescriptor() { close(); }
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;

  // Takes fd (nothing for a negative one). For the file that a stream
  // writes through /proc (content true), every other descriptor of the
  // process on that file is closed with it after an abandoned call.
  void hold(int fd, bool content = false) noexcept;
  int get() const { return fd; }
  // Closes it: close's result (0 when none was held).
  int close() noexcept;
  // Gives it up, open and no longer listed (-1 when none was held).
  int release() noexcept;

private:
  int fd = -1;
  int slot = -1;  // in the list of held descriptors; -1 when the list was full
};

// Removes an entry as HiddenEntry describes it; safe in a signal handler.
// 0, or the reason of the first removal that failed.
int removeEntry(int folder, const char* name, const char* const* contents) noexcept;

// A failed call names what it leaves behind: appends to text (a message
// of size bytes, cut where it is full) "; the new content of <output>
// could not be removed (<reason>) and is left as <path>" for each entry
// that HiddenEntry::remove could not remove since the notes were last
// taken or forgotten, and forgets them. The reporters of failures (the
// program's main, the library's entry points) call it once every object of
// the failed call is destroyed.
void appendLeftEntries(char* text, size_t size) noexcept;
// Forgets those notes: a call starts with none of an earlier one's (a call
// that a long jump ended reported nothing).
void forgetLeftEntries() noexcept;

}  // namespace vex
