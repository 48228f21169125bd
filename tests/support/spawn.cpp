// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Starting a program as the spooler or a server starts a filter: fork, the descriptors
// and dispositions the test asks for, exec.
#include "spawn.h"

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {
namespace {

std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (std::string &t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

constexpr uid_t kNobody = 65534;

// The child's side of spawn: descriptors, then dispositions, then the user and its
// limit, which must come after the change of user (a limit already exceeded when the
// user changes would fail the exec itself).
[[noreturn]] void start_child(const char *path, char *const argv[], char *const envp[], int stdin_fd,
                              int stdout_fd, const char *stderr_path, const Start &start) {
  const auto place = [](int fd, int target) {
    if (fd == target)
      fcntl(fd, F_SETFD, 0);
    else if (dup2(fd, target) != target)
      _exit(127);
  };
  place(stdin_fd, 0);
  if (stdout_fd < 0)
    close(1);
  else
    place(stdout_fd, 1);
  close(2);
  if (*stderr_path != '\0') {
    const int fd = open(stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
      _exit(127);
    if (fd != 2) {
      place(fd, 2);
      close(fd);
    }
  }
  if (start.ignore_sigchld)
    signal(SIGCHLD, SIG_IGN);
  if (start.block_signals) {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGTERM);
    sigaddset(&both, SIGCHLD);
    sigprocmask(SIG_BLOCK, &both, nullptr);
  }
  if (start.no_processes) {
    const rlimit none{0, 0};
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0 ||
        setrlimit(RLIMIT_NPROC, &none) != 0)
      _exit(127);
  }
  execve(path, argv, envp);
  _exit(127);
}

} // namespace

pid_t spawn(const std::string &path, const std::vector<std::string> &args,
            const std::vector<std::string> &env, int stdin_fd, int stdout_fd,
            const std::string &stderr_path, const Start &start) {
  std::vector<std::string> envp_text;
  for (char **e = environ; *e != nullptr; ++e)
    envp_text.emplace_back(*e);
  for (const std::string &extra : env) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(envp_text, [&](const std::string &e) { return e.rfind(name, 0) == 0; });
    envp_text.push_back(extra);
  }
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  auto argv = pointers(argv_text);
  auto envp = pointers(envp_text);

  const pid_t pid = fork();
  if (pid == 0)
    start_child(path.c_str(), argv.data(), envp.data(), stdin_fd, stdout_fd, stderr_path.c_str(), start);
  return pid < 0 ? -1 : pid;
}

} // namespace testsupport
