#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

Each folder under src/ belongs to one floor; a sub-folder belongs to its parent's floor unless
it is listed itself. A file may include headers of its own folder and of lower floors. Two
folders on one floor include neither the other. Prints "file:line: ..." for every include that
breaks this, and for a source folder that has no floor, and exits with 1 when there is any.
"""

import os
import re
import sys

# Bottom to top, in the order the libraries stack in CMakeLists.txt.
FLOORS = [
    ["platform"],
    ["platform/canopen", "writefilterlib"],
    ["frameworklib"],
    ["frameworklib/ui", "frameworklib/automation"],
    ["fieldbus", "frameworklib/http"],
    ["fieldbus/canopen", "frameworklib/monitors"],
    # The printer's own layers: what every printer layer reads, and the print path.
    ["app/core", "print"],
    # Machine control and its units (machine/units) on one floor: the builders create the units,
    # and the units bind the machine object and report through machine control.
    ["machine"],
    ["web", "ui"],
    # The programs: the printer program's run, boot and links; the shell; the flashing tool.
    ["app", "shell", "canflash"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE = (".h", ".hpp", ".cpp", ".cc", ".inc")


def floor_table():
    table = {}
    for number, folders in enumerate(FLOORS):
        for folder in folders:
            table[folder] = number
    return table


def home(path, table):
    """The listed folder that holds path (relative to src/), or None."""
    parts = path.split("/")[:-1]
    while parts:
        folder = "/".join(parts)
        if folder in table:
            return folder
        parts.pop()
    return None


def main():
    # The tree to check: the one this script lives in, or the folder given.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(sys.argv) > 1:
        root = os.path.abspath(sys.argv[1])
    src = os.path.join(root, "src")
    table = floor_table()
    faults = []
    for directory, _, files in sorted(os.walk(src)):
        for name in sorted(files):
            if not name.endswith(SOURCE):
                continue
            full = os.path.join(directory, name)
            relative = os.path.relpath(full, src)
            shown = os.path.relpath(full, root)
            own = home(relative, table)
            if own is None:
                faults.append(f"{shown}:1: folder has no layer in scripts/check_layers.py")
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    if not os.path.isfile(os.path.join(src, target)):
                        continue  # the folder's own neighbours, tests' and tools' headers
                    other = home(target, table)
                    if other is None or other == own:
                        continue
                    if table[other] > table[own]:
                        faults.append(f"{shown}:{number}: includes \"{target}\" of the higher "
                                      f"layer {other} (from {own})")
                    elif table[other] == table[own]:
                        faults.append(f"{shown}:{number}: includes \"{target}\" of {other}, "
                                      f"on the same layer as {own}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) point upwards or sideways", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
