// Files and commands for tests: a scratch directory, whole-file reads and
// writes, the output of a shell command, and a call run in a child process.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vextest {

// A fresh directory below base ($TMPDIR or /tmp by default), removed with
// its contents afterwards.
class TempDir {
public:
  explicit TempDir(const std::string& base = "") {
    const char* tmp = std::getenv("TMPDIR");
    std::string root = !base.empty() ? base : std::string(tmp && *tmp ? tmp : "/tmp");
    std::string pattern = root + "/vexfiles.XXXXXX";
    char* made = mkdtemp(&pattern[0]);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path = made;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lower-case hexadecimal digits of bytes.
inline std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Standard output of command; status (when given) receives its exit status.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The descriptors open in this process, counted in the process itself: a
// command started to list them would race with the closing of its own
// pipe's end in this process.
inline int openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  int count = 0;
  while (const dirent* e = ::readdir(dir)) count += e->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the listing's own
}

// What f returns, or the message of its failure, computed in a child process
// so that a crash or a blocked call fails the test instead of ending or
// stopping it: a child still running after a minute is ended by its alarm.
template <typename F>
std::string inChild(F f) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    ::close(fds[0]);
    alarm(60);
    std::string out;
    try {
      out = f();
    } catch (const std::exception& e) {
      out = e.what();
    }
    if (::write(fds[1], out.data(), out.size()) < 0) _exit(1);
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char chunk[512];
  ssize_t n;
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, size_t(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return "signal " + std::string(strsignal(WTERMSIG(status)));
  return out;
}

}  // namespace vextest
