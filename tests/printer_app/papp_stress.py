#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The Printer Application under load (tests/support/stress.py): both rounds against a
# server of its own; exits 1 when a Print-Job failed, a job did not complete once, or the
# server did not live throughout and end in good time on SIGTERM.
#
# Run by CTest in every build (the sanitizers' too). QV_KEEP_PAPP=1 keeps the server's
# directory for a look afterwards.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from papp import AppError  # noqa: E402
from stress import Failed, stress  # noqa: E402


def main():
    try:
        print(stress())
    except AppError as e:
        print(f"stress: cannot run: {e}", file=sys.stderr)
        return 1
    except Failed as e:
        print(f"stress: FAILED: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
