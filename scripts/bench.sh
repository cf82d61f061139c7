#!/usr/bin/env bash
# Runs every benchmark as it should be run: an optimised build (build/bench), each program pinned
# to two cores, three runs each, the load average noted before every run; then one table of every
# goal line: benchmark, figure, reference, ratio, goal, met or not (runs met of runs made), the
# figure and reference of the run whose ratio is the median. The outputs stay in the log folder.
#
#   bash scripts/bench.sh [--cores 6,7] [--runs 3] [--logs DIR] [name_bench ...]
#
# Programs that start simulated boards on fixed loopback addresses run in a network namespace of
# their own where the system allows one (unshare -n), so that two runs on one machine never meet.
set -euo pipefail
cd "$(dirname "$0")/.."
cores=6,7
runs=3
logs=
names=()
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --logs) logs=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "usage: $0 [--cores LIST] [--runs N] [--logs DIR] [name_bench ...]" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done
[ -n "$logs" ] || logs=$(mktemp -d /tmp/plx_bench_XXXXXX)
mkdir -p "$logs"
if [ ${#names[@]} -eq 0 ]; then
  for f in bench/*_bench.cpp; do names+=("$(basename "$f" .cpp)"); done
fi

launcher=()
command -v ccache > /dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLX_TESTS=OFF -DPLX_BENCH=ON \
  "${launcher[@]}" > /dev/null
ninja -C build/bench -j 3 "${names[@]}"

netns=0
if unshare -n sh -c 'ip link set lo up' > /dev/null 2>&1; then netns=1; fi
for name in "${names[@]}"; do
  for run in $(seq 1 "$runs"); do
    out="$logs/$name.$run.txt"
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    echo "== $name run $run of $runs, cores $cores, load average $load" | tee "$out"
    cmd=(taskset -c "$cores" "build/bench/bench/$name")
    [ $netns -eq 1 ] && cmd=(taskset -c "$cores" unshare -n sh -c \
      'ip link set lo up && exec "$@"' sh "build/bench/bench/$name")
    # A goal missed ends the program with a failure; the table says which.
    "${cmd[@]}" >> "$out" 2>&1 || echo "== exit code $?" >> "$out"
  done
done

python3 - "$logs" "$runs" "${names[@]}" << 'EOF'
import re, sys, statistics
logs, runs, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
line = re.compile(r'^goal (.*?): figure (.*?), reference (.*) \((.*)\), ratio (\S+), '
                  r'goal (.*): (met|NOT met)$')
rows, loads = [], []
for name in names:
    goals = {}
    for run in range(1, runs + 1):
        try:
            text = open(f'{logs}/{name}.{run}.txt', errors='replace').read().splitlines()
        except OSError:
            continue
        if text and 'load average' in text[0]:
            loads.append(text[0].split('load average ')[1])
        for t in text:
            m = line.match(t)
            if m:
                goals.setdefault(m.group(1), []).append(m.groups())
    if not goals:
        rows.append((name, '(no goal line)', '', '', '', '', ''))
    for goal, seen in goals.items():
        def ratio(g):
            try:
                return float(g[4])
            except ValueError:
                return float('inf')
        ordered = sorted(seen, key=ratio)
        mid = ordered[(len(ordered) - 1) // 2]
        met = sum(1 for g in seen if g[6] == 'met')
        rows.append((name, goal, mid[1], f'{mid[2]} ({mid[3]})', mid[4], mid[5],
                     f'{"met" if met == len(seen) else "NOT met"} {met}/{len(seen)}'))
head = ('benchmark', 'goal', 'figure', 'reference', 'ratio', 'goal bound', 'met')
print()
print('| ' + ' | '.join(head) + ' |')
print('|' + '---|' * len(head))
for r in rows:
    print('| ' + ' | '.join(c.replace('|', '/') for c in r) + ' |')
print()
print(f'{runs} runs each; load averages (1, 5, 15 min) before the runs: '
      + ('; '.join(loads) if loads else 'none noted'))
print(f'outputs: {logs}')
EOF
