# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# How many pages a PDF has, as poppler's pdfinfo counts them: the one count that the tests,
# the benchmark and the scripts compare the driver's against.
import re

from harness import run


def pdf_pages(path):
    return int(re.search(r"^Pages:\s+(\d+)", run(["pdfinfo", str(path)]), re.M).group(1))
