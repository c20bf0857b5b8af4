// Outputs whose replacement by a rename would change the file (its other
// names, its owner, its mode bits, a mount on it) or cannot be made (a folder
// without a free inode) are written in place, and failures name the reason;
// a name replaced while an output is opened, a kill at each step of a
// commit and a long jump out of an open leave every file whole and nothing
// open.
#include "testbind.h"
#include "testfiles.h"
#include "inc/vexdb.h"
#include "inc/vexentry.h"
#include "inc/vexfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <setjmp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

using namespace vex;
using vextest::inChild;
using vextest::messageOf;
using vextest::openDescriptors;
using vextest::readFile;
using vextest::run;
using vextest::TempDir;
using vextest::writeFile;

namespace {

std::string listing(const std::string& folder) { return run("ls -A '" + folder + "'"); }

// ---- Faults at the file system's calls ----
//
// The outputs call the C library's open, openat, renameat, renameat2,
// unlinkat and flock; the definitions below take their place in this program and
// pass every call to the kernel. An armed fault runs its action at one call of a
// kind (or at each), just before or after the kernel's, or fails that
// call: an output's steps are then ended, or its name changed, at an exact
// point, with no timing.
enum CallKind { OPEN, RENAME, UNLINK, LOCK };

struct Fault {
  CallKind kind;
  int flags;                     // the call's flags include all of these (openat's, renameat2's)
  std::function<void()> action;  // (none: fail instead)
  int at = 1;                    // the matching call that runs the action, counted from 1; 0: each
  bool after = false;            // after the kernel's call rather than before
  int fail = 0;                  // instead of the kernel's call, fail with this errno
  int seen = 0;

  Fault(CallKind kind, int flags, std::function<void()> action = {}) : kind(kind), flags(flags), action(action) {}
};

std::vector<Fault*> gFaults;

// Runs the armed faults' actions that fall here; the errno that the call
// is to fail with instead (0: none). The actions run disarmed: their own
// calls pass.
int fire(CallKind kind, int flags, bool after) {
  int fail = 0;
  for (Fault* fault : gFaults) {
    if (fault->kind != kind || (flags & fault->flags) != fault->flags) continue;
    if (!after) ++fault->seen;
    if (fault->at != 0 && fault->seen != fault->at) continue;
    if (fault->fail != 0 && !after) fail = fault->fail;
    if (fault->action && fault->after == after) {
      const int error = errno;
      std::vector<Fault*> armed;
      armed.swap(gFaults);
      fault->action();
      armed.swap(gFaults);
      errno = error;
    }
  }
  return fail;
}

long passCall(CallKind kind, int flags, const std::function<long()>& call) {
  if (const int fail = fire(kind, flags, false)) {
    errno = fail;
    return -1;
  }
  const long rc = call();
  fire(kind, flags, true);
  return rc;
}

// Arms the faults given (null: none) until the end of the scope.
struct Armed {
  explicit Armed(std::initializer_list<Fault*> faults) {
    for (Fault* fault : faults) {
      if (fault != nullptr) gFaults.push_back(fault);
    }
  }
  ~Armed() { gFaults.clear(); }
};

// The mode that an open passes only when it may create a file.
mode_t modeArgument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArgument(flags, args);
  va_end(args);
  return int(passCall(OPEN, flags, [&] { return ::syscall(SYS_openat, AT_FDCWD, path, flags, mode); }));
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArgument(flags, args);
  va_end(args);
  return int(passCall(OPEN, flags, [&] { return ::syscall(SYS_openat, dir, path, flags, mode); }));
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  return int(passCall(RENAME, 0, [&] { return ::syscall(SYS_renameat2, fromDir, from, toDir, to, 0); }));
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
  return int(passCall(RENAME, int(flags), [&] { return ::syscall(SYS_renameat2, fromDir, from, toDir, to, flags); }));
}

extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
  return int(passCall(UNLINK, flags, [&] { return ::syscall(SYS_unlinkat, dir, path, flags); }));
}

extern "C" int flock(int fd, int operation) noexcept {
  return int(passCall(LOCK, operation, [&] { return ::syscall(SYS_flock, fd, operation); }));
}

namespace {

// Writes text to path as an output and commits it.
void writeOutput(const std::string& path, const std::string& text) {
  CFile out(std::ios::out | std::ios::binary);
  out.open(path.c_str(), false);
  out.write(text.data(), text.size());
  out.commit();
}

struct stat statOf(const std::string& path) {
  struct stat st = {};
  ::stat(path.c_str(), &st);
  return st;
}

// What a test in a child reports when the system does not allow its set-up.
const std::string SKIP = "skip: ";

// Runs f in a child with mounts of its own, which vanish with the child.
template <typename F>
std::string withOwnMounts(F f) {
  return inChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return SKIP + "mounts need a mount namespace of our own (root)";
    }
    return f();
  });
}

std::string mountTmpfs(const std::string& at, const std::string& options) {
  if (::mkdir(at.c_str(), 0755) != 0 || ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return SKIP + "tmpfs " + options + " cannot be mounted";
  }
  return "";
}

}  // namespace

// Every name of a hard-linked file sees the new content, as after a
// truncating write; until the commit the file keeps its content, and an
// output given up leaves it as it was. Nothing is made beside it.
TEST(Outputs, HardLinkedFileWrittenInPlace) {
  TempDir dir;
  const std::string model = dir.file("model"), other = dir.file("other");
  writeFile(model, "old model\n");
  ASSERT_EQ(::link(model.c_str(), other.c_str()), 0);
  const struct stat before = statOf(model);
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "support vector " + std::to_string(i) + "\n";
  {
    CTextFile out(std::ios::out);
    out.open(model.c_str(), false);
    out.write(text.data(), text.size());
    out.stream.flush();
    EXPECT_EQ(readFile(model), "old model\n");
    EXPECT_EQ(listing(dir.path), "model\nother\n");
  }
  EXPECT_EQ(readFile(model), "old model\n");

  writeOutput(other, text);
  const struct stat after = statOf(model);
  EXPECT_EQ(readFile(model), text);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(listing(dir.path), "model\nother\n");

  // A write that fails before the commit (the file size limit) leaves it too.
  EXPECT_EQ(inChild([&] {
              std::signal(SIGXFSZ, SIG_IGN);
              struct rlimit limit = {4096, 4096};
              ::setrlimit(RLIMIT_FSIZE, &limit);
              writeOutput(model, std::string(10000, 'x'));
              return std::string("written");
            }),
            "failed writing to file: " + model + ": File too large");
  EXPECT_EQ(readFile(other), text);
}

// A replacement keeps every mode bit of the file it replaces: set-user-ID,
// set-group-ID and sticky too.
TEST(Outputs, ReplacementKeepsEveryModeBit) {
  TempDir dir;
  for (mode_t mode : {07755, 04700, 02640, 01600}) {
    const std::string path = dir.file("mode" + std::to_string(mode));
    writeFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    writeOutput(path, "new");
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(statOf(path).st_mode & 07777, mode) << std::oct << mode;
  }
}

// A writer that cannot give a new file the target's owner and group (not
// root, the file a colleague's) writes the file in place: it stays the
// colleague's. A rename would have made it the writer's, or failed in a
// sticky folder after all the work. The writer's own file is still replaced,
// unless its folder takes no new file.
TEST(Outputs, FileOfAnotherOwnerWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "writers of other users need root to be made";
  const uid_t writer = 61001, colleague = 61002;
  const gid_t group = 61000;
  // With fs.protected_regular a writer may not open another's file in a
  // world-writable sticky folder, in place or otherwise (as truncating
  // writers cannot).
  std::ifstream sysctl("/proc/sys/fs/protected_regular");
  int protectedRegular = 0;
  sysctl >> protectedRegular;
  struct Case {
    const char* name;
    mode_t folder;
    uid_t owner;
    uid_t by;
    bool inPlace;
  };
  const Case cases[] = {
      {"group folder", 02775, colleague, writer, true},
      {"sticky folder", 01777, colleague, writer, true},
      {"own file in a sticky folder", 01777, writer, writer, false},
      {"own file in a folder the writer cannot write", 0755, writer, writer, true},
      {"root replacing", 02775, colleague, 0, false},
  };
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  for (const Case& c : cases) {
    const std::string folder = dir.file(c.name), path = folder + "/model";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    writeFile(path, "old");
    ASSERT_EQ(::chown(path.c_str(), c.owner, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    const ino_t before = statOf(path).st_ino;
    const std::string result = inChild([&] {
      if (c.by != 0 && (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
                        ::setresuid(c.by, c.by, c.by) != 0)) {
        return std::string("cannot become the writer");
      }
      writeOutput(path, "new");
      return std::string("written");
    });
    const struct stat st = statOf(path);
    if (c.folder == 01777 && c.owner != c.by && protectedRegular != 0) {
      EXPECT_EQ(result, "failed to open " + path + ": Permission denied.") << c.name;
      EXPECT_EQ(readFile(path), "old") << c.name;
    } else {
      EXPECT_EQ(result, "written") << c.name;
      EXPECT_EQ(readFile(path), "new") << c.name;
    }
    EXPECT_EQ(st.st_uid, c.owner) << c.name;
    EXPECT_EQ(st.st_gid, group) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0664u) << c.name;
    EXPECT_EQ(st.st_ino == before, c.inPlace) << c.name;
    EXPECT_EQ(listing(folder), "model\n") << c.name;
  }
}

// A file mounted on its name (a container's volume) cannot be renamed over,
// and a folder without a free inode takes no new file: both are written in
// place. A new file in the full folder is refused at once, and a write that
// finds the disk full names the reason.
TEST(Outputs, MountedFilesAndFullFileSystems) {
  TempDir dir;
  const std::string result = withOwnMounts([&] {
    std::string out;
    const std::string volume = dir.file("volume"), model = dir.file("model");
    writeFile(volume, "old");
    writeFile(model, "");
    if (::mount(volume.c_str(), model.c_str(), nullptr, MS_BIND, nullptr) != 0) return SKIP + "no bind mount";
    writeOutput(model, "new");
    out += "bind mount: " + readFile(volume) + ", " + listing(dir.path);

    const std::string inodes = dir.file("inodes");
    std::string failed = mountTmpfs(inodes, "size=1m,nr_inodes=3");
    if (!failed.empty()) return failed;
    writeFile(inodes + "/out", "old");
    writeFile(inodes + "/filler", "");  // the root, out and filler: no inode left
    writeOutput(inodes + "/out", "new");
    out += "no inode: " + readFile(inodes + "/out") + ", " + messageOf([&] { writeOutput(inodes + "/new", "x"); });

    const std::string full = dir.file("full");
    failed = mountTmpfs(full, "size=64k");
    if (!failed.empty()) return failed;
    writeFile(full + "/out", "old");
    out += "\nfull: " + messageOf([&] { writeOutput(full + "/out", std::string(200000, 'x')); });
    out += ", " + readFile(full + "/out") + ", " + listing(full);
    // Written in place, the file is cut when the disk fills during the
    // write, and the message says so.
    if (::link((full + "/out").c_str(), (full + "/link").c_str()) != 0) return std::string("no link");
    out += "\nin place: " + messageOf([&] { writeOutput(full + "/out", std::string(200000, 'x')); });
    const size_t left = readFile(full + "/link").size();
    out += left > 0 && left < 200000 ? ", cut" : ", " + std::to_string(left) + " bytes";
    return out;
  });
  if (result.compare(0, SKIP.size(), SKIP) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result,
            "bind mount: new, model\nvolume\n" + std::string("no inode: new, failed to open ") +
                dir.file("inodes/new") +
                ": No space left on device.\nfull: failed writing to file: " + dir.file("full/out") +
                ": No space left on device, old, out\n\nin place: failed writing to file: " + dir.file("full/out") +
                ": No space left on device; " + dir.file("full/out") + " is now incomplete, cut");
}

namespace {

// The access control list and the extended attributes of path, as getfacl
// and getfattr list them.
std::string attributesOf(const std::string& path) {
  return run("getfacl -cp '" + path + "' 2>&1; getfattr -d '" + path + "' 2>&1 | tail -n +2");
}

bool haveAclTools() { return run("command -v setfacl getfattr >/dev/null && echo yes") == "yes\n"; }

}  // namespace

// A replacement keeps the access control list, the extended attributes and
// the inode flags of the file it replaces, as they were when the output was
// opened; one inherited from the folder's default list is not added to a
// file that had none. Where they cannot be read (a file its writer may not
// read) the file is written in place.
TEST(Outputs, ReplacementKeepsAccessControlListAndAttributes) {
  if (!haveAclTools()) GTEST_SKIP() << "setfacl and getfattr are missing (Debian's acl and attr)";
  TempDir dir;
  const std::string model = dir.file("model");
  writeFile(model, "old");
  ASSERT_EQ(::chmod(model.c_str(), 0600), 0);
  if (run("setfacl -m u:nobody:r '" + model + "' && setfattr -n user.note -v kept '" + model + "' && echo ok") !=
      "ok\n") {
    GTEST_SKIP() << "the file system takes no access control list or user attribute";
  }
  const std::string before = attributesOf(model);
  const ino_t inode = statOf(model).st_ino;
  writeOutput(model, "new");
  EXPECT_EQ(readFile(model), "new");
  EXPECT_NE(statOf(model).st_ino, inode);  // replaced, not written in place
  EXPECT_EQ(attributesOf(model), before);
  EXPECT_NE(before.find("user:nobody:r--"), std::string::npos);
  EXPECT_NE(before.find("user.note=\"kept\""), std::string::npos);

  // Changed while the output is written: read once, at the open.
  {
    CFile out(std::ios::out);
    out.open(model.c_str(), false);
    out.write("newer", 5);
    run("setfacl -m u:nobody:rw '" + model + "'");
    out.commit();
  }
  EXPECT_EQ(attributesOf(model), before);

  // The flags of chattr that a write in place keeps (d, A, S), where the
  // file system has them.
  if (run("chattr +d +A +S '" + model + "' 2>/dev/null && echo ok") == "ok\n") {
    const std::string flags = run("lsattr '" + model + "'");
    writeOutput(model, "flagged");
    EXPECT_EQ(run("lsattr '" + model + "'"), flags);
    EXPECT_NE(flags.find("dA"), std::string::npos) << flags;
  }

  const std::string shared = dir.file("shared"), plain = shared + "/plain";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  run("setfacl -d -m u:nobody:rwx '" + shared + "'");
  writeFile(plain, "old");
  run("setfacl -b '" + plain + "'");
  const std::string without = attributesOf(plain);
  writeOutput(plain, "new");
  EXPECT_EQ(attributesOf(plain), without);

  if (::geteuid() == 0) {
    const std::string unreadable = dir.file("unreadable");
    writeFile(unreadable, "old");
    run("setfattr -n user.note -v kept '" + unreadable + "'");
    ASSERT_EQ(::chown(unreadable.c_str(), 61003, 61003), 0);
    ASSERT_EQ(::chmod(unreadable.c_str(), 0200), 0);
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    const ino_t was = statOf(unreadable).st_ino;
    EXPECT_EQ(inChild([&] {
                if (::setresgid(61003, 61003, 61003) != 0 || ::setresuid(61003, 61003, 61003) != 0) return "no user";
                writeOutput(unreadable, "new");
                return "written";
              }),
              "written");
    EXPECT_EQ(readFile(unreadable), "new");
    EXPECT_EQ(statOf(unreadable).st_ino, was);
    EXPECT_NE(attributesOf(unreadable).find("user.note=\"kept\""), std::string::npos);
  }
  EXPECT_EQ(listing(dir.path), "model\nshared\n" + std::string(::geteuid() == 0 ? "unreadable\n" : ""));
}

// The output's folder is held from the start: renamed while the output is
// written, the output lands in it under its new name, and nothing is left.
TEST(Outputs, OutputLandsInTheFolderItStartedIn) {
  TempDir dir;
  const std::string run0 = dir.file("run"), moved = dir.file("run.moved");
  ASSERT_EQ(::mkdir(run0.c_str(), 0755), 0);
  CFile out(std::ios::out);
  out.open((run0 + "/out").c_str(), false);
  out.write("whole", 5);
  ASSERT_EQ(::rename(run0.c_str(), moved.c_str()), 0);
  out.commit();
  EXPECT_EQ(readFile(moved + "/out"), "whole");
  EXPECT_EQ(listing(moved), "out\n");
  EXPECT_EQ(listing(dir.path), "run.moved\n");
}

// Outputs committed together: when one cannot be completed (here the file
// size limit) or put in place, no target is replaced and nothing hidden
// stays.
TEST(Outputs, TwoOutputsReplacedTogetherOrNeither) {
  TempDir dir;
  const std::string data = dir.file("data"), range = dir.file("range");
  writeFile(data, "old data");
  writeFile(range, "old range");
  EXPECT_EQ(inChild([&] {
              std::signal(SIGXFSZ, SIG_IGN);
              CFile first(std::ios::out), second(std::ios::out);
              first.open(data.c_str(), false);
              second.open(range.c_str(), false);
              first.write("new data", 8);
              struct rlimit limit = {4096, 4096};
              ::setrlimit(RLIMIT_FSIZE, &limit);
              const std::string big(10000, 'x');
              second.write(big.data(), big.size());
              commitOutputs({&first, &second});
              return std::string("committed");
            }),
            "failed writing to file: " + range + ": File too large");
  EXPECT_EQ(readFile(data), "old data");
  EXPECT_EQ(readFile(range), "old range");
  EXPECT_EQ(listing(dir.path), "data\nrange\n");

  // The second rename fails (a folder took its name once the outputs were
  // open): the first target is put back, the same file with its old
  // content, or removed again when it did not exist.
  for (bool existed : {true, false}) {
    if (!existed) {
      ASSERT_EQ(::unlink(data.c_str()), 0);
    }
    const ino_t inode = statOf(data).st_ino;
    {
      CFile first(std::ios::out), second(std::ios::out);
      first.open(data.c_str(), false);
      second.open(range.c_str(), false);
      first.write("new data", 8);
      second.write("new range", 9);
      ASSERT_EQ(::unlink(range.c_str()), 0);
      ASSERT_EQ(::mkdir(range.c_str(), 0755), 0);
      EXPECT_EQ(messageOf([&] { commitOutputs({&first, &second}); }),
                "failed writing to file: " + range + ": Is a directory");
    }
    EXPECT_EQ(listing(dir.path), existed ? "data\nrange\n" : "range\n");
    if (existed) {
      EXPECT_EQ(readFile(data), "old data");
      EXPECT_EQ(statOf(data).st_ino, inode);
    }
    ASSERT_EQ(::rmdir(range.c_str()), 0);
    writeFile(range, "old range");
  }

  CFile first(std::ios::out), second(std::ios::out), unopened(std::ios::out);
  first.open(data.c_str(), false);
  second.open(range.c_str(), false);
  first.write("new data", 8);
  second.write("new range", 9);
  commitOutputs({&first, &unopened, &second});
  EXPECT_EQ(readFile(data), "new data");
  EXPECT_EQ(readFile(range), "new range");
  EXPECT_EQ(listing(dir.path), "data\nrange\n");

  // A folder that took the first name is not exchanged away: it stays, and
  // the commit fails on it as a rename would. Where the file system cannot
  // exchange two names, nothing is kept: the first target stays new when
  // the second rename fails, and the message says so.
  Fault noExchange(RENAME, RENAME_EXCHANGE);
  noExchange.fail = EINVAL;
  noExchange.at = 0;
  for (bool exchanges : {true, false}) {
    const std::string taken = exchanges ? data : range;
    {
      CFile first(std::ios::out), second(std::ios::out);
      first.open(data.c_str(), false);
      second.open(range.c_str(), false);
      first.write("newer data", 10);
      second.write("newer range", 11);
      ASSERT_EQ(::unlink(taken.c_str()), 0);
      ASSERT_EQ(::mkdir(taken.c_str(), 0755), 0);
      Armed armed({exchanges ? nullptr : &noExchange});
      EXPECT_EQ(messageOf([&] { commitOutputs({&first, &second}); }),
                "failed writing to file: " + taken + ": Is a directory" +
                    (exchanges ? ""
                               : "; " + data +
                                     " stays new: its file system cannot exchange two names, so its old file was not "
                                     "kept"));
    }
    EXPECT_EQ(listing(dir.path), "data\nrange\n");
    EXPECT_EQ(listing(taken), "");
    EXPECT_EQ(readFile(exchanges ? range : data), exchanges ? "new range" : "newer data");
    ASSERT_EQ(::rmdir(taken.c_str()), 0);
    writeFile(taken, "new");
  }
}

// An append-only or immutable output is refused when it is opened, before
// any work; in an append-only folder, where nothing can be renamed or
// removed, an output is written in place.
TEST(Outputs, AppendOnlyPlaces) {
  TempDir dir;
  const std::string file = dir.file("appended"), folder = dir.file("folder");
  writeFile(file, "old");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  writeFile(folder + "/out", "old");
  if (run("chattr +a '" + file + "' '" + folder + "' 2>/dev/null && echo ok") != "ok\n") {
    GTEST_SKIP() << "chattr +a is not allowed here (it needs CAP_LINUX_IMMUTABLE and a file system that has it)";
  }
  CFile refused(std::ios::out);
  EXPECT_EQ(messageOf([&] { refused.open(file.c_str(), false); }), "failed to open " + file + ": Operation not permitted.");
  const ino_t inode = statOf(folder + "/out").st_ino;
  writeOutput(folder + "/out", "new");
  writeOutput(folder + "/fresh", "fresh");
  const std::string folderListing = listing(folder);
  run("chattr -a '" + file + "' '" + folder + "'");
  EXPECT_EQ(readFile(file), "old");
  EXPECT_EQ(readFile(folder + "/out"), "new");
  EXPECT_EQ(statOf(folder + "/out").st_ino, inode);
  EXPECT_EQ(readFile(folder + "/fresh"), "fresh");
  EXPECT_EQ(folderListing, "fresh\nout\n");
}

// A name that another file takes while the output is opened (another
// writer's whole model renamed onto it) is looked at again: the output is
// staged over the file now there, which stays whole until the commit
// replaces it, and is kept when the output is given up. At the open of the
// file's identity, at the open of a file written in place (two names), and
// at the direct open of a pipe. A name replaced at every look is refused.
TEST(Outputs, NameReplacedWhileOpenedIsNeverCut) {
  TempDir dir;
  const std::string model = dir.file("model"), theirs = dir.file("theirs"), other = dir.file("other");
  struct Case {
    const char* name;
    std::string setup;  // what the name is at the first look
    int flags;          // of the open at which the name is replaced
  };
  const Case cases[] = {
      {"identity", "file", O_NOFOLLOW | O_NONBLOCK},
      {"in place", "two names", O_WRONLY | O_NONBLOCK},
      {"direct", "pipe", O_WRONLY | O_NOCTTY},
  };
  for (const Case& c : cases) {
    for (bool commit : {false, true}) {
      ::unlink(model.c_str());
      ::unlink(other.c_str());
      int reader = -1;  // so that a writer's open of the pipe does not wait
      if (c.setup == "pipe") {
        ASSERT_EQ(::mkfifo(model.c_str(), 0644), 0);
        reader = int(::syscall(SYS_openat, AT_FDCWD, model.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      } else {
        writeFile(model, "old");
        if (c.setup == "two names") {
          ASSERT_EQ(::link(model.c_str(), other.c_str()), 0);
        }
      }
      writeFile(theirs, "their whole model");
      Fault fault(OPEN, c.flags, [&] { ::rename(theirs.c_str(), model.c_str()); });
      {
        CFile out(std::ios::out);
        {
          Armed armed({&fault});
          out.open(model.c_str(), false);
        }
        out.write("ours", 4);
        out.stream.flush();
        EXPECT_NE(::access(theirs.c_str(), F_OK), 0) << c.name << ": renamed onto the name";
        EXPECT_EQ(readFile(model), "their whole model") << c.name;
        if (commit) out.commit();
      }
      if (reader >= 0) ::close(reader);
      EXPECT_EQ(readFile(model), commit ? "ours" : "their whole model") << c.name;
      EXPECT_EQ(listing(dir.path), c.setup == "two names" ? "model\nother\n" : "model\n") << c.name;
    }
  }

  int swaps = 0;
  Fault always(OPEN, O_NOFOLLOW | O_NONBLOCK, [&] {
    writeFile(theirs, "their model " + std::to_string(++swaps));
    ::rename(theirs.c_str(), model.c_str());
  });
  always.at = 0;
  CFile refused(std::ios::out);
  Armed armed({&always});
  EXPECT_EQ(messageOf([&] { refused.open(model.c_str(), false); }),
            "failed to open " + model + ": another file took its name each time it was opened.");
  EXPECT_EQ(readFile(model), "their model " + std::to_string(swaps));
  EXPECT_EQ(listing(dir.path), "model\n");
}

namespace {

// The hidden entries of folder, their random letters as XXXXXX, each with
// what it holds.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> found;
  std::istringstream names(run("ls -A '" + folder + "' | grep '^[.]'"));
  for (std::string name; std::getline(names, name);) {
    found.push_back(name.substr(0, name.size() - 6) + "XXXXXX=" + readFile(folder + "/" + name));
  }
  return found;
}

}  // namespace

// A kill at each step of a commit, of one output and of the two outputs
// that scale -s commits together: every target is whole under its name, old
// or new, with no other name; what stays beside it is hidden and names its
// output (the new content not yet renamed, or the old file that the first
// output's exchange put aside). A later run replaces the targets by a
// rename (they have one name each) and leaves those files as they were.
// Where the file system cannot exchange two names, nothing is kept aside.
TEST(Outputs, KillAtEachStepOfACommit) {
  struct Case {
    const char* name;
    bool both;       // the data and the range file, or the data alone
    bool exchanges;  // the file system can exchange two names
    int at;          // the rename call at which the kill comes
    bool after;
    const char* data;
    const char* range;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"one, before its rename", false, true, 1, false, "old data", "old range", {".data.XXXXXX=new data"}},
      {"one, after its rename", false, true, 1, true, "new data", "old range", {}},
      {"two, before the exchange", true, true, 1, false, "old data", "old range",
       {".data.XXXXXX=new data", ".range.XXXXXX=new range"}},
      {"two, between the renames", true, true, 2, false, "new data", "old range",
       {".data.XXXXXX=old data", ".range.XXXXXX=new range"}},
      {"two, after the last rename", true, true, 2, true, "new data", "new range", {".data.XXXXXX=old data"}},
      {"two without exchange, between the renames", true, false, 3, false, "new data", "old range",
       {".range.XXXXXX=new range"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string data = dir.file("data"), range = dir.file("range");
    writeFile(data, "old data");
    writeFile(range, "old range");
    const std::string ended = inChild([&] {
      CFile first(std::ios::out), second(std::ios::out);
      first.open(data.c_str(), false);
      first.write("new data", 8);
      if (c.both) {
        second.open(range.c_str(), false);
        second.write("new range", 9);
      }
      // Renames counted from the first, a refused exchange among them.
      Fault kill(RENAME, 0, [] { ::raise(SIGKILL); });
      kill.at = c.at;
      kill.after = c.after;
      Fault noExchange(RENAME, RENAME_EXCHANGE);
      noExchange.fail = c.exchanges ? 0 : EINVAL;
      noExchange.at = 0;
      Armed armed({&kill, &noExchange});
      commitOutputs({&first, &second});
      return std::string("committed");
    });
    EXPECT_EQ(ended, "signal Killed") << c.name;
    EXPECT_EQ(readFile(data), c.data) << c.name;
    EXPECT_EQ(readFile(range), c.range) << c.name;
    const std::vector<std::string> left = leftovers(dir.path);
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(run("find '" + dir.path + "' -type f -links +1"), "") << c.name;

    const ino_t before = statOf(data).st_ino;
    writeOutput(data, "later data");
    writeOutput(range, "later range");
    EXPECT_NE(statOf(data).st_ino, before) << c.name;
    EXPECT_EQ(leftovers(dir.path), left) << c.name;
  }
}

namespace {

// Opens data and range as two outputs with new content, runs between, and
// commits them together with the faults given armed; the commit's message.
std::string commitTwo(const std::string& data, const std::string& range, std::initializer_list<Fault*> faults,
                      const std::function<void()>& between = {}) {
  CFile first(std::ios::out), second(std::ios::out);
  first.open(data.c_str(), false);
  second.open(range.c_str(), false);
  first.write("new data", 8);
  second.write("new range", 9);
  if (between) between();
  Armed armed(faults);
  return messageOf([&] { commitOutputs({&first, &second}); });
}

// The one hidden entry of folder that begins with prefix ("" when none).
std::string hiddenEntry(const std::string& folder, const std::string& prefix) {
  std::string name = run("ls -A '" + folder + "' | grep '^" + prefix + "'");
  if (!name.empty()) name.pop_back();
  return name;
}

}  // namespace

// Outputs committed together lock their folder (the second run's commit
// waits: test_output_places.R), but a folder that cannot be locked (one
// the writer may not read, a network file system that refuses the lock)
// does not stop the commit.
TEST(Outputs, CommitGoesOnWithoutALockItCannotTake) {
  struct Case {
    const char* name;
    CallKind kind;
    int flags;
    int error;
  };
  const Case cases[] = {{"unreadable folder", OPEN, O_DIRECTORY, EACCES},
                        {"no lock service", LOCK, LOCK_EX, ENOLCK},
                        {"lock refused on a folder", LOCK, LOCK_EX, EBADF}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string data = dir.file("data"), range = dir.file("range");
    writeFile(data, "old data");
    writeFile(range, "old range");
    Fault refused(c.kind, c.flags);
    refused.fail = c.error;
    refused.at = 0;
    int locks = 0;
    Fault counted(LOCK, LOCK_EX, [&] { ++locks; });
    counted.at = 0;
    EXPECT_EQ(commitTwo(data, range, {&refused, &counted}), "<no exception>") << c.name;
    EXPECT_EQ(refused.seen, 1) << c.name;
    EXPECT_EQ(locks, c.kind == LOCK ? 1 : 0) << c.name;
    EXPECT_EQ(readFile(data), "new data") << c.name;
    EXPECT_EQ(readFile(range), "new range") << c.name;
    EXPECT_EQ(listing(dir.path), "data\nrange\n") << c.name;
  }
}

// A failed exchange fails the commit with both targets old and nothing
// hidden left; only a file system that cannot exchange two names has the
// two renamed one after the other.
TEST(Outputs, FailedExchangeLeavesBothOld) {
  struct Case {
    int error;
    bool renamed;
  };
  const Case cases[] = {{EIO, false},   {EACCES, false}, {EXDEV, false}, {ENOSPC, false},
                        {EINVAL, true}, {ENOSYS, true},  {ENOTSUP, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string data = dir.file("data"), range = dir.file("range");
    writeFile(data, "old data");
    writeFile(range, "old range");
    Fault refused(RENAME, RENAME_EXCHANGE);
    refused.fail = c.error;
    refused.at = 0;
    EXPECT_EQ(commitTwo(data, range, {&refused}),
              c.renamed ? "<no exception>" : "failed writing to file: " + data + ": " + std::strerror(c.error))
        << std::strerror(c.error);
    EXPECT_EQ(readFile(data), c.renamed ? "new data" : "old data") << std::strerror(c.error);
    EXPECT_EQ(readFile(range), c.renamed ? "new range" : "old range") << std::strerror(c.error);
    EXPECT_EQ(listing(dir.path), "data\nrange\n") << std::strerror(c.error);
  }
}

// What cannot be undone or removed is named with where it is: an old file
// that cannot be put back when the later rename fails (a folder took its
// name), a target that did not exist and cannot be removed again, a target
// written in place before that rename, and, once both are in place, an old
// file kept aside that cannot be removed (a warning: the outputs are
// committed).
TEST(Outputs, WhatCannotBeUndoneIsNamed) {
  struct Case {
    const char* name;
    bool existed;    // the data file was there before
    bool blocked;    // a folder takes the range file's name before the commit
    bool linked;     // the data file has a second name: it is written in place
    CallKind kind;   // the call that fails with EIO (none when linked)
    int flags;
    int at;
    std::string message;  // <range>, <data> and <hidden> (the file left beside data) stand for their paths
    std::string printed;
  };
  const Case cases[] = {
      {"exchange back", true, true, false, RENAME, RENAME_EXCHANGE, 2,
       "failed writing to file: <range>: Is a directory; <data> stays new: its old file could not be put back "
       "(Input/output error) and is left as <hidden>",
       ""},
      // The range file's new file is removed first.
      {"removal of a new target", false, true, false, UNLINK, 0, 2,
       "failed writing to file: <range>: Is a directory; the new <data> could not be removed again (Input/output error)",
       ""},
      {"removal of the old file", true, false, false, UNLINK, 0, 1, "<no exception>",
       "Warning: the old <data> could not be removed (Input/output error): it is left as <hidden>\n"},
      {"written in place", true, true, true, UNLINK, 0, 1,
       "failed writing to file: <range>: Is a directory; <data> stays new: it was written in place", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string data = dir.file("data"), range = dir.file("range");
    if (c.existed) writeFile(data, "old data");
    if (c.linked) {
      ASSERT_EQ(::link(data.c_str(), dir.file("link").c_str()), 0);
    }
    writeFile(range, "old range");
    Fault failing(c.kind, c.flags);
    failing.fail = EIO;
    failing.at = c.at;
    vextest::clearPrinted();
    const std::string message = commitTwo(data, range, {c.linked ? nullptr : &failing}, [&] {
      if (!c.blocked) return;
      ::unlink(range.c_str());
      ::mkdir(range.c_str(), 0755);
    });
    const std::string hidden = hiddenEntry(dir.path, ".data.");
    const auto named = [&](std::string text) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"<range>", range}, {"<data>", data},
                                     {"<hidden>", dir.file(hidden)}}) {
        for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
      }
      return text;
    };
    EXPECT_EQ(message, named(c.message)) << c.name;
    EXPECT_EQ(vextest::printed(), named(c.printed)) << c.name;
    EXPECT_EQ(readFile(data), "new data") << c.name;
    // The old data file is where the message says, and nothing else is left.
    EXPECT_EQ(leftovers(dir.path), c.existed && !c.linked ? std::vector<std::string>{".data.XXXXXX=old data"}
                                                        : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(c.blocked ? listing(range) : readFile(range), c.blocked ? "" : "new range") << c.name;
  }
}

// A folder that turns read-only (or a disk that fails) between the write
// and the commit: the call fails with its targets as they were, and the
// text that the entry points report names every new file or data base it
// could not remove, each where it stays (and a data base that could not
// be removed again from its path).
TEST(Outputs, FailedCallNamesWhatItCouldNotRemove) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> call;
    std::vector<Fault> faults;  // each fails every call of its kind with EROFS
    std::string message;        // <dir>/ and <X> (a hidden entry's random letters) stand for what they name
    std::string listing;        // of the folder, random letters as XXXXXX
  };
  const auto output = [](const std::string& path, CFile& file) {
    file.open(path.c_str(), false);
    file.write("new", 3);
  };
  const Case cases[] = {
      {"one output",
       [&](const std::string& folder) {
         CFile model(std::ios::out);
         output(folder + "/model", model);
         model.commit();
       },
       {Fault(RENAME, 0), Fault(UNLINK, 0)},
       "failed writing to file: <dir>/model: Read-only file system; the new content of <dir>/model could not be "
       "removed (Read-only file system) and is left as <dir>/.model.<X>",
       ".model.XXXXXX=new\ndata=old\nmodel=old\nrange=old\n"},
      {"two outputs",
       [&](const std::string& folder) {
         CFile data(std::ios::out), range(std::ios::out);
         output(folder + "/data", data);
         output(folder + "/range", range);
         commitOutputs({&data, &range});
       },
       {Fault(RENAME, RENAME_EXCHANGE), Fault(UNLINK, 0)},
       "failed writing to file: <dir>/data: Read-only file system; the new content of <dir>/data could not be "
       "removed (Read-only file system) and is left as <dir>/.data.<X>; the new content of <dir>/range could not "
       "be removed (Read-only file system) and is left as <dir>/.range.<X>",
       ".data.XXXXXX=new\n.range.XXXXXX=new\ndata=old\nmodel=old\nrange=old\n"},
      // The first is in place when the second's rename fails.
      {"two data bases",
       [&](const std::string& folder) {
         StagedDatabase train((folder + "/train").c_str()), test((folder + "/test").c_str());
         commitDatabases(train, test);
       },
       {Fault(UNLINK, 0)},
       "Failed to create database director '<dir>/test': Read-only file system; the new <dir>/train could not be "
       "removed again (Read-only file system); the new content of <dir>/test could not be removed (Read-only file "
       "system) and is left as <dir>/.test.<X>",
       ".test.XXXXXX/\ndata=old\nmodel=old\nrange=old\ntrain/\n"},
  };
  TempDir dir;
  for (const char* target : {"model", "data", "range"}) writeFile(dir.file(target), "old");
  for (const Case& c : cases) {
    std::vector<Fault> faults = c.faults;
    Fault secondRename(RENAME, RENAME_NOREPLACE);
    secondRename.at = 2;
    secondRename.fail = EROFS;
    for (Fault& fault : faults) {
      fault.at = 0;
      fault.fail = EROFS;
    }
    char text[MESSAGE_SIZE];
    bool ok;
    {
      Armed armed({&secondRename});
      for (Fault& fault : faults) gFaults.push_back(&fault);
      ok = runGuarded([&] { c.call(dir.path); }, text, sizeof text);
    }
    std::string message = text;
    for (size_t at = 0; (at = message.find(dir.path + "/.", at)) != std::string::npos; ++at) {
      const size_t end = message.find_first_of(" ;", at);
      message.replace((end == std::string::npos ? message.size() : end) - 6, 6, "<X>");
    }
    for (size_t at; (at = message.find(dir.path + "/")) != std::string::npos;) {
      message.replace(at, dir.path.size() + 1, "<dir>/");
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(run("cd '" + dir.path +
                  "' && for f in $(ls -A); do if [ -d \"$f\" ]; then echo \"$f/\";"
                  " else echo \"$f=$(cat \"$f\")\"; fi; done | sed 's/^\\([.][a-z]*[.]\\)....../\\1XXXXXX/'"),
              c.listing)
        << c.name;
    run("cd '" + dir.path + "' && rm -rf .??* train test");
  }
}

namespace {

sigjmp_buf gJump;

// As R's handler of SIGPIPE: a long jump out of whatever the call was doing.
void jumpOut(int) { siglongjmp(gJump, 1); }

}  // namespace

// A call ended by a long jump from a signal handler runs no destructor: the
// next call closes every descriptor it opened and removes what it made,
// also where the signal came at the open of the target's identity or, held
// back, during the exclusive create of the new file (delivered as the
// signals are let through again).
TEST(Outputs, LongJumpAtAnOpenLeavesNothingOpen) {
  TempDir dir;
  const std::string model = dir.file("model");
  writeFile(model, "old");
  struct Point {
    const char* name;
    int flags;  // of the open after which the signal comes
  };
  for (const Point& point : {Point{"identity", O_NOFOLLOW | O_NONBLOCK}, Point{"new file", O_CREAT | O_EXCL}}) {
    EXPECT_EQ(inChild([&] {
                std::signal(SIGUSR1, jumpOut);
                const int before = openDescriptors();
                Fault signal(OPEN, point.flags, [] { ::raise(SIGUSR1); });
                signal.after = true;
                Armed armed({&signal});
                if (sigsetjmp(gJump, 1) == 0) {
                  (new CFile(std::ios::out))->open(model.c_str(), false);  // abandoned, never destroyed
                  return std::string("no jump");
                }
                removeAbandonedOutputs();
                return std::to_string(openDescriptors() - before) + " left open, " + listing(dir.path);
              }),
              "0 left open, model\n")
        << point.name;
  }
  EXPECT_EQ(readFile(model), "old");
}

// Two data bases committed together: a signal that comes after the first
// is in place waits until the second is too.
TEST(Outputs, SignalBetweenTwoDataBasesWaits) {
  TempDir dir;
  const std::string first = dir.file("first"), second = dir.file("second");
  EXPECT_EQ(inChild([&] {
              StagedDatabase a(first.c_str()), b(second.c_str());
              Fault terminate(RENAME, RENAME_NOREPLACE, [] { ::raise(SIGTERM); });
              terminate.after = true;
              Armed armed({&terminate});
              commitDatabases(a, b);
              return std::string("not ended");
            }),
            "signal Terminated");
  EXPECT_EQ(listing(dir.path), "first\nsecond\n");
}
