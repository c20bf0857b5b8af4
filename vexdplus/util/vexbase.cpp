// File streams that raise their failures, and the growable text buffer.
#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vexstructs.h"
#include "inc/vextext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vex {

// ---- Regular files ----

static void refuseIrregular(mode_t mode, const char* path) {
  if (S_ISDIR(mode)) fault("%s is a directory, not a file", shownPath(path).c_str());
  if (!S_ISREG(mode)) fault("%s is not a regular file", shownPath(path).c_str());
}

int openRegular(const char* path) {
  // O_NONBLOCK: a named pipe opens at once; on a regular file it changes
  // nothing.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refuseIrregular(st.st_mode, path);
  }
  return fd;
}

void requireRegular(const char* path) {
  struct stat st;
  if (::stat(path, &st) == 0) refuseIrregular(st.st_mode, path);
}

void faultEmptyFile(const char* path) {
  fault("The data file '%s' is empty: it holds no records", shownPath(path).c_str());
}

// ---- CFile ----

namespace {

// How many times an output's name is looked at while other files keep
// taking it.
constexpr int OUTPUT_LOOKS = 8;

// Output modes replace the file; reading and appending keep it.
bool replaces(std::ios_base::openmode mode) {
  return (mode & std::ios_base::out) != 0 && (mode & (std::ios_base::in | std::ios_base::app)) == 0;
}

[[noreturn]] void faultOpen(const char* path, int error) {
  if (error == 0) fault("failed to open %s.", shownPath(path).c_str());
  fault("failed to open %s: %s.", shownPath(path).c_str(), std::strerror(error));
}

// after: what else the failure left (starting "; "), or "".
[[noreturn]] void faultWrite(const std::string& path, int error, const std::string& after = "") {
  if (error == 0) fault("failed writing to file: %s%s", shownPath(path).c_str(), after.c_str());
  fault("failed writing to file: %s: %s%s", shownPath(path).c_str(), std::strerror(error), after.c_str());
}

// What a failed write says of an output that it wrote into (in place or
// directly): the file no longer holds what it held, nor the whole new
// content.
std::string incomplete(const std::string& path) { return "; " + shownPath(path) + " is now incomplete"; }

// Puts back the exchanged output of path; what stays otherwise, for the
// failure's message ("" when all is put back).
std::string restoreOutput(StagedOutput& output, const std::string& path) {
  if (!output.undoable()) {
    return format("; %s stays new: its file system cannot exchange two names, so its old file was not kept",
                  shownPath(path).c_str());
  }
  if (output.restore()) return "";
  const char* reason = std::strerror(errno);
  if (output.temporary.empty()) {
    return format("; the new %s could not be removed again (%s)", shownPath(path).c_str(), reason);
  }
  return format("; %s stays new: its old file could not be put back (%s) and is left as %s", shownPath(path).c_str(),
                reason, shownPath(output.temporary).c_str());
}

// Console output may wait in the standard output's buffer: whatever was
// printed goes out before what a file's stream sends, so that the two keep
// their order when they reach one stream (an output named /dev/stdout).
void flushConsole() { std::fflush(stdout); }

}  // namespace

CFile::CFile(std::ios_base::openmode mode) : mode(mode) {}

CFile::~CFile() {
  if (stream.is_open()) stream.close();
}

void CFile::open(const char* path, bool optional) {
  if (path == nullptr || *path == '\0') fault("missing file path.");
  if (replaces(mode)) return openOutput(path, optional, false);
  // A stream opens a folder for reading, and its first read fails.
  struct stat st;
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) fault("%s is a directory, not a file", shownPath(path).c_str());
  errno = 0;
  stream.open(path, mode);
  const int error = errno;
  if (stream.is_open())
    stream.clear();
  else
    stream.setstate(std::ios_base::failbit);
  this->path = path;
  if (!optional && !stream.is_open()) faultOpen(path, error);
}

void CFile::openRegular(const char* path) {
  if (path == nullptr || *path == '\0') fault("missing file path.");
  this->path = path;
  if (replaces(mode)) return openOutput(path, false, true);
  const int fd = vex::openRegular(path);
  if (fd < 0) faultOpen(path, errno);
  // The stream opens the very file that was checked, whatever the path names
  // by now (through /proc; where that is missing, through the path).
  errno = 0;
  stream.open("/proc/self/fd/" + std::to_string(fd), mode);
  // The reason of the first failure: the second open fails alike (no free
  // descriptor) or for another reason.
  const int error = errno;
  if (!stream.is_open()) stream.open(path, mode);
  ::close(fd);
  if (!stream.is_open()) faultOpen(path, error != 0 ? error : errno);
  stream.clear();
}

void CFile::openOutput(const char* path, bool optional, bool regularOnly) {
  this->path = path;
  // Replaced, the file would leave the console writing to the old one, and
  // written in place, its own offset would write over the console's lines.
  if (isStandardStream(path)) {
    fault("The output file %s is where the standard output or error goes.", shownPath(path).c_str());
  }
  int error = EAGAIN;
  for (int look = 0; error == EAGAIN && look < OUTPUT_LOOKS; ++look) {
    struct stat seen;
    staged = StagedOutput::create(path, seen);
    error = staged != nullptr ? openStaged(path) : errno == 0 ? openDirect(path, regularOnly, seen) : errno;
  }
  if (stream.is_open()) {
    stream.clear();
    return;
  }
  stream.setstate(std::ios_base::failbit);
  if (optional) return;
  if (error == EAGAIN) {
    fault("failed to open %s: another file took its name each time it was opened.", shownPath(path).c_str());
  }
  faultOpen(path, error);
}

// As for reading: the stream writes the file just created, through /proc
// where there is one. Without it a memory file cannot be reached, and the
// target is written directly.
int CFile::openStaged(const char* path) {
  errno = 0;
  stream.open("/proc/self/fd/" + std::to_string(staged->contentFd()), mode);
  const int error = errno;  // why it failed (no free descriptor), when it did
  if (!stream.is_open() && !staged->inPlace()) stream.open(staged->temporary, mode);
  if (stream.is_open()) return 0;
  const bool noProc = staged->inPlace() && error == ENOENT;
  staged.reset();
  if (!noProc) return error != 0 ? error : EIO;
  errno = 0;
  stream.open(path, mode);
  direct = stream.is_open();
  return stream.is_open() ? 0 : errno;
}

// A device, a pipe or a terminal, unless only a regular file will do. It is
// opened without truncation first and must be what the look saw: a regular
// file that took the name since is staged at the next look, never cut here.
int CFile::openDirect(const char* path, bool regularOnly, const struct stat& seen) {
  struct stat st;
  if (regularOnly && ::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) refuseIrregular(st.st_mode, path);
  HeldDescriptor file;
  file.hold(::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return errno == ENOENT ? EAGAIN : errno;
  if (::fstat(file.get(), &st) != 0) return errno;
  if (S_ISREG(st.st_mode) && !(S_ISREG(seen.st_mode) && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino)) {
    return EAGAIN;
  }
  errno = 0;
  stream.open("/proc/self/fd/" + std::to_string(file.get()), mode);
  if (!stream.is_open() && errno == ENOENT) stream.open(path, mode);  // no /proc
  direct = stream.is_open();
  return stream.is_open() ? 0 : errno != 0 ? errno : EIO;
}

void CFile::commit() { commitOutputs({this}); }

void CFile::finish() {
  if (!stream.is_open()) return;
  flushConsole();
  // errno is the reason of a failing write of the stream, when it has one.
  errno = 0;
  stream.flush();
  const bool written = !stream.fail();
  int error = errno;
  errno = 0;
  stream.close();
  const bool closed = !stream.fail();
  if (error == 0) error = errno;
  if (!written || !closed) {
    staged.reset();
    faultWrite(path, error, direct ? incomplete(path) : "");
  }
  if (staged != nullptr && !staged->complete()) {
    error = errno;
    staged.reset();
    faultWrite(path, error);
  }
}

void CFile::replace(const std::string& after) {
  std::unique_ptr<StagedOutput> output = std::move(staged);
  if (output == nullptr || output->replace()) return;
  const int error = errno;
  faultWrite(path, error, (output->targetCut() ? incomplete(path) : "") + after);
}

void commitOutputs(std::initializer_list<CFile*> files) {
  for (CFile* file : files) file->finish();
  // Outputs committed together are one run's: another run's commit into
  // the same folders waits for this one.
  std::vector<const StagedOutput*> outputs;
  for (CFile* file : files) {
    if (file->staged != nullptr) outputs.push_back(file->staged.get());
  }
  std::unique_ptr<FolderLocks> locks = outputs.size() > 1 ? std::make_unique<FolderLocks>(outputs) : nullptr;
  std::vector<CFile*> renamed;
  // Outputs written in place cannot be undone: a later failure names them.
  std::string writtenInPlace;
  for (CFile* file : files) {
    if (file->staged != nullptr && file->staged->inPlace()) {
      file->replace(writtenInPlace);
      writtenInPlace += format("; %s stays new: it was written in place", shownPath(file->path).c_str());
    } else if (file->staged != nullptr) {
      renamed.push_back(file);
    }
  }
  // A signal that ends the program waits until the targets agree again and
  // the old files kept aside are gone.
  SignalBlock block;
  for (size_t i = 0; i < renamed.size(); ++i) {
    StagedOutput& output = *renamed[i]->staged;
    if (i + 1 < renamed.size() ? output.exchange() : output.replace()) continue;
    const int error = errno;
    std::string left = writtenInPlace;
    for (size_t j = 0; j < i; ++j) left += restoreOutput(*renamed[j]->staged, renamed[j]->path);
    faultWrite(renamed[i]->path, error, left);
  }
  // Every target is new: a failed removal of an old file kept aside changes
  // no output, but the file takes space and must be found.
  for (CFile* file : renamed) {
    StagedOutput& output = *file->staged;
    if (!output.discard()) {
      vex::printf("Warning: the old %s could not be removed (%s): it is left as %s\n", shownPath(file->path).c_str(),
                  std::strerror(errno), shownPath(output.temporary).c_str());
    }
    file->staged.reset();
  }
}

void CFile::openf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string path = vformat(format, args);
  va_end(args);
  open(path.c_str(), false);
}

void CFile::read(void* buffer, size_t bytes) {
  stream.read(static_cast<char*>(buffer), static_cast<std::streamsize>(bytes));
  if (stream.bad()) fault("failed reading from file: %s", shownPath(path).c_str());
}

void CFile::write(const void* buffer, size_t bytes) {
  flushConsole();
  errno = 0;
  stream.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(bytes));
  if (stream.bad()) faultWrite(path, errno, direct ? incomplete(path) : "");
}

int CFile::getchar() {
  int c = stream.get();
  if (c == std::char_traits<char>::eof()) fault("unexpected end of file: %s", shownPath(path).c_str());
  return c;
}

void CFile::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  write(text.data(), text.size());
}

long CFile::size() {
  std::streampos here = stream.tellg();
  stream.seekg(0, std::ios_base::beg);
  std::streampos b = stream.tellg();
  stream.seekg(0, std::ios_base::end);
  std::streampos e = stream.tellg();
  stream.seekg(here);
  return static_cast<long>(e - b);
}

// ---- TextBuffer ----

// Doubling needs a positive start.
static constexpr size_t TEXT_BUFFER_START = 256;

TextBuffer::TextBuffer() : capacity(TEXT_BUFFER_START) {}

TextBuffer::~TextBuffer() { delete[] data; }

char* TextBuffer::copy(const std::string& text) {
  size_t need = text.size() + 1;
  size_t c = capacity;
  while (c < need) c *= 2;
  if (c > capacity) {
    delete[] data;
    data = nullptr;
    data = new char[c];
    capacity = c;
  } else if (data == nullptr) {
    data = new char[capacity];
  }
  std::strncpy(data, text.c_str(), capacity);
  return data;
}

}  // namespace vex
