#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# What the reference modules recorded during a demo job, in a few lines: the print
# module's attribute string and commands, the raster module's pages and bands.
# Usage: demo_show.py print|raster TRANSCRIPT; exits 1 when the module saw a fault.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support"))
from transcript import print_commands, raster_commands, read_lines  # noqa: E402

PRINT_COMMANDS = {3: "job attributes", 1: "start of output", 7: "document blocks", 2: "end of output",
                  240: "module ends"}


def runs(codes):
    """Consecutive equal codes as [code, count] pairs."""
    out = []
    for code in codes:
        if out and out[-1][0] == code:
            out[-1][1] += 1
        else:
            out.append([code, 1])
    return out


def entry_lines(text, width):
    """The attribute string in lines of at most width characters, broken after a ';'
    (an entry longer than the width gets a line of its own)."""
    lines = [""]
    for entry in text.replace(";", ";\n").splitlines():
        if lines[-1] and len(lines[-1]) + len(entry) > width:
            lines.append("")
        lines[-1] += entry
    return lines


def show_print(transcript):
    """The print module's view of a document job; returns (lines, whether it was whole)."""
    commands = print_commands(transcript)
    lines = []
    attributes = [payload for code, payload, _ in commands if code == 3]
    if attributes:
        text = attributes[0].rstrip(b"\0").decode(errors="replace")
        lines.append(f"attribute string (command 3, {len(attributes[0])} bytes with its NUL):")
        lines += ["  " + line for line in entry_lines(text, 96)]
    data = sum(n for _, _, n in commands)
    parts = []
    for code, count in runs(code for code, _, _ in commands):
        what = PRINT_COMMANDS.get(code, "?")
        parts.append(f"{code} × {count} ({what}, {data} bytes)" if code == 7 else f"{code} ({what})")
    lines.append("commands: " + ", ".join(parts))
    ending = [line for line in read_lines(transcript) if line.startswith("END ")]
    whole = bool(attributes) and ending[-1:] == ["END 240"]
    if not whole:
        lines.append(f"the module did not see a whole job: {ending[-1:] or 'no END line'}")
    return lines, whole


def show_raster(transcript):
    """The raster module's view of a raster job; returns (lines, whether it was whole)."""
    commands = raster_commands(transcript)
    records = read_lines(transcript)
    bands = [n for code, _, n in commands if code == 2]
    pages = [line.split() for line in records if line.startswith("PAGE ")]
    errors = [line for line in records if line.startswith("ERR ")]
    lines = [f"commands: 1 (start, copies {commands[0][1] if commands else '?'}), 2 × {len(bands)} "
             f"(bands, {sum(bands)} bytes), 3 (end); {len(pages)} pages:"]
    lines += [f"  {os.path.basename(page[3])} ({page[2]} dots)" for page in pages]
    if errors:
        lines.append(f"the module found {len(errors)} faults: see the ERR lines of {transcript}")
    whole = not errors and records[-1:] == ["END 3"]
    return lines, whole


def main():
    kind, transcript = sys.argv[1:3]
    lines, whole = (show_print if kind == "print" else show_raster)(transcript)
    print("\n".join(lines))
    return 0 if whole else 1


if __name__ == "__main__":
    sys.exit(main())
