# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# PWG and Apple raster documents for the tests, made by the build's raster writer
# (testing/raster_writer, named by QV_RASTER_WRITER).
import os

from harness import run

RASTER_WRITER = os.environ.get("QV_RASTER_WRITER", "")


def write_raster(path, fmt, width, height, colors, page_size, pages=1, copies=1):
    run([RASTER_WRITER, "--format", fmt, "--width", str(width), "--height", str(height), "--colors", str(colors),
         "--page-size", page_size, "--pages", str(pages), "--copies", str(copies), path])
    os.chmod(path, 0o644)
    return path
