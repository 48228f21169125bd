// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The unit built for a module directory that holds no module: the probe says "cannot
// run", and a launch child that cannot start the program ends with status 255.
#include <gtest/gtest.h>

#include <cerrno>

#include "proc_test_util.h"
#include "qvpkproc.h"
#include "qvpkproc_internal.h"

namespace {

// The exec's own error comes back, so that the filter can say the module is missing.
TEST(NoModule, ProbeAnswersCannotRun) {
  EXPECT_EQ(qvprocCanExecModule(), 0);
  const qvpk::Probe probe = qvpk::probe_print_module({});
  EXPECT_EQ(probe.answer, 0);
  EXPECT_EQ(probe.error, ENOENT);
  EXPECT_TRUE(proctest::no_children_left());
}

TEST(NoModule, LaunchChildEndsWith255AndTheExchangeFails) {
  int pid = -1;
  ModuleChannel channel{};
  ASSERT_EQ(qvprocCreateProcess(&pid, &channel, 3, 1), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(qvprocCheckResponse(channel, 1, nullptr, nullptr), -1);
  close(channel.cmd_fd);
  close(channel.res_fd);
  close(channel.dat_fd);
}

} // namespace
