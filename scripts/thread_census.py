#!/usr/bin/env python3
"""Which tests start a second thread or another program: reads the trace of a ctest run made with

    strace -f -qq -s 4096 --seccomp-bpf -e trace=clone,clone3,fork,vfork,execve -e signal=none \
        -o TRACE ctest ...

and prints, for each suite, how many of its tests stayed on their one thread (no thread, no
program started; a forked child that starts neither counts as the same thread) and how many did
not. `--one-thread` prints only the suites none of whose tests started anything, one a line: the
suites that scripts/tsan.sh leaves out of the ThreadSanitizer run, as there is nothing in them for
it to see. Run under a sanitizer without leak checking (LeakSanitizer's tracer cannot attach to a
traced process)."""

import argparse
import re
import sys
from collections import defaultdict

LINE = re.compile(r"^(\d+) +(.*)$")
CALL = re.compile(r"^(clone3?|v?fork)\((.*)$")
RESUMED = re.compile(r"^<\.\.\. (clone3?|v?fork) resumed>.*= (\d+)$")
DONE = re.compile(r"= (\d+)$")
EXEC = re.compile(r'^execve\("([^"]*)", \[(.*?)\]')
FILTER = re.compile(r'"--gtest_filter=([^"]+)"')


def read_trace(path):
    # Every task made: child -> [(line of the call that made it, maker, whether a thread)]; the
    # programs each task ran: task -> [(line, argv)]. Task ids come back once the kernel has
    # reaped a task, so everything carries the line where it happened.
    births = defaultdict(list)
    execs = defaultdict(list)
    pending = {}  # task -> (line, whether a thread) of its unfinished clone
    with open(path, errors="replace") as trace:
        for number, raw in enumerate(trace):
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            task, rest = int(m.group(1)), m.group(2)
            r = RESUMED.match(rest)
            if r:
                if task in pending:
                    line, thread = pending.pop(task)
                    births[int(r.group(2))].append((line, task, thread))
                continue
            c = CALL.match(rest)
            if c:
                thread = "CLONE_THREAD" in rest
                d = DONE.search(rest)
                if "<unfinished ...>" in rest:
                    pending[task] = (number, thread)
                elif d and int(d.group(1)) > 0:
                    births[int(d.group(1))].append((number, task, thread))
                continue
            e = EXEC.match(rest)
            if e and (rest.endswith("= 0") or "<unfinished ...>" in rest):
                execs[task].append((number, e.group(2)))
    return births, execs


def census(path):
    births, execs = read_trace(path)
    test_runs = defaultdict(list)  # task -> [(line, test)] where it started a test's program
    for task, runs in execs.items():
        for line, args in runs:
            f = FILTER.search(args)
            if f and "--gtest_list_tests" not in args:
                test_runs[task].append((line, f.group(1)))

    def latest(entries, line):
        best = None
        for entry in entries:
            if entry[0] <= line and (best is None or entry[0] > best[0]):
                best = entry
        return best

    def owner(task, line, depth=0):
        # The test whose process made this task, as it was at that line: a task's life begins
        # at the call that made it, which comes before anything the task does.
        if depth > 1000:
            return None
        birth = latest(births.get(task, ()), line)
        run = latest(test_runs.get(task, ()), line)
        if run is not None and (birth is None or run[0] >= birth[0]):
            return run[1]
        if birth is None:
            return None
        return owner(birth[1], birth[0], depth + 1)

    threads = defaultdict(int)
    programs = defaultdict(int)
    for child, made in births.items():
        for line, maker, thread in made:
            if thread:
                test = owner(maker, line)
                if test is not None:
                    threads[test] += 1
    for task, runs in execs.items():
        for line, args in runs:
            if FILTER.search(args):
                continue
            test = owner(task, line)
            if test is not None:
                programs[test] += 1
    tests = sorted({test for runs in test_runs.values() for _, test in runs})
    return tests, threads, programs


def suite_of(test):
    # "Models/Suite.Case/Param" and "Suite/0.Case" (typed) are Suite's.
    parts = test.split(".")[0].split("/")
    return parts[0] if parts[-1].isdigit() else parts[-1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("trace")
    ap.add_argument("--one-thread", action="store_true")
    args = ap.parse_args()
    tests, threads, programs = census(args.trace)
    suites = defaultdict(lambda: [0, 0])
    for test in tests:
        suite = suite_of(test)
        suites[suite][0 if threads[test] == 0 and programs[test] == 0 else 1] += 1
    if args.one_thread:
        for suite, (alone, started) in sorted(suites.items()):
            if started == 0:
                print(suite)
        return 0
    print(f"{'suite':60} one-thread  started")
    for suite, (alone, started) in sorted(suites.items()):
        print(f"{suite:60} {alone:10} {started:8}")
    for test in tests:
        if threads[test] or programs[test]:
            print(f"  {test}: {threads[test]} threads, {programs[test]} programs", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
