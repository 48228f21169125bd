# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The driver as the tests install it: the paths that tests/cups/CMakeLists.txt and
# tests/printer_app/CMakeLists.txt pass in the environment, where the staged install
# (laid out by the cups.install test) puts the filters and the PPD, and the PPD's entries.
import os
import re

from scheduler import raster_only_ppd

BUILD_DIR = os.environ.get("QV_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("QV_SOURCE_DIR", "")
STAGE = os.environ.get("QV_STAGE", "")
FILTER_DIR = os.environ.get("QV_CUPS_FILTER_DIR", "")
MODEL_DIR = os.environ.get("QV_CUPS_MODEL_DIR", "")
MODULE_DIR = os.environ.get("QV_MODULE_DIR", "")

PPD_NAME = "qvlaser.ppd"
# The model name that lpinfo -m lists and lpadmin -m takes: the path under the model directory.
MODEL_NAME = f"{os.path.basename(MODEL_DIR)}/{PPD_NAME}"
FILTERS = ("qvpdfdrv", "qvrastdrv")


def staged(path):
    return STAGE + path


def staged_filters():
    return {name: staged(os.path.join(FILTER_DIR, name)) for name in FILTERS}


def staged_model_root():
    return staged(os.path.dirname(MODEL_DIR))


def installed_ppd():
    return staged(os.path.join(MODEL_DIR, PPD_NAME))


def raster_ppd(directory):
    """The staged PPD without its document filter, in the directory: PDF jobs take the
    raster path."""
    return raster_only_ppd(installed_ppd(), os.path.join(directory, "qvlaser-raster.ppd"))


def driver_keywords(ppd):
    """The driver's keyword entries, in file order, as the PPD text holds them."""
    entries = []
    with open(ppd, encoding="latin-1") as f:
        for line in f:
            m = re.match(r'\*(QV\w+):\s*"([^"]*)"', line) or re.match(r"\*%QVUIValue:\s*(\w+)\(([^)]*)\)", line)
            if m and m.group(2):
                entries.append(f"{m.group(1)}={m.group(2)};")
    return entries
