// File streams, data files and the LMDB wrapper (checked against lmdb-utils).
#include "testbind.h"
#include "testfiles.h"
#include "inc/vexdb.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vexhidden.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vex;
using vextest::messageOf;

using vextest::inChild;
using vextest::openDescriptors;
using vextest::readFile;
using vextest::run;
using vextest::TempDir;
using vextest::writeFile;

TEST(Files, OpenFailures) {
  TempDir dir;
  for (bool optional : {false, true}) {
    CFile f(std::ios::in);
    EXPECT_EQ(messageOf([&] { f.open(nullptr, optional); }), "missing file path.");
    EXPECT_EQ(messageOf([&] { f.open("", optional); }), "missing file path.");
  }
  std::string missing = dir.file("no such file");
  CFile optional(std::ios::in);
  optional.open(missing.c_str(), true);
  EXPECT_FALSE(optional.isOpen());
  EXPECT_EQ(optional.path, missing);
  CFile required(std::ios::in);
  EXPECT_EQ(messageOf([&] { required.open(missing.c_str(), false); }),
            "failed to open " + missing + ": No such file or directory.");
  CFile formatted(std::ios::in);
  EXPECT_EQ(messageOf([&] { formatted.openf("%s/%s_%d", dir.path.c_str(), "model", 3); }),
            "failed to open " + dir.path + "/model_3: No such file or directory.");
}

// An output that cannot be written is refused when it is opened, with the
// system's reason, and nothing is left in its folder.
TEST(Files, OutputOpenFailuresGiveTheReason) {
  TempDir dir;
  writeFile(dir.file("file"), "a file");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  const std::map<std::string, std::string> reasons = {
      {dir.file("no/such"), "No such file or directory"},
      {dir.file("sub"), "Is a directory"},
      {dir.file("file/inside"), "Not a directory"},
      {dir.file(std::string(256, 'n')), "File name too long"},
      {dir.file(std::string(PATH_MAX, 'p')), "File name too long"},
  };
  for (const auto& r : reasons) {
    CFile out(std::ios::out);
    EXPECT_EQ(messageOf([&] { out.open(r.first.c_str(), false); }),
              "failed to open " + r.first + ": " + r.second + ".");
  }
  // A folder without write permission holds no new file, and a file without
  // it is not replaced (as truncating it failed); root may write both.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.file("file").c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.file("sub").c_str(), 0500), 0);
    for (const std::string& path : {dir.file("file"), dir.file("sub/new")}) {
      CFile out(std::ios::out);
      EXPECT_EQ(messageOf([&] { out.open(path.c_str(), false); }), "failed to open " + path + ": Permission denied.");
    }
    EXPECT_EQ(readFile(dir.file("file")), "a file");
    ASSERT_EQ(chmod(dir.file("sub").c_str(), 0700), 0);
  }
  EXPECT_EQ(run("ls -A '" + dir.path + "' '" + dir.file("sub") + "'"),
            dir.path + ":\nfile\nsub\n\n" + dir.file("sub") + ":\n");
}

TEST(Files, ReadGetcharAndSize) {
  TempDir dir;
  std::string path = dir.file("data.bin");
  std::string bytes(1234, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  writeFile(path, bytes);

  CFile f(std::ios::in | std::ios::binary);
  f.open(path.c_str(), false);
  char head[4];
  f.read(head, 4);
  EXPECT_EQ(std::string(head, 4), bytes.substr(0, 4));
  EXPECT_EQ(f.size(), 1234);
  EXPECT_EQ(f.getchar(), (unsigned char)bytes[4]);  // position kept by size()

  // Reading past the end is the caller's business; getchar at the end raises.
  char rest[2000];
  f.read(rest, sizeof rest);
  EXPECT_EQ(f.stream.gcount(), 1234 - 5);
  EXPECT_TRUE(f.stream.eof());
  EXPECT_EQ(messageOf([&] { f.getchar(); }), "unexpected end of file: " + path);
}

TEST(Files, GetcharGivesBytesAbove127AsPositive) {
  TempDir dir;
  std::string path = dir.file("high");
  writeFile(path, "\xff\x80");
  CTextFile f(std::ios::in);
  f.open(path.c_str(), false);
  EXPECT_EQ(f.getchar(), 255);
  EXPECT_EQ(f.getchar(), 128);
}

TEST(Files, WriteAndFormattedOutput) {
  TempDir dir;
  std::string path = dir.file("out.txt");
  CTextFile f(std::ios::out);
  f.open(path.c_str(), false);
  f.printf("%d %s %g\n", 42, "svm", 0.5);
  f.write("raw", 3);
  f.printf("%s", std::string(9000, 'z').c_str());
  f.commit();
  EXPECT_EQ(readFile(path), "42 svm 0.5\nraw" + std::string(8191, 'z'));
}

// The names in a folder, hidden ones included, one per line.
static std::string listing(const TempDir& dir) { return run("ls -A '" + dir.path + "'"); }

// Until it is committed an output is a new file beside its target, named
// ".<name>.XXXXXX"; the target holds its old content or all of the new one,
// and an output given up (a failure, an exception) leaves nothing behind.
TEST(Files, OutputReplacesItsTargetOnlyWhenCommitted) {
  TempDir dir;
  const std::string target = dir.file("model");
  writeFile(target, "old model\n");
  {
    CTextFile out(std::ios::out);
    out.open(target.c_str(), false);
    out.printf("%s", std::string(100000, 'n').c_str());
    out.stream.flush();
    EXPECT_EQ(readFile(target), "old model\n");
    const std::string names = listing(dir);
    EXPECT_TRUE(names.size() == 20 && names.compare(0, 7, ".model.") == 0 && names.compare(13, 7, "\nmodel\n") == 0)
        << names;
  }
  EXPECT_EQ(readFile(target), "old model\n");
  EXPECT_EQ(listing(dir), "model\n");
  {
    CTextFile out(std::ios::out);
    out.open(dir.file("new").c_str(), false);
    out.printf("unfinished");
  }
  EXPECT_EQ(listing(dir), "model\n");

  CTextFile out(std::ios::out);
  out.open(target.c_str(), false);
  out.printf("new model\n");
  out.commit();
  EXPECT_EQ(readFile(target), "new model\n");
  EXPECT_EQ(listing(dir), "model\n");

  // Two writers of one file at once: each commit puts one whole version in
  // place, never a mix of the two.
  CTextFile first(std::ios::out), second(std::ios::out);
  first.open(target.c_str(), false);
  second.open(target.c_str(), false);
  for (int i = 0; i < 1000; ++i) {
    first.printf("first %d\n", i);
    second.printf("second %d\n", i);
  }
  std::string whole;
  for (int i = 0; i < 1000; ++i) whole += "second " + std::to_string(i) + "\n";
  second.commit();
  EXPECT_EQ(readFile(target), whole);
  first.commit();
  EXPECT_EQ(readFile(target).substr(0, 8), "first 0\n");
  EXPECT_EQ(listing(dir), "model\n");
}

// What truncating the target would have kept: its permissions, the umask's
// for a new file, the file a symbolic link leads to, and devices written as
// they are.
TEST(Files, OutputKeepsTheMeaningOfATruncatingOpen) {
  TempDir dir;
  auto write = [](const std::string& path, const std::string& text) {
    CFile out(std::ios::out | std::ios::binary);
    out.open(path.c_str(), false);
    out.write(text.data(), text.size());
    out.commit();
  };
  auto mode = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  writeFile(dir.file("private"), "old");
  ASSERT_EQ(chmod(dir.file("private").c_str(), 0600), 0);
  EXPECT_EQ(inChild([&] {
              umask(027);
              write(dir.file("new"), "1");
              write(dir.file("private"), "2");
              return std::to_string(mode(dir.file("new"))) + " " + std::to_string(mode(dir.file("private")));
            }),
            std::to_string(0640) + " " + std::to_string(0600));

  // Links, also relative ones from another folder and dangling ones: the
  // file they lead to is written, the links stay.
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("../private", dir.file("sub/relative").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("sub/relative").c_str(), dir.file("chain").c_str()), 0);
  ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
  write(dir.file("chain"), "through two links");
  write(dir.file("dangling"), "created");
  EXPECT_EQ(readFile(dir.file("private")), "through two links");
  EXPECT_EQ(readFile(dir.file("missing")), "created");
  EXPECT_EQ(run("find '" + dir.path + "' -type l | wc -l"), "3\n");
  EXPECT_EQ(mode(dir.file("private")), 0600);
  ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
  EXPECT_EQ(messageOf([&] { write(dir.file("loop"), "x"); }),
            "failed to open " + dir.file("loop") + ": Too many levels of symbolic links.");

  // Devices and pipes are written directly.
  write("/dev/null", "discarded");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { write(fifo, "through the pipe"); });
  EXPECT_EQ(run("cat '" + fifo + "'"), "through the pipe");
  writer.join();
}

// A write that fails (here the file size limit, as a full disk) is reported
// and leaves the old file, and no new one.
TEST(Files, FailedWriteLeavesTheTarget) {
  TempDir dir;
  const std::string target = dir.file("model");
  writeFile(target, "good model\n");
  EXPECT_EQ(inChild([&] {
              signal(SIGXFSZ, SIG_IGN);
              struct rlimit limit = {4096, 4096};
              setrlimit(RLIMIT_FSIZE, &limit);
              CTextFile out(std::ios::out);
              out.open(target.c_str(), false);
              for (int i = 0; i < 1000; ++i) out.printf("line %d of a model that does not fit\n", i);
              out.commit();
              return std::string("written");
            }),
            "failed writing to file: " + target + ": File too large");
  EXPECT_EQ(readFile(target), "good model\n");
  EXPECT_EQ(listing(dir), "model\n");
}

// A program ended by a signal removes the new files of unfinished outputs
// from its handler; committed ones stay.
TEST(Files, StagedOutputsRemovedForASignal) {
  TempDir dir;
  CTextFile done(std::ios::out), unfinished(std::ios::out);
  done.open(dir.file("done").c_str(), false);
  unfinished.open(dir.file("unfinished").c_str(), false);
  done.printf("whole");
  unfinished.printf("part");
  done.commit();
  unfinished.stream.flush();
  EXPECT_EQ(listing(dir).size(), std::string("done\n.unfinished.XXXXXX\n").size());
  removeStagedOutputs();
  EXPECT_EQ(listing(dir), "done\n");
  EXPECT_EQ(readFile(dir.file("done")), "whole");
}

namespace {

int gSignals = 0;

void removeOnSignal(int) {
  removeStagedOutputs();
  ++gSignals;
}

}  // namespace

// A signal that comes while a hidden name is tried finds listed only what
// this process made: a name that another process holds (the exclusive open
// fails with EEXIST) is never removed by the handler.
TEST(Files, SignalWhileAHiddenNameIsTriedSparesAnothersFile) {
  TempDir dir;
  EXPECT_EQ(inChild([&] {
              std::signal(SIGUSR1, removeOnSignal);
              const int folder = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
              HiddenEntry entry;
              std::string taken;
              const bool made =
                  entry.make(folder, "", "out", "out", NAME_MAX, nullptr, [&](int at, const char* candidate) {
                    if (taken.empty()) {
                      taken = candidate;
                      writeFile(dir.file(candidate), "another's");
                      ::raise(SIGUSR1);
                      errno = EEXIST;
                      return false;
                    }
                    const int fd = ::openat(at, candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    return fd >= 0 && ::close(fd) == 0;
                  });
              return std::string(made ? "made" : "not made") + ", " + std::to_string(gSignals) + " signal, " +
                     readFile(dir.file(taken)) + ", " + (listing(dir) == taken + "\n" ? "alone" : "more");
            }),
            "made, 1 signal, another's, alone");
}

// Destroyed by no one, as the owners of a call that a long jump left; held
// in globals, which the leak checker does not count as lost (of external
// linkage: the compiler keeps stores that no other file may read).
CTextFile* gAbandonedFile = nullptr;
CTextFile* gAbandonedInPlace = nullptr;
StagedDatabase* gAbandonedDatabase = nullptr;

// A call that never returned (a long jump out of it) ran no destructor: its
// new files and staged data bases are still listed, and its descriptors
// open (folders, new and memory files, a target written in place, the
// streams'). The next call removes the ones and closes the others.
TEST(Files, AbandonedOutputsRemovedByTheNextCall) {
  TempDir dir;
  writeFile(dir.file("linked"), "old");
  ASSERT_EQ(::link(dir.file("linked").c_str(), dir.file("other").c_str()), 0);
  const int before = openDescriptors();
  gAbandonedFile = new CTextFile(std::ios::out);
  gAbandonedFile->open(dir.file("model").c_str(), false);
  gAbandonedFile->printf("part");
  gAbandonedFile->stream.flush();
  gAbandonedInPlace = new CTextFile(std::ios::out);
  gAbandonedInPlace->open(dir.file("linked").c_str(), false);
  gAbandonedDatabase = new StagedDatabase(dir.file("db").c_str());
  const std::string left = listing(dir);
  EXPECT_EQ(left.size(), std::string(".db.XXXXXX\n.model.XXXXXX\nlinked\nother\n").size()) << left;
  EXPECT_EQ(openDescriptors(), before + 8);
  removeAbandonedOutputs();
  EXPECT_EQ(listing(dir), "linked\nother\n");
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(readFile(dir.file("linked")), "old");
  // The slots are free again: a later output is listed and removed alike.
  CTextFile later(std::ios::out);
  later.open(dir.file("later").c_str(), false);
  removeStagedOutputs();
  EXPECT_EQ(listing(dir), "linked\nother\n");
}

// Descriptors 0 to 2 that are closed are opened on /dev/null, so that no
// file takes one; open ones are left as they are.
TEST(Files, ClosedStandardDescriptorsOpenedOnDevNull) {
  EXPECT_EQ(inChild([] {
              ::close(STDIN_FILENO);
              ::close(STDOUT_FILENO);
              const int err = ::fcntl(STDERR_FILENO, F_GETFD);
              openStandardStreams();
              std::string out;
              char link[PATH_MAX];
              for (int fd = 0; fd <= 2; ++fd) {
                const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
                out += (n > 0 && std::string(link, size_t(n)) == "/dev/null") ? "null " : "kept ";
              }
              return out + (err >= 0 ? "" : "(2 was closed)");
            }),
            "null null kept ");
}

TEST(Files, SameFile) {
  TempDir dir;
  writeFile(dir.file("a"), "a");
  writeFile(dir.file("b"), "a");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("../a", dir.file("sub/link").c_str()), 0);
  ASSERT_EQ(link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink("new", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", dir.file("null").c_str()), 0);
  const std::string a = dir.file("a");
  struct Case {
    std::string x, y;
    bool same;
  };
  const Case cases[] = {
      {a, a, true},
      {a, dir.path + "/./sub/../a", true},
      {a, dir.file("sub/link"), true},
      {a, dir.file("hard"), true},
      {a, dir.file("b"), false},
      {a, dir.file("new"), false},
      {dir.file("new"), dir.path + "/sub/../new", true},
      {dir.file("new"), dir.file("dangling"), true},
      {dir.file("new"), dir.file("sub/new"), false},
      {dir.file("new"), dir.file("other"), false},
      // Devices and pipes are written as streams: never one file that an
      // output would replace.
      {"/dev/null", "/dev/null", false},
      {"/dev/null", dir.file("null"), false},
      {dir.file("fifo"), dir.file("fifo"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameFile(c.x, c.y), c.same) << c.x << " " << c.y;
    EXPECT_EQ(sameFile(c.y, c.x), c.same) << c.y << " " << c.x;
  }
  EXPECT_EQ(messageOf([&] { refuseSameFile(dir.file("hard"), "output file", a, "input file"); }),
            "The output file " + dir.file("hard") + " is the same file as the input file " + a + ".");
  EXPECT_EQ(messageOf([&] { refuseSameFile(dir.file("b"), "output file", a, "input file"); }), "<no exception>");
}

TEST(Files, StreamErrorsRaiseWithThePath) {
  // Writing to a full device is a hard I/O error.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  CFile f(std::ios::out | std::ios::binary);
  f.open("/dev/full", false);
  f.stream.rdbuf()->pubsetbuf(nullptr, 0);
  EXPECT_EQ(messageOf([&] {
              std::string block(1 << 16, 'x');
              f.write(block.data(), block.size());
              f.stream.flush();
              f.write(block.data(), block.size());
            }),
            "failed writing to file: /dev/full: No space left on device; /dev/full is now incomplete");
}

TEST(DataFiles, ReadAtOffsets) {
  TempDir dir;
  std::string path = dir.file("batch.bin");
  writeFile(path, "0123456789");
  DataFile f(path);
  EXPECT_EQ(f.size, 10u);
  char a[3], b[4], c[2];
  f.read(a, 3, 6);
  EXPECT_EQ(std::string(a, 3), "678");
  // Parts in turn, also more than one system call takes.
  const iovec parts[] = {{b, 4}, {c, 2}};
  f.read(parts, 2, 1);
  EXPECT_EQ(std::string(b, 4) + std::string(c, 2), "123456");
  std::vector<char> many(IOV_MAX + 2);
  std::vector<iovec> singles(many.size());
  for (size_t i = 0; i < many.size(); ++i) singles[i] = {&many[i], 1};
  const std::string big = dir.file("big.bin");
  writeFile(big, std::string(many.size(), 'x') + "!");
  DataFile(big).read(singles.data(), singles.size(), 1);
  EXPECT_EQ(std::string(many.data(), many.size()), std::string(many.size() - 1, 'x') + "!");
}

TEST(DataFiles, SizesBeyond32Bits) {
  TempDir dir;
  std::string path = dir.file("sparse.bin");
  const uint64_t size = uint64_t(3) << 30;  // 3 GiB, sparse: no disk blocks
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), off_t(size)), 0);
    ASSERT_EQ(pwrite(fileno(f), "z", 1, off_t(size - 1)), 1);
    std::fclose(f);
  }
  DataFile f(path);
  EXPECT_EQ(f.size, size);
  char last = 0;
  f.read(&last, 1, size - 1);
  EXPECT_EQ(last, 'z');
}

TEST(DataFiles, Failures) {
  TempDir dir;
  std::string missing = dir.file("missing");
  EXPECT_EQ(messageOf([&] { DataFile f(missing); }), "failed to open " + missing + ": No such file or directory.");
  std::string empty = dir.file("empty");
  writeFile(empty, "");
  EXPECT_EQ(DataFile(empty).size, 0u);
}

namespace {

// File times move in ticks of the clock: waits until a change made now gets
// a later change time than path has.
void awaitNextTick(const std::string& path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
    const timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// Sets both times of path into the past, as a copy that keeps them does.
void setTimesPast(const std::string& path) {
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
}

}  // namespace

// A file cut, grown or rewritten after the open faults at the next read,
// also one that lies within what is left, or right after a read that began
// before the change; so does a rewrite that puts the modification time back
// (the change time moves), and a change of the file's mode. The file's
// times are set into the past first, so that a rewrite within the clock's
// tick still shows.
TEST(DataFiles, AChangedFileFaultsAtItsNextRead) {
  TempDir dir;
  const std::string path = dir.file("records.bin");
  const std::string before = "The data file '" + path + "' changed while it was read: ";
  const std::string restamped = std::string("its ") + FileStamp::restamped;
  EXPECT_EQ(restamped,
            "its change time moved (a write that put its modification time back, or its mode, owner, times or "
            "attributes set)");
  const std::map<std::string, std::pair<std::function<void()>, std::string>> changes = {
      {"cut", {[&] { ASSERT_EQ(truncate(path.c_str(), 4), 0); }, "it holds 4 bytes now, not 10"}},
      {"grown",
       {[&] { std::ofstream(path, std::ios::binary | std::ios::app) << "ab"; }, "it holds 12 bytes now, not 10"}},
      {"rewritten", {[&] { writeFile(path, "9876543210"); }, "it was written to after it was opened"}},
      {"rewritten, its time put back",
       {[&] {
          writeFile(path, "9876543210");
          setTimesPast(path);
        },
        restamped}},
      {"its mode set", {[&] { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, restamped}},
  };
  for (const auto& change : changes) {
    writeFile(path, "0123456789");
    setTimesPast(path);
    DataFile f(path);
    char two[2];
    f.read(two, 2, 0);
    awaitNextTick(path);
    change.second.first();
    EXPECT_EQ(messageOf([&] { f.read(two, 2, 0); }), before + change.second.second) << change.first;
    EXPECT_EQ(messageOf([&] {
                f.fetch(two, 2, 8);
                f.checkUnchanged();
              }),
              before + change.second.second)
        << change.first;
  }
}

namespace {

// Opens the data file at path, with the kernel's notes of its writes or,
// in a child, without them, as where the system gives no more inotify
// instances: the instance that a first file (other) makes and keeps is
// taken by a second, which holder keeps open, and the descriptors are
// capped so that the file's own open takes the last. A few kept spare
// until then are given back for what follows (a sanitized build checks a
// caught exception's type through a pipe of its own).
std::unique_ptr<DataFile> openData(const std::string& path, bool noted, const std::string& other,
                                   std::unique_ptr<DataFile>& holder) {
  if (noted) return std::make_unique<DataFile>(path);
  { DataFile first(other); }
  holder = std::make_unique<DataFile>(other);
  int spare[4];
  for (int& fd : spare) fd = dup(0);
  const int next = dup(0);
  close(next);
  const rlimit cap = {rlim_t(next) + 1, rlim_t(next) + 1};
  setrlimit(RLIMIT_NOFILE, &cap);
  auto file = std::make_unique<DataFile>(path);
  for (const int fd : spare) close(fd);
  return file;
}

}  // namespace

// A file replaced by a rename, or renamed away with another put in its
// place, is no change: the open file is read on, also without the kernel's
// notes of writes (the number of its links, or what its path leads to,
// tells). A write into it later, under its new name, is one. Without the
// notes, a rename away and back, which leaves both as they were, ends the
// read.
TEST(DataFiles, AFileReplacedByARenameIsReadOn) {
  TempDir dir;
  const std::string path = dir.file("records.bin"), other = dir.file("other"), old = dir.file("records.old");
  const std::string restamped = "The data file '" + path + "' changed while it was read: its " + FileStamp::restamped;
  struct Replacement {
    std::function<void()> step;
    bool seenWithoutNotes;  // a name change that the file's status shows
  };
  const std::map<std::string, Replacement> replacements = {
      {"moved over", {[&] { rename(other.c_str(), path.c_str()); }, true}},
      {"moved away",
       {[&] {
          rename(path.c_str(), old.c_str());
          rename(other.c_str(), path.c_str());
        },
        true}},
      {"moved away and back",
       {[&] {
          rename(path.c_str(), old.c_str());
          rename(old.c_str(), path.c_str());
        },
        false}},
  };
  for (const bool noted : {true, false}) {
    for (const auto& replace : replacements) {
      writeFile(path, "0123456789");
      writeFile(other, "abcdefghijklmnop");
      const std::string read = inChild([&] {
        std::unique_ptr<DataFile> holder;
        const auto f = openData(path, noted, other, holder);
        awaitNextTick(path);
        replace.second.step();
        char three[3];
        f->read(three, 3, 7);
        return std::string(three, 3);
      });
      EXPECT_EQ(read, noted || replace.second.seenWithoutNotes ? "789" : restamped)
          << replace.first << (noted ? "" : " (no notes)");
    }
    writeFile(path, "0123456789");
    writeFile(other, "abcdefghijklmnop");
    const std::string outcome = inChild([&] {
      rename(path.c_str(), old.c_str());
      setTimesPast(old);
      const int writer = open(old.c_str(), O_WRONLY);
      std::unique_ptr<DataFile> holder;
      const auto f = openData(old, noted, other, holder);
      awaitNextTick(old);
      rename(old.c_str(), path.c_str());
      char one;
      f->read(&one, 1, 0);
      awaitNextTick(path);
      if (pwrite(writer, "9876543210", 10, 0) != 10) return std::string("not written");
      setTimesPast(path);
      return messageOf([&] { f->read(&one, 1, 0); });
    });
    EXPECT_EQ(outcome, "The data file '" + old + "' changed while it was read: its " + FileStamp::restamped)
        << (noted ? "" : " (no notes)");
  }
}

TEST(Lmdb, WrittenDataBaseIsReadByLmdbTools) {
  TempDir dir;
  std::string path = dir.file("db");
  std::map<std::string, std::string> records = {{"00000001", "first"}, {"00000000", "zero"}, {"00000002", "two"}};
  {
    Database db(path.c_str(), DATABASE_NEW);
    DbSession session(db);
    for (auto& r : records)
      session.put({const_cast<char*>(r.first.data()), r.first.size()},
                  {const_cast<char*>(r.second.data()), r.second.size()});
    std::string replaced = "again";
    session.put({const_cast<char*>("00000002"), 8}, {&replaced[0], replaced.size()});
    records["00000002"] = replaced;
  }
  // Made as mkdir makes a folder.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);

  std::string stats = run("mdb_stat '" + path + "' 2>&1");
  EXPECT_NE(stats.find("Entries: 3"), std::string::npos) << stats;
  std::string dump = run("mdb_dump -p '" + path + "' 2>&1");
  for (auto& r : records) EXPECT_NE(dump.find(" " + r.first + "\n " + r.second + "\n"), std::string::npos) << dump;

  // Reading back through the wrapper walks the keys in order.
  Database db(path.c_str(), DATABASE_READ);
  DbSession session(db);
  DbCursor cursor(session);
  std::string keys;
  for (; !cursor.end; cursor.seek(MDB_NEXT)) {
    std::string key(static_cast<char*>(cursor.key.mv_data), cursor.key.mv_size);
    std::string value(static_cast<char*>(cursor.value.mv_data), cursor.value.mv_size);
    EXPECT_EQ(value, records[key]);
    keys += key + ",";
  }
  EXPECT_EQ(keys, "00000000,00000001,00000002,");
  EXPECT_FALSE(cursor.seek(MDB_NEXT));
  EXPECT_TRUE(cursor.seek(MDB_FIRST));
  EXPECT_FALSE(cursor.end);
}

TEST(Lmdb, ExistingDataBaseOpenedForWritingAddsRecords) {
  TempDir dir;
  std::string path = dir.file("db");
  {
    Database db(path.c_str(), DATABASE_NEW);
    DbSession s(db);
  }
  {
    Database db(path.c_str(), DATABASE_WRITE);
    DbSession s(db);
    std::string k = "k", v = "v";
    s.put({&k[0], 1}, {&v[0], 1});
  }
  EXPECT_NE(run("mdb_stat '" + path + "'").find("Entries: 1"), std::string::npos);
}

TEST(Lmdb, CursorEndsOnEmptyAndOneRecordDataBases) {
  TempDir dir;
  std::string path = dir.file("db");
  {
    Database db(path.c_str(), DATABASE_NEW);
    DbSession s(db);
    DbCursor c(s);
    EXPECT_TRUE(c.end);
    std::string k = "only", v = "1";
    s.put({&k[0], k.size()}, {&v[0], v.size()});
  }
  Database db(path.c_str(), DATABASE_READ);
  DbSession s(db);
  DbCursor c(s);
  EXPECT_FALSE(c.end);
  EXPECT_FALSE(c.seek(MDB_NEXT));
  EXPECT_TRUE(c.end);
}

TEST(Lmdb, OpenFailures) {
  TempDir dir;
  // An existing directory: the message says what to remove; any other
  // failure gives the system's reason.
  EXPECT_EQ(messageOf([&] { Database db(dir.path.c_str(), DATABASE_NEW); }),
            "Database directory '" + dir.path + "' exists already: remove it to write the data base");
  std::string orphan = dir.file("no/such/parent");
  EXPECT_EQ(messageOf([&] { Database db(orphan.c_str(), DATABASE_NEW); }),
            "Failed to create database director '" + orphan + "': No such file or directory");
  std::string missing = dir.file("missing");
  EXPECT_EQ(messageOf([&] { Database db(missing.c_str(), DATABASE_READ); }),
            "Failed to open database '" + missing + "': No such file or directory");
  // Tested before anything is made, as creating it would test them.
  writeFile(dir.file("file"), "x");
  const std::string longName = dir.file(std::string(NAME_MAX + 1, 'n'));
  for (const auto& c : std::map<std::string, std::string>{{orphan, "No such file or directory"},
                                                          {dir.file("file/db"), "Not a directory"},
                                                          {"", "No such file or directory"},
                                                          {longName, "File name too long"}})
    EXPECT_EQ(messageOf([&] { newDatabasePath(c.first.c_str()); }),
              "Failed to create database director '" + c.first + "': " + c.second);
}

namespace {

// The names in folder, hidden ones too, one a line.
std::string listed(const std::string& folder) { return run("ls -A '" + folder + "'"); }

// A staged data base with one record, closed.
void writeOne(const StagedDatabase& staged) {
  Database db(staged, 0);
  DbSession session(db);
  std::string k = "k", v = "v";
  session.put({&k[0], 1}, {&v[0], 1});
}

}  // namespace

// A staged data base is written in a hidden folder beside its target, which
// appears only at the commit, whole; uncommitted, the hidden folder goes.
TEST(Lmdb, StagedDataBaseAppearsOnlyWhenCommitted) {
  TempDir dir;
  const std::string target = dir.file("db");
  {
    StagedDatabase staged((target + "/").c_str());
    EXPECT_EQ(staged.target, target);
    const std::string hidden = listed(dir.path);
    EXPECT_EQ(hidden.size(), std::string(".db.XXXXXX\n").size()) << hidden;
    EXPECT_EQ(hidden.compare(0, 4, ".db."), 0) << hidden;
    writeOne(staged);
    EXPECT_EQ(listed(dir.path), hidden);
    // Messages name the target, not the hidden folder.
    Database db(staged, 0);
    DbSession session(db);
    std::string key(600, 'k'), value = "v";
    EXPECT_EQ(messageOf([&] {
                session.put({&key[0], key.size()}, {&value[0], value.size()});
              }),
              "Failed to write database values in '" + target + "/': " + mdb_strerror(MDB_BAD_VALSIZE));
    session.abort();
  }
  EXPECT_EQ(listed(dir.path), "");

  {
    StagedDatabase staged(target.c_str());
    writeOne(staged);
    staged.commit();
    EXPECT_EQ(listed(dir.path), "db\n");
  }
  EXPECT_NE(run("mdb_stat '" + target + "'").find("Entries: 1\n"), std::string::npos);
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
}

// The data base lands in the folder the call started in, also when that
// folder is renamed while the data base is written.
TEST(Lmdb, StagedDataBaseLandsInTheFolderItStartedIn) {
  TempDir dir;
  const std::string run0 = dir.file("run"), moved = dir.file("run.moved");
  ASSERT_EQ(mkdir(run0.c_str(), 0755), 0);
  {
    StagedDatabase staged((run0 + "/db").c_str());
    ASSERT_EQ(rename(run0.c_str(), moved.c_str()), 0);
    writeOne(staged);
    staged.commit();
  }
  EXPECT_EQ(listed(dir.path), "run.moved\n");
  EXPECT_EQ(listed(moved), "db\n");
  EXPECT_NE(run("mdb_stat '" + moved + "/db'").find("Entries: 1\n"), std::string::npos);
}

// A folder made at the target after staging (even an empty one, which a
// plain rename would replace) is refused at the commit and kept as it was;
// of two data bases committed together, neither then stays.
TEST(Lmdb, StagedDataBaseReplacesNothing) {
  TempDir dir;
  const std::string first = dir.file("first"), second = dir.file("second");
  {
    StagedDatabase staged(first.c_str());
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    EXPECT_EQ(messageOf([&] { staged.commit(); }),
              "Database directory '" + first + "' exists already: remove it to write the data base");
  }
  EXPECT_EQ(listed(dir.path), "first\n");
  EXPECT_EQ(listed(first), "");
  ASSERT_EQ(rmdir(first.c_str()), 0);

  {
    StagedDatabase a(first.c_str()), b(second.c_str());
    writeOne(a);
    writeOne(b);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    EXPECT_EQ(messageOf([&] { commitDatabases(a, b); }),
              "Database directory '" + second + "' exists already: remove it to write the data base");
  }
  EXPECT_EQ(listed(dir.path), "second\n");
  EXPECT_EQ(listed(second), "");
}

TEST(Lmdb, FailedCommitRaises) {
  // Records reach the disk only at commit: with the file size limit below
  // what the commit writes, the commit fails (EFBIG) and must be reported.
  TempDir dir;
  std::string path = dir.file("db");
  { Database db(path.c_str(), DATABASE_NEW); }
  Database db(path.c_str(), DATABASE_WRITE);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  std::string message;
  try {
    DbSession session(db);
    std::string key = "big", value(1 << 20, 'b');
    session.put({&key[0], key.size()}, {&value[0], value.size()});
    struct rlimit small = {64 * 1024, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  } catch (const std::exception& e) {
    message = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  // The reason is LMDB's: a short write is an I/O error to it.
  EXPECT_EQ(message, "Failed to commit database transaction of '" + path +
                         "': Input/output error (a write fell short: the disk may be full)");
  EXPECT_NE(run("mdb_stat '" + path + "'").find("Entries: 0"), std::string::npos);
}

// A record LMDB refuses is named with the data base and LMDB's reason.
TEST(Lmdb, FailedPutNamesTheDataBaseAndTheReason) {
  TempDir dir;
  std::string path = dir.file("db");
  Database db(path.c_str(), DATABASE_NEW);
  DbSession session(db);
  std::string key(600, 'k'), value = "v";  // keys end at 511 bytes
  EXPECT_EQ(messageOf([&] {
              session.put({&key[0], key.size()}, {&value[0], value.size()});
            }),
            "Failed to write database values in '" + path + "': " + mdb_strerror(MDB_BAD_VALSIZE));
  session.abort();
}

TEST(Lmdb, SessionEndedByAFailureStillCommitsWhatWasPut) {
  TempDir dir;
  std::string path = dir.file("db");
  std::string message;
  try {
    Database db(path.c_str(), DATABASE_NEW);
    DbSession session(db);
    std::string k = "k", v = "v";
    session.put({&k[0], 1}, {&v[0], 1});
    fault("stopped after %d record", 1);
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "stopped after 1 record");
  EXPECT_NE(run("mdb_stat '" + path + "'").find("Entries: 1"), std::string::npos);
}

namespace {

// A data base of leaf records and records on overflow pages (LMDB keeps a
// value of more than about half a page on pages of its own).
std::map<std::string, std::string> writeSample(const std::string& path) {
  std::map<std::string, std::string> records;
  for (unsigned j = 1; j <= 300; ++j) {
    char key[16];
    std::snprintf(key, sizeof key, "%08u", j);
    records[key] = std::string(j % 100 == 0 ? 6000 : 100, char('a' + j % 26));
  }
  Database db(path.c_str(), DATABASE_NEW);
  DbSession session(db);
  for (auto& r : records)
    session.put({const_cast<char*>(r.first.data()), r.first.size()}, {&r.second[0], r.second.size()});
  return records;
}

// Opens the data base at path and reads every record: "same" or "changed"
// (the records as written, or others).
std::string readInChild(const std::string& path, const std::map<std::string, std::string>& written) {
  return inChild([&] {
    Database db(path.c_str(), DATABASE_READ);
    DbSession session(db);
    std::map<std::string, std::string> read;
    for (DbCursor c(session); !c.end; c.seek(MDB_NEXT))
      read[std::string(static_cast<char*>(c.key.mv_data), c.key.mv_size)] =
          std::string(static_cast<char*>(c.value.mv_data), c.value.mv_size);
    return std::string(read == written ? "same" : "changed");
  });
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// A data file cut short or with a page overwritten must fail with a message,
// never end the process: LMDB reads a missing page as a bus error and stops
// on a failed assertion at an inconsistent one.
TEST(Lmdb, DamagedDataBasesFailWithAMessage) {
  TempDir dir;
  const std::string good = dir.file("good");
  const auto records = writeSample(good);
  const std::string bytes = readFile(good + "/data.mdb");
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t pages = bytes.size() / page;
  ASSERT_GE(pages, 12u);
  EXPECT_EQ(readInChild(good, records), "same");

  const std::string damaged = dir.file("damaged");
  ASSERT_EQ(mkdir(damaged.c_str(), 0700), 0);
  auto outcome = [&](const std::string& data) {
    writeFile(damaged + "/data.mdb", data);
    ::unlink((damaged + "/lock.mdb").c_str());
    return readInChild(damaged, records);
  };
  // Cut at and between page boundaries; without the head of its second meta
  // page LMDB refuses the file itself, and says why.
  for (size_t cut = 0; cut < bytes.size(); cut += page / 2) {
    const std::string message = outcome(bytes.substr(0, cut));
    if (cut == 0)
      EXPECT_EQ(message, "Damaged database '" + damaged + "': data.mdb is empty");
    else if (cut <= page)
      EXPECT_EQ(message, "Failed to open database '" + damaged + "': " + mdb_strerror(MDB_INVALID)) << cut;
    else
      EXPECT_TRUE(startsWith(message, "Damaged database '" + damaged + "': data.mdb holds ")) << cut << ": " << message;
  }
  // Each page overwritten whole, or after its header, with random bytes: a
  // failure names the data base; damage that LMDB cannot see (an unused page,
  // bytes inside a record) reads on.
  std::srand(7);
  size_t refused = 0;
  for (size_t header : {size_t(0), size_t(16)}) {
    for (size_t p = 0; p < pages; ++p) {
      std::string data = bytes;
      for (size_t i = p * page + header; i < (p + 1) * page; ++i) data[i] = char(std::rand());
      const std::string message = outcome(data);
      const bool clean = message == "same" || message == "changed" ||
                         startsWith(message, "Damaged database '" + damaged + "': ") ||
                         startsWith(message, "Failed to open database '" + damaged + "': ");
      EXPECT_TRUE(clean) << "page " << p << " from byte " << header << ": " << message;
      refused += message != "same" && message != "changed";
    }
  }
  EXPECT_GE(refused, pages);
}

// A reader's fault while it reads the map (a page cut away, a page number
// leading outside the map) ends the read with a message naming the data
// base, and the handlers that were there are there again afterwards.
TEST(Lmdb, AFaultWhileReadingTheMapEndsTheReadOnly) {
  TempDir dir;
  const std::string path = dir.file("db");
  writeSample(path);
  const std::string cut = dir.file("cut");
  writeFile(cut, std::string(8192, 'x'));
  EXPECT_EQ(inChild([&] {
              Database db(path.c_str(), DATABASE_READ);
              struct sigaction mine = {}, seen = {};
              mine.sa_handler = [](int) { _exit(3); };
              sigaction(SIGBUS, &mine, nullptr);
              // A page of a file cut after it was mapped, and a page that may not be read.
              const int fd = ::open(cut.c_str(), O_RDONLY);
              const char* cutPage = static_cast<const char*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
              const char* noPage =
                  static_cast<const char*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
              if (ftruncate(::open(cut.c_str(), O_WRONLY), 0) != 0) return std::string("no cut");
              std::string out;
              for (const char* page : {cutPage + 4096, noPage, path.c_str()}) {
                out +=
                    messageOf([&] {
                      db.guarded([](void* p) { (void)*static_cast<const volatile char*>(p); }, const_cast<char*>(page));
                    }) +
                    "\n";
                sigaction(SIGBUS, nullptr, &seen);
                if (seen.sa_handler != mine.sa_handler) out += "handler lost\n";
              }
              return out;
            }),
            "The data base '" + path + "' changed while it was read: reading data.mdb raised Bus error\n" +
                "The data base '" + path + "' changed while it was read: reading data.mdb raised Segmentation fault\n" +
                "<no exception>\n");
}

// A data base rewritten in place while it is read with its lock file can
// lead LMDB's cursor to a page that is not there: the move fails naming the
// data base and LMDB's reason. Here the root's second child is pointed far
// beyond the file (LMDB's page layout: a 16-byte header with the flags at
// byte 10 and the nodes' offsets after it; a branch node's child page
// number in its first six bytes).
TEST(Lmdb, ACursorMoveThatFailsNamesTheDataBase) {
  TempDir dir;
  const std::string path = dir.file("db");
  writeSample(path);
  const std::string data = path + "/data.mdb";
  const std::string bytes = readFile(data);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<size_t> branches;
  for (size_t p = 2; p < bytes.size() / page; ++p) {
    uint16_t flags;
    std::memcpy(&flags, &bytes[p * page + 10], 2);
    if (flags == 0x01) branches.push_back(p);
  }
  ASSERT_EQ(branches.size(), 1u);
  uint16_t second;
  std::memcpy(&second, &bytes[branches[0] * page + 18], 2);
  EXPECT_EQ(inChild([&] {
              Database db(path.c_str(), DATABASE_READ);
              DbSession session(db);
              DbCursor c(session);
              const uint16_t far = 0x4000;
              const int fd = ::open(data.c_str(), O_WRONLY);
              if (pwrite(fd, &far, 2, off_t(branches[0] * page + second + 2)) != 2) return std::string("not written");
              ::close(fd);
              return messageOf([&] { c.skip(300); });
            }),
            "The data base '" + path +
                "' changed while it was read: LMDB failed to move its cursor (MDB_PAGE_NOTFOUND: Requested page not "
                "found)");
}

namespace {

// In a child, before a data base at path is opened: takes away the right to
// write into it, as for another user's folder of 0755 with files of 0644 (as
// root: the child turns into nobody, keeping root as its saved identity;
// otherwise the folder and its files are made read-only). False when the
// child cannot become nobody.
bool loseWriteAccess(const std::string& path) {
  if (geteuid() != 0) {
    for (const char* file : {"/data.mdb", "/lock.mdb"}) chmod((path + file).c_str(), 0444);
    return chmod(path.c_str(), 0555) == 0;
  }
  return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 0) == 0 && setresuid(65534, 65534, 0) == 0;
}

}  // namespace

// A data base in a folder that the user may read but not write (another
// user's folder of 0755 with files of 0644, as root: a child that turns
// into nobody; otherwise its own, made read-only), where LMDB cannot open
// lock.mdb for writing, is read without it; a write to its data file is
// then noticed at the next read.
TEST(Lmdb, ReadOnlyFolderIsReadWithoutItsLockFile) {
  TempDir dir;
  const std::string path = dir.file("db");
  const auto records = writeSample(path);
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  const bool root = geteuid() == 0;
  const std::string data = path + "/data.mdb";
  const std::string outcome = inChild([&] {
    if (!loseWriteAccess(path)) return std::string("cannot become nobody");
    Database db(path.c_str(), DATABASE_READ);
    DbSession session(db);
    std::map<std::string, std::string> read;
    DbCursor c(session);
    for (int k = 0; k < 10; ++k, c.seek(MDB_NEXT))
      read[std::string(static_cast<char*>(c.key.mv_data), c.key.mv_size)] =
          std::string(static_cast<char*>(c.value.mv_data), c.value.mv_size);
    std::string out = db.locked ? "locked" : "unlocked";
    out += read == std::map<std::string, std::string>(records.begin(), std::next(records.begin(), 10)) ? ", same"
                                                                                                       : ", changed";
    if (root ? seteuid(0) != 0 : chmod(data.c_str(), 0644) != 0) return out + ", cannot write";
    if (utimensat(AT_FDCWD, data.c_str(), nullptr, 0) != 0) return out + ", not written";
    return out + ", " + messageOf([&] { c.seek(MDB_NEXT); });
  });
  if (outcome == "cannot become nobody") GTEST_SKIP() << "the test cannot take another user's identity";
  EXPECT_EQ(outcome, "unlocked, same, The data base '" + path +
                         "' changed while it was read: data.mdb was written to, and it is read without a lock file");
}

// Every change of a file's names while it is read is read on, with the
// bytes as written: a rename away and back (also with a read between), a
// hard link made and removed, another of its links renamed, the link of a
// snapshot (cp -al) removed and made again; so for a data file and for the
// data file of a data base read without its lock file. A rewrite at the
// same length that puts the times back ends the read, also beside a change
// of names. The times are set into the past before the open, where the
// rewrite puts them back.
TEST(DataFiles, ChangesOfNamesAreReadOnARewriteIsNot) {
  using Step = std::function<void(const std::string&)>;  // on the file's path
  auto must = [](bool done, const std::string& what) {
    if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
  };
  auto move = [&](const std::string& from, const std::string& to) {
    must(rename(from.c_str(), to.c_str()) == 0, "mv");
  };
  auto link = [&](const std::string& from, const std::string& to) {
    must(::link(from.c_str(), to.c_str()) == 0, "ln");
  };
  auto drop = [&](const std::string& path) { must(unlink(path.c_str()) == 0, "rm"); };
  // The file's link in a snapshot of its folder (cp -al).
  auto snapshot = [](const std::string& path) { return path.substr(0, path.rfind('/')) + "/snapshot"; };
  // One byte in the middle changed in place; the mode and the times put
  // back.
  const Step rewrite = [&](const std::string& path) {
    struct stat st;
    must(stat(path.c_str(), &st) == 0 && chmod(path.c_str(), st.st_mode | S_IWUSR) == 0, "chmod");
    const std::string bytes = readFile(path);
    const char changed = char(bytes[bytes.size() / 2] ^ 1);
    const int fd = open(path.c_str(), O_WRONLY);
    must(fd >= 0 && pwrite(fd, &changed, 1, off_t(bytes.size() / 2)) == 1 && close(fd) == 0, "rewrite");
    must(chmod(path.c_str(), st.st_mode & 07777) == 0, "chmod");
    setTimesPast(path);
  };
  struct Row {
    Step setup, first, second;  // before the open, after the first part read, after the second
    bool rewritten;
  };
  const std::map<std::string, Row> rows = {
      {"renamed away and back",
       {nullptr,
        [&](const std::string& f) {
          move(f, f + ".away");
          move(f + ".away", f);
        },
        nullptr, false}},
      {"renamed away, read, renamed back",
       {nullptr, [&](const std::string& f) { move(f, f + ".away"); },
        [&](const std::string& f) { move(f + ".away", f); }, false}},
      {"a hard link made and removed",
       {nullptr,
        [&](const std::string& f) {
          link(f, f + ".link");
          drop(f + ".link");
        },
        nullptr, false}},
      {"another link renamed",
       {[&](const std::string& f) { link(f, f + ".link"); },
        [&](const std::string& f) { move(f + ".link", f + ".moved"); }, nullptr, false}},
      {"a snapshot's link removed and made again",
       {[&](const std::string& f) {
          must(mkdir(snapshot(f).c_str(), 0755) == 0, "mkdir");
          link(f, snapshot(f) + "/file");
        },
        [&](const std::string& f) {
          drop(snapshot(f) + "/file");
          link(f, snapshot(f) + "/file");
        },
        nullptr, false}},
      {"rewritten", {nullptr, rewrite, nullptr, true}},
      {"rewritten, and renamed away and back",
       {nullptr,
        [&](const std::string& f) {
          rewrite(f);
          move(f, f + ".away");
          move(f + ".away", f);
        },
        nullptr, true}},
      {"rewritten, and a hard link made",
       {nullptr,
        [&](const std::string& f) {
          rewrite(f);
          link(f, f + ".link");
        },
        nullptr, true}},
  };
  // The step before part k (1 or 2) of a read, once the clock's tick has
  // passed, so that a rewrite moves the change time.
  auto stepBefore = [](const Row& row, size_t k, const std::string& path) {
    const Step& step = k == 1 ? row.first : row.second;
    if (k == 0 || !step) return;
    if (access(path.c_str(), F_OK) == 0) awaitNextTick(path);
    step(path);
  };
  const std::string restamped = std::string(FileStamp::restamped);
  for (const auto& row : rows) {
    TempDir dir;
    const std::string path = dir.file("test_batch.bin"), bytes = "0123456789abcdefghijklmnopqrstuvwxyz";
    writeFile(path, bytes);
    writeFile(dir.file("earlier"), "0");
    if (row.second.setup) row.second.setup(path);
    setTimesPast(path);
    {
      // An earlier data file's notes of a write, left unread in the watch
      // that the next one takes over.
      DataFile earlier(dir.file("earlier"));
      writeFile(dir.file("earlier"), "0");
    }
    const std::string read = [&] {
      try {
        DataFile file(path);
        std::string part, all;
        for (size_t k = 0; k < 3; ++k) {
          stepBefore(row.second, k, path);
          part.resize(12);
          file.read(&part[0], part.size(), 12 * k);
          all += part;
        }
        return all;
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }();
    EXPECT_EQ(read,
              row.second.rewritten ? "The data file '" + path + "' changed while it was read: its " + restamped : bytes)
        << row.first;

    const std::string db = dir.file("db"), data = db + "/data.mdb";
    const auto records = writeSample(db);
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    if (row.second.setup) row.second.setup(data);
    setTimesPast(data);
    const bool root = geteuid() == 0;
    const std::string outcome = inChild([&] {
      if (!loseWriteAccess(db)) return std::string("cannot become nobody");
      Database base(db.c_str(), DATABASE_READ);
      if (base.locked) return std::string("locked");
      // The steps write into the folder: as the file's owner again.
      if (root ? seteuid(0) != 0 : chmod(db.c_str(), 0755) != 0) return std::string("cannot write");
      DbSession session(base);
      std::map<std::string, std::string> read;
      DbCursor c(session);
      for (size_t k = 0; k < 3; ++k) {
        stepBefore(row.second, k, data);
        for (size_t j = 0; j < 100 && !c.end; ++j, c.seek(MDB_NEXT))
          read[std::string(static_cast<char*>(c.key.mv_data), c.key.mv_size)] =
              std::string(static_cast<char*>(c.value.mv_data), c.value.mv_size);
      }
      return std::string(read == records ? "same" : "changed");
    });
    if (outcome == "cannot become nobody") continue;  // the data file's half has run
    EXPECT_EQ(outcome, row.second.rewritten ? "The data base '" + db + "' changed while it was read: data.mdb's " +
                                                  restamped + ", and it is read without a lock file"
                                            : "same")
        << row.first << " (data base)";
  }
}

// A data file that is a named pipe would block the open (with no other end,
// for as long as nobody opens one), a directory or a device reads as nothing
// useful: each opener of data files refuses them, without blocking.
TEST(Files, DataFilesMustBeRegular) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string db = dir.file("db");  // a data base whose data file is a named pipe
  ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((db + "/data.mdb").c_str(), 0600), 0);
  const std::map<std::string, std::function<void(const std::string&)>> openers = {
      {"data", [](const std::string& path) { DataFile f(path); }},
      {"read", [](const std::string& path) { CFile(std::ios::in | std::ios::binary).openRegular(path.c_str()); }},
      {"write", [](const std::string& path) { CFile(std::ios::out | std::ios::binary).openRegular(path.c_str()); }},
      {"lmdb", [](const std::string& path) { Database(path.c_str(), DATABASE_READ); }},
  };
  const std::map<std::string, std::string> expected = {
      {"fifo", fifo + " is not a regular file"},
      {"dir", dir.path + " is a directory, not a file"},
      {"/dev/null", "/dev/null is not a regular file"},
  };
  for (auto& opener : openers) {
    for (auto& target : expected) {
      const std::string path = target.first == "fifo" ? fifo : target.first == "dir" ? dir.path : target.first;
      std::string message = target.second;
      if (opener.first == "lmdb") {
        if (path == dir.path) continue;  // a directory is what a data base is
        message = "Failed to open database '" + path + "': not a directory";
      }
      EXPECT_EQ(inChild([&] {
                  opener.second(path);
                  return std::string("opened");
                }),
                message)
          << opener.first << " " << path;
    }
  }
  EXPECT_EQ(inChild([&] {
              Database d(db.c_str(), DATABASE_READ);
              return std::string("opened");
            }),
            db + "/data.mdb is not a regular file");

  // Regular files open as usual; writing replaces.
  const std::string file = dir.file("file");
  writeFile(file, "old contents");
  {
    CFile out(std::ios::out | std::ios::binary);
    out.openRegular(file.c_str());
    out.write("new", 3);
    out.commit();
  }
  EXPECT_EQ(readFile(file), "new");
  CFile in(std::ios::in | std::ios::binary);
  in.openRegular(file.c_str());
  EXPECT_EQ(in.path, file);
  EXPECT_EQ(in.size(), 3);
  EXPECT_EQ(messageOf([&] { CFile(std::ios::in).openRegular(dir.file("missing").c_str()); }),
            "failed to open " + dir.file("missing") + ": No such file or directory.");
}
