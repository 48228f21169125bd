// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Process control and /proc inspection for the robustness tests.
#include "robust_util.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace robust {

namespace {

// A file that cannot be opened gives an empty string, so the callers below see a vanished process
// as missing fields, not as an error.
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

int wait_exit(pid_t pid) {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the process still runs, which keeps the polling going.
  if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  // Death by SIGTERM (15), for example, comes out as 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Syscall blocked_in(pid_t pid) {
  Syscall call;
  call.pid = pid;
  std::istringstream fields(read_text("/proc/" + std::to_string(pid) + "/syscall"));
  std::string nr;
  fields >> nr;
  // An empty first field means that nothing could be read; either way nr keeps its -1 and matches
  // no system call.
  if (nr.empty() || nr == "running")
    return call;
  call.nr = std::strtol(nr.c_str(), nullptr, 10);
  // The kernel prints the number in decimal but the arguments in hexadecimal with a 0x prefix,
  // which strtoul accepts in base 16.
  for (unsigned long &arg : call.args) {
    std::string hex;
    fields >> hex;
    arg = std::strtoul(hex.c_str(), nullptr, 16);
  }
  return call;
}

bool Syscall::writes_to(int fd) const {
  if (nr == SYS_write || nr == SYS_writev)
    return args[0] == static_cast<unsigned long>(fd);
  if (nr != SYS_poll || args[1] != 1)
    return false;
  // The one pollfd is read from the process's memory (root, or its parent, may).
  const qv::UniqueFd mem(open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  pollfd watched{};
  // For poll, args[0] is the address of the pollfd in the other process, and in /proc/<pid>/mem an
  // address serves as the file offset. A short or failed read counts as no match.
  return mem && pread(mem.get(), &watched, sizeof watched, static_cast<off_t>(args[0])) ==
                    static_cast<ssize_t>(sizeof watched) &&
         watched.fd == fd && (watched.events & POLLOUT) != 0;
}

std::string fd_target(pid_t pid, int fd) {
  char target[256];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::vector<int> open_fds(pid_t pid) {
  std::vector<int> fds;
  DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr)
    return fds;
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      fds.push_back(std::atoi(entry->d_name));
  closedir(dir);
  std::ranges::sort(fds);
  return fds;
}

std::vector<int> own_fds(pid_t pid) {
  std::vector<int> out;
  for (const int fd : open_fds(pid)) {
    const int flags = fcntl(fd, F_GETFD);
    // Inherited means open here under the same number, without close-on-exec, and with the same
    // target. A number reused for something else therefore counts as the child's own.
    const bool inherited = flags >= 0 && (flags & FD_CLOEXEC) == 0 && fd_target(getpid(), fd) == fd_target(pid, fd);
    if (fd > 2 && !inherited)
      out.push_back(fd);
  }
  return out;
}

int pipe_size(pid_t pid, int fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // Opening the /proc link makes a new descriptor for the same pipe; O_NONBLOCK keeps the open
  // from waiting for a writer.
  const int own = open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0)
    return -1;
  const int size = fcntl(own, F_GETPIPE_SZ);
  close(own);
  return size;
}

char state(pid_t pid) {
  // The state follows the command name, which is in parentheses and may hold blanks.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The name itself may contain ')', so the last one is taken: in "12 (a) b) S 1" the state is two
  // characters after it.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  DIR *dir = opendir("/proc");
  if (dir == nullptr)
    return out;
  while (const dirent *entry = readdir(dir)) {
    // Names such as "self" convert to 0 and are skipped.
    const pid_t candidate = std::atoi(entry->d_name);
    if (candidate <= 0)
      continue;
    const std::string stat = read_text("/proc/" + std::to_string(candidate) + "/stat");
    const size_t close = stat.rfind(')');
    // A process can end between the directory scan and this read, leaving no text to parse.
    if (close == std::string::npos)
      continue;
    std::istringstream fields(stat.substr(close + 2));
    char st = 0;
    pid_t parent = 0;
    fields >> st >> parent;
    if (parent == pid)
      out.push_back(candidate);
  }
  closedir(dir);
  return out;
}

// Without this, orphaned grandchildren would go to another reaper and waitpid(-1) below would miss
// them.
bool become_subreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

bool no_process_left_behind() {
  bool clean = true;
  const bool ended = eventually([] {
    pid_t reaped;
    // One pass collects every child that has already ended; 0 means others still run, and only
    // ECHILD shows that none remain.
    while ((reaped = waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    return reaped < 0 && errno == ECHILD;
  });
  if (!ended) {
    clean = false;
    for (const pid_t child : children_of(getpid()))
      kill(child, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
  }
  return clean;
}

} // namespace robust
