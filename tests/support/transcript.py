# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# What the reference modules record of the commands that crossed their pipes (QVREF_TRANSCRIPT
# for the print module, transcript.txt under QVREF_RASTER_DIR for the raster module), read
# back, and the one check of a whole document job's command stream.
import re

from harness import read_text

# A whole document job, as the print module gets it: the job attribute string, the start of
# output, the document in one or more blocks, the end of output, and the module's end.
ATTRIBUTES, START, END_OF_OUTPUT, BLOCK, MODULE_END = 3, 1, 2, 7, 240


def read_lines(path):
    return read_text(path).splitlines()


def unescape(field):
    """A transcript payload back to bytes: '-' is empty, \\xHH a byte, \\\\ a backslash."""
    if field == "-":
        return b""
    return re.sub(rb"\\(x[0-9a-fA-F]{2}|\\)",
                  lambda m: b"\\" if m.group(1) == b"\\" else bytes([int(m.group(1)[1:], 16)]),
                  field.encode())


def print_commands(transcript):
    """The print module's transcript as (code, payload, data bytes) per command."""
    commands = []
    for line in read_lines(transcript):
        if line.startswith("CMD "):
            _, code, _, payload, data = line.split(" ")
            commands.append((int(code), unescape(payload), int(data)))
    return commands


def command_codes(commands):
    """The codes of commands as print_commands or raster_commands give them."""
    return [code for code, _, _ in commands]


def document_stream_problem(codes):
    """"" when the codes (or the commands as print_commands gives them) are a whole document
    job: 3, 1, then one or more 7s, then 2 and 240; else what is wrong, with the codes."""
    codes = [c if isinstance(c, int) else c[0] for c in codes]
    if (codes[:2] != [ATTRIBUTES, START] or codes[-2:] != [END_OF_OUTPUT, MODULE_END]
            or set(codes[2:-2]) != {BLOCK}):
        return f"not a whole document job (3, 1, 7..., 2, 240): {codes}"
    return ""


def attribute_entries(transcript):
    """The job attribute string of the print module's first command, a command 3, as a
    list of (key, value)."""
    commands = print_commands(transcript)
    assert commands and commands[0][0] == ATTRIBUTES, commands
    text = commands[0][1].rstrip(b"\0").decode()
    return [tuple(entry.split("=", 1)) for entry in text.split(";") if entry]


def documents_printed(transcript):
    """The document name (QVDocName) of each run of the print module in the transcript, in
    order: every run opens with a command 3, the job attribute string."""
    names = []
    for code, payload, _ in print_commands(transcript):
        if code == ATTRIBUTES:
            entries = dict(e.split("=", 1) for e in payload.rstrip(b"\0").decode().split(";") if "=" in e)
            names.append(entries.get("QVDocName"))
    return names


def raster_lines(transcript):
    """The raster module's command lines (code, length, payload, bytes, CRC) as it recorded them."""
    return [line for line in read_lines(transcript) if line.startswith("CMD ")]


def raster_codes(lines):
    """The command codes of raster module lines (a transcript's, or one run's of it)."""
    return [int(line.split(" ")[1]) for line in lines if line.startswith("CMD ")]


def raster_commands(transcript):
    """The raster module's transcript as (code, payload text, data bytes) per command."""
    commands = []
    for line in raster_lines(transcript):
        _, code, _, payload, data, _ = line.split(" ")
        commands.append((int(code), unescape(payload).rstrip(b"\0").decode(), int(data)))
    return commands
