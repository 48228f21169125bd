# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# What the end-to-end test cases share: a work directory of their own, a private scheduler
# on the staged install with the checks of a clean end, and the entry point that runs the
# cases named on the command line.
import os
import shutil
import tempfile
import unittest

import staged
from harness import wait_for
from scheduler import PrivateScheduler, prepare_run

# What the scheduler logs when it will not, or cannot, run our filters.
FILTER_COMPLAINTS = ("insecure permissions", "Unable to start filter", "Unable to execute")


class WorkDirTestCase(unittest.TestCase):
    """A test case with a directory of its own, self.work, for the documents it prints;
    the scheduler's filter user can read them there."""
    maxDiff = None
    WORK_PREFIX = "qv-cups-e2e-"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=self.WORK_PREFIX)
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)


class SchedulerTestCase(WorkDirTestCase):
    """Jobs through a private scheduler that runs the staged filters."""

    def scheduler(self, **env):
        # The scheduler's filter user must reach the modules, or every job quietly
        # falls back to direct mode.
        path = staged.MODULE_DIR
        while path != "/":
            self.assertTrue(os.stat(path).st_mode & 0o001, f"{path} is not searchable by others")
            path = os.path.dirname(path)
        for module in os.listdir(staged.MODULE_DIR):
            self.assertEqual(os.stat(os.path.join(staged.MODULE_DIR, module)).st_mode & 0o005, 0o005, module)
        return PrivateScheduler(staged.staged_filters(), env=env, model_dir=staged.staged_model_root())

    def assert_clean_end(self, s):
        """Nothing of the job is left running, and the scheduler took our filters."""
        wait_for("the job's processes to end", lambda: not s.job_processes(), 30)
        complaints = [l for l in s.log().splitlines() if any(c in l for c in FILTER_COMPLAINTS)]
        self.assertEqual(complaints, [])

    def assert_job_state(self, attrs, states, s):
        self.assertIn(attrs["job-state"][0], states, f"{attrs}\n{s.log_tail()}")


def main():
    """Runs the test cases named on the command line; skips where a scheduler cannot work."""
    prepare_run(staged.SOURCE_DIR)
    unittest.main(module="__main__", verbosity=2)
