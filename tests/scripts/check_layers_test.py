#!/usr/bin/env python3
"""The layer check on small trees: what it lets pass, and the file and line it names."""

import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check_layers.py")

CASES = [
    # (what, {file: text}, expected exit code, expected lines)
    ("downwards and within a folder",
     {"src/machine/a.cpp": '#include "machine/a.h"\n#include "app/core/b.h"\n'
                           '#include "print/c.h"\n#include "platform/d.h"\n#include <vector>\n',
      "src/machine/a.h": "", "src/app/core/b.h": "", "src/print/c.h": "", "src/platform/d.h": ""},
     0, []),
    ("upwards, named by file and line",
     {"src/app/core/b.cpp": '// text\n#include "app/core/b.h"\n#include "machine/a.h"\n',
      "src/app/core/b.h": "", "src/machine/a.h": ""},
     1, ['src/app/core/b.cpp:3: includes "machine/a.h" of the higher layer machine '
         '(from app/core)']),
    ("sideways on one floor",
     {"src/print/c.cpp": '#include "app/core/b.h"\n', "src/app/core/b.h": ""},
     1, ['src/print/c.cpp:1: includes "app/core/b.h" of app/core, on the same layer as print']),
    ("a sub-folder belongs to its parent, the program to the top",
     {"src/fieldbus/devices/x.cpp": '#include "fieldbus/canopen/y.h"\n',
      "src/fieldbus/canopen/y.h": "",
      "src/app/main/m.cpp": '#include "ui/p.h"\n#include "app/x.h"\n', "src/ui/p.h": "",
      "src/app/x.h": ""},
     1, ['src/fieldbus/devices/x.cpp:1: includes "fieldbus/canopen/y.h" of the higher layer '
         'fieldbus/canopen (from fieldbus)']),
    ("a folder without a layer",
     {"src/newthing/n.cpp": '#include "platform/d.h"\n', "src/platform/d.h": ""},
     1, ["src/newthing/n.cpp:1: folder has no layer in scripts/check_layers.py"]),
    ("headers that are not in src are not checked",
     {"src/platform/d.cpp": '#include "support/wait_until.h"\n#include "gtest/gtest.h"\n'},
     0, []),
]


def main():
    failures = 0
    for what, files, code, lines in CASES:
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                path = os.path.join(root, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True,
                                 check=False)
            got = run.stdout.splitlines()
            if run.returncode != code or got != lines:
                failures += 1
                print(f"FAIL {what}: exit {run.returncode} (want {code}), output {got} "
                      f"(want {lines})")
    # The tree itself keeps its layers.
    run = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True, check=False)
    if run.returncode != 0:
        failures += 1
        print("FAIL this tree:\n" + run.stdout)
    print(f"{len(CASES) + 1 - failures} of {len(CASES) + 1} passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
