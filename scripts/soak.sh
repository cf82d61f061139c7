#!/usr/bin/env bash
# A print-shop soak of the printer application in its simulator configuration, with faults:
# jobs from the RIP test client one after another, kill -9 at random moments (during a job or
# between jobs) and a restart, a working folder whose drive fills and frees, record files torn
# as by a power cut during an append, and after every start eight StatusPort clients that ask for
# backups and never read, held open until the next restart. At every restart and at the end it
# checks that every record saved before a fault is still there, unchanged, and that every job
# printed is recorded; at every check (and while the disk is full) a well-behaved client must get
# its StatusPort and ControlPort answers within the ports' send time-out and a margin.
#
#   bash scripts/soak.sh [--minutes N] [--build DIR] [--seed S] [--margin S] [--keep]
#
# --minutes: how long faults are injected (default 30); --build: the build folder holding
# Plexafw64, tools/rip_client/rip_client and tools/printer_port_clients/printer_port_client
# (default build/test); --seed: the random seed (default the time); --margin: seconds a
# well-behaved client may wait beyond the ports' 10 s send time-out (default 30: before its sends
# block, the printer answers the backups of the clients that never read until the kernel holds
# about 4 MiB for each, which takes a sanitizer build on a loaded machine tens of seconds);
# --keep: leave the working folder for a look afterwards.
# The working folder is a 16 MiB tmpfs, so the disk can fill: that needs root. Without root the
# folder is a plain temporary one and the full-disk rounds are left out (said at the start).
# Exit code 0 when every check held; the first failed check ends the run with 1.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)

minutes=30
build=build/test
seed=$(date +%s)
margin=30
keep=0
while (($#)); do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --margin) margin=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "soak: unknown argument $1" >&2; exit 2 ;;
  esac
done
if ! [[ $minutes =~ ^[0-9]+$ ]] || ((minutes < 1)); then
  echo "soak: --minutes $minutes is not a whole number of at least 1" >&2
  exit 2
fi
if ! [[ $margin =~ ^[0-9]+$ ]]; then
  echo "soak: --margin $margin is not a whole number of seconds" >&2
  exit 2
fi
program=$root_dir/$build/Plexafw64
client=$root_dir/$build/tools/rip_client/rip_client
port_client=$root_dir/$build/tools/printer_port_clients/printer_port_client
for f in "$program" "$client" "$port_client"; do
  [[ -x $f ]] || {
    echo "soak: $f is not built (ninja -C $build Plexafw64 rip_client_program printer_port_client)" >&2
    exit 2
  }
done
RANDOM=$seed

work=$(mktemp -d /tmp/plx-soak.XXXXXX)
mounted=0
if [[ $(id -u) -eq 0 ]] && mount -t tmpfs -o size=16m plx-soak "$work"; then
  mounted=1
else
  echo "soak: not root (or no tmpfs): the working folder cannot fill, full-disk rounds are skipped"
fi
pid=
hog=  # the clients that never read
cleanup() {
  [[ -n $pid ]] && kill -9 "$pid" 2> /dev/null && wait "$pid" 2> /dev/null || true
  stop_hogs
  if ((keep)); then
    echo "soak: working folder kept: $work, the script's notes: $state"
    return
  fi
  if ((mounted)); then umount "$work"; fi
  rm -rf "$work" "$state"
}
trap cleanup EXIT

shift_ports=$((200 + RANDOM % 2000))
data_port=$((9100 + shift_ports))
status_port=$((9101 + shift_ports))
control_port=$((9102 + shift_ports))
answer_limit=$((10 + margin))  # the ports' send time-out, then the margin
export PLX_LOOPBACK=1 PLX_PORT_SHIFT=$shift_ports
state=$(mktemp -d /tmp/plx-soak-state.XXXXXX)  # what the script knows, off the drive that fills
: > "$state/printed"  # names of jobs that must be recorded once the disk takes writes
echo "soak: seed $seed, $minutes minutes, working folder $work, DataPort $data_port," \
  "port answers within $answer_limit s"

log() { echo "soak: $(date -u +%H:%M:%S) $*"; }
fail() {
  log "FAILED: $*"
  exit 1
}

# The records of "printjobs5.dat" as lines "index name start end status", whole records only.
records() {
  python3 - "$work/printjobs5.dat" << 'PY'
import struct, sys
try:
    data = open(sys.argv[1], 'rb').read()
except FileNotFoundError:
    data = b''
for i in range(len(data) // 1024):
    r = data[i * 1024:(i + 1) * 1024]
    name = r[:128].split(b'\0')[0].decode('latin-1')
    start, end = struct.unpack_from('<qq', r, 176)
    print(i, name, start, end, r[704])
PY
}

# Every line of the first file (records saved before a fault) is in the second, at its place.
check_kept() {
  local before=$1 what=$2
  records > "$state/after"
  python3 - "$before" "$state/after" "$what" << 'PY' || fail "$what: a record saved before it is lost or changed"
import sys
before = [l.split() for l in open(sys.argv[1]) if l.strip()]
after = {l.split()[0]: l.split() for l in open(sys.argv[2]) if l.strip()}
bad = 0
for b in before:
    a = after.get(b[0])
    # A job cut off by the fault keeps its start; its end and status may be what the load made.
    if a is None or a[1:3] != b[1:3] or (b[3] != '0' and a[1:5] != b[1:5]):
        print('  before:', ' '.join(b), ' after:', ' '.join(a) if a else 'missing')
        bad += 1
sys.exit(1 if bad else 0)
PY
}

# Every job the script saw printed while the disk took writes is recorded, ended.
check_printed() {
  records > "$state/now"
  local name
  while read -r name; do
    grep -q " $name [0-9]* [1-9][0-9]* " "$state/now" || fail "job $name was printed but is not recorded"
  done < "$state/printed"
}

# Eight StatusPort clients that ask for many backups and never read: the answers fill the
# kernel's buffers, the printer's sends block, and only the send time-out frees the slots. Each
# is held until the printer's first answer shows it was served (a port with its slots taken closes
# a new connection at once); they stay open until the program is killed.
start_hogs() {
  rm -f "$state/hogs"
  python3 - "$status_port" "$state/hogs" << 'PY' > "$state/hogs.out" 2>&1 &
import socket, sys, time
port, ready = int(sys.argv[1]), sys.argv[2]
held = []
deadline = time.monotonic() + 60
while len(held) < 8:
    if time.monotonic() > deadline:
        sys.exit(f'only {len(held)} of 8 clients that never read were served')
    try:
        s = socket.create_connection(('127.0.0.1', port), timeout=5)
        s.sendall(b'\3' * 8192)
    except OSError:
        time.sleep(0.2)
        continue
    served = None
    while served is None and time.monotonic() < deadline:
        try:  # peeking takes nothing off the connection
            served = bool(s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
        except BlockingIOError:
            time.sleep(0.05)
        except OSError:
            served = False
    if served:
        held.append(s)
    else:
        s.close()
        time.sleep(0.2)
open(ready, 'w').close()
time.sleep(1e6)
PY
  hog=$!
  for _ in $(seq 1 300); do
    [[ -e $state/hogs ]] && return 0
    kill -0 "$hog" 2> /dev/null || fail "clients that never read: $(cat "$state/hogs.out")"
    sleep 0.2
  done
  fail "the clients that never read were not served in 60 s"
}

stop_hogs() {
  [[ -n $hog ]] || return 0
  kill "$hog" 2> /dev/null || true
  wait "$hog" 2> /dev/null || true
  hog=
}

longest_wait=0  # milliseconds, the longest a well-behaved client waited for its answers
# One well-behaved question: StatusPort request 6 answers "UOY", a ControlPort block that is no
# command answers 0.
port_answers() {
  case $1 in
    StatusPort) "$port_client" --port "$status_port" status 6 2> /dev/null | grep -qx '55 4f 59' ;;
    ControlPort) "$port_client" --port "$control_port" control soak 2> /dev/null | grep -qx 'answer 0' ;;
  esac
}
# Both ports answer a well-behaved client within the limit. A port whose slots are all held closes
# a new connection at once, so the client asks again until then.
check_ports() {
  local t0=${EPOCHREALTIME/./} waited port
  for port in StatusPort ControlPort; do
    until port_answers "$port"; do
      kill -0 "$pid" 2> /dev/null || fail "the program ended: $(tail -5 "$state/stdout")"
      waited=$(((${EPOCHREALTIME/./} - t0) / 1000))
      ((waited < answer_limit * 1000)) ||
        fail "$port gave a well-behaved client no answer in $answer_limit s ($1)"
      sleep 0.2
    done
  done
  waited=$(((${EPOCHREALTIME/./} - t0) / 1000))
  if ((waited > longest_wait)); then longest_wait=$waited; fi
}

start_program() {
  (cd "$work" && exec "$program" -window -simulator -remote > "$state/stdout" 2>&1) &
  pid=$!
  for _ in $(seq 1 600); do
    if (exec 3<> "/dev/tcp/127.0.0.1/$data_port") 2> /dev/null; then
      start_hogs
      return 0
    fi
    kill -0 "$pid" 2> /dev/null || fail "the program ended at start: $(tail -5 "$state/stdout")"
    sleep 0.2
  done
  fail "DataPort $data_port never answered"
}

kill_program() {
  kill -9 "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  pid=
  stop_hogs
}

jobs_sent=0
next_name() { echo "soak-$jobs_sent"; }
# Sends job "name"; with wait, waits for its record to show its end (the job printed).
send_job() {
  local name=$1 wait=$2
  "$client" --port "$data_port" --width $((200 + RANDOM % 800)) --height $((50 + RANDOM % 150)) \
    --passes $((1 + RANDOM % 4)) --colors 4 --seed "$RANDOM" --name "$name" > /dev/null 2>&1 ||
    return 1
  ((wait)) || return 0
  for _ in $(seq 1 600); do
    if records | grep -q " $name [0-9]* [1-9][0-9]* "; then
      echo "$name" >> "$state/printed"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# Sends the next job and waits until it is printed.
print_job() {
  local name
  name=$(next_name)
  jobs_sent=$((jobs_sent + 1))
  send_job "$name" 1 || fail "job $name was not printed ($1)"
}

restart_after() {
  local what=$1
  records > "$state/before"
  kill_program
  "${@:2}"
  start_program
  check_kept "$state/before" "$what"
  check_printed
  check_ports "$what"
}

tear_files() {
  local f
  for f in printjobs5.dat events.log; do
    [[ -f $work/$f ]] || continue
    head -c $((1 + RANDOM % 900)) /dev/urandom >> "$work/$f"
  done
}

fill_disk() {
  dd if=/dev/zero of="$work/.filler" bs=64k > /dev/null 2>&1 || true
}
free_disk() { rm -f "$work/.filler"; }

started=$(date +%s)
end=$((started + minutes * 60))
start_program
rounds=0 kills=0 tears=0 fills=0
while (($(date +%s) < end)); do
  rounds=$((rounds + 1))
  case $((RANDOM % 6)) in
    0 | 1)  # jobs, then a kill at a random moment of the next one
      for _ in $(seq 1 $((1 + RANDOM % 3))); do print_job "before a kill"; done
      records > "$state/before"
      name=$(next_name)
      jobs_sent=$((jobs_sent + 1))
      send_job "$name" 0 &
      sender=$!
      sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
      kill_program
      wait "$sender" || true
      kills=$((kills + 1))
      start_program
      check_kept "$state/before" "kill -9 during a job"
      check_printed
      check_ports "kill -9 during a job"
      ;;
    2)  # a kill between jobs
      print_job "before a kill"
      restart_after "kill -9 between jobs" true
      kills=$((kills + 1))
      ;;
    3 | 4)  # a power cut during an append: torn record files
      print_job "before a tear"
      restart_after "a torn record" tear_files
      tears=$((tears + 1))
      print_job "after a torn record"
      ;;
    5)  # the drive fills while jobs print, then frees
      ((mounted)) || continue
      records > "$state/before"
      fill_disk
      pending=()
      for _ in 1 2; do
        name=$(next_name)
        jobs_sent=$((jobs_sent + 1))
        send_job "$name" 0 || fail "job $name was not taken while the disk was full"
        pending+=("$name")
        # Nothing on the full disk tells that it printed; the simulator's print takes seconds.
        sleep 6
      done
      check_ports "a full disk"
      free_disk
      # What printed while the disk was full is written with the job after it.
      print_job "after the disk freed"
      printf '%s\n' "${pending[@]}" >> "$state/printed"
      check_kept "$state/before" "a full disk"
      check_printed
      check_ports "after a full disk"
      fills=$((fills + 1))
      ;;
  esac
done
restart_after "the final restart" true
log "passed: $rounds rounds, $jobs_sent jobs, $kills kills, $tears torn files, $fills full disks," \
  "$(wc -l < "$state/printed") jobs checked, ports answered within $((longest_wait / 1000)).$(
    printf %03d $((longest_wait % 1000))) s, $(($(date +%s) - started)) s"
