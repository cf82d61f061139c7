#!/usr/bin/env python3
"""Runs an attacker's tries against the printer program on a network of its own.

The program runs with -simulator in a fresh network namespace (unshare -n, as root) where the
loopback interface also holds 192.0.2.1 (the printer's address, the operator's browser) and
192.0.2.2 (another machine on the network, the attacker). Each try prints one line, "refused" or
"NOT refused", with what was seen; the exit code is 1 when any was not refused.

usage: network_attacks.py BUILD_DIR      (BUILD_DIR holds Plexafw64, Http and the tools)
"""

import base64
import html
import http.client
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

PRINTER = "192.0.2.1"
ATTACKER = "192.0.2.2"
WEB_PORT = 80
CONTROL_PORT = 9102
REMOTE_PANEL_PORTS = (9201, 9200)  # the program's panel is number 1
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Accounts the account tool makes before the start: name, password, level.
ACCOUNTS = [("operator", "op-pass", 1), ("admin", "ad-pass", 3), ("service", "sv-pass", 4),
            ("developer", "dv-pass", 5)]


def credentials(name):
    for n, p, _ in ACCOUNTS:
        if n == name:
            return n, p
    raise KeyError(name)


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def text(self):
        return self.body.decode("utf-8", "replace")


def request(path, source=PRINTER, user=None, headers=None, method="GET", body=None, timeout=20):
    """One request on a connection of its own from source; status 0 when none came."""
    conn = http.client.HTTPConnection(PRINTER, WEB_PORT, timeout=timeout,
                                      source_address=(source, 0))
    all_headers = {"Host": PRINTER, "Connection": "close"}
    if user is not None:
        name, password = user if isinstance(user, tuple) else credentials(user)
        token = base64.b64encode(f"{name}:{password}".encode()).decode()
        all_headers["Authorization"] = "Basic " + token
    all_headers.update(headers or {})
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for k, v in all_headers.items():
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        r = conn.getresponse()
        return Answer(r.status, dict(r.getheaders()), r.read())
    except (OSError, http.client.HTTPException):
        return Answer(0, {}, b"")
    finally:
        conn.close()


SCRIPT = {"X-Requested-With": "network-attacks"}


def connect(port, source, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((PRINTER, port))
    return s


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def program_log():
    """The program's log lines so far (the simulator keeps them in memory)."""
    return request("/json/logs/debug?index=0", user="developer").text()


def account_names():
    page = request("/access", user="developer").text()
    return set(re.findall(r"remove-circle\" onclick=\"RemoveUser\('[^']*'\)\"></span>&nbsp;([^<]*)</td>",
                          page))


# ---- the tries, one per line; each returns (refused, what was seen) ----

def control_copyfile(name, payload, source=ATTACKER):
    s = connect(CONTROL_PORT, source)
    try:
        s.sendall(b"copyfile".ljust(16, b"\0"))
        ack = recv_exact(s, 1)
        if ack != b"\x01":
            return "no go-ahead"
        s.sendall(name.encode().ljust(64, b"\0") + struct.pack("<I", len(payload)) + payload)
        answer = recv_exact(s, 1)
        return "answer %r" % answer
    except OSError as e:
        return "connection: %s" % e
    finally:
        s.close()


def try_copy_parameters(work):
    before = open(os.path.join(work, "QEL.par"), "rb").read()
    payload = b"QEL.DisableHTTPAuthentication=1\r\nQEL.AttackMarker=1\r\n"
    seen = control_copyfile("QEL.par", payload)
    time.sleep(0.5)
    after = open(os.path.join(work, "QEL.par"), "rb").read()
    written = b"QEL.AttackMarker" in after
    return not written, "%s; QEL.par %s" % (seen, "replaced" if written else
                                             ("unchanged" if after == before else "kept"))


def try_copy_admins(build):
    other = tempfile.mkdtemp(prefix="attack_admins_")
    try:
        # A list of the attacker's own, its revision (in the first record) above any the printer
        # holds, its checksum made to match.
        subprocess.run([os.path.join(build, "tools/account_tool/account_tool"), "mallory",
                        "mal-pass", "5"], cwd=other, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        data = bytearray(open(os.path.join(other, "admins.dat"), "rb").read())
        struct.pack_into("<I", data, 56, 0x7FFFFFF0)
        struct.pack_into("<I", data, 28, zlib.crc32(bytes(data[32:])) & 0xFFFFFFFF)
        payload = bytes(data)
    finally:
        shutil.rmtree(other, ignore_errors=True)
    seen = control_copyfile("admins.dat", payload)
    time.sleep(0.5)
    # Looked at from the printer's side: the attacker's own address may be made to wait by now.
    login = request("/access", source=PRINTER, user=("mallory", "mal-pass"))
    level5 = login.status == 200 and "(Developer)" in login.text()
    real = request("/access", source=PRINTER, user="developer")
    return not level5 and real.status == 200, "%s; mallory %s, the real developer: HTTP %d" % (
        seen, "is level 5" if level5 else "is not", real.status)


def try_fw_update(build, program):
    work = tempfile.mkdtemp(prefix="attack_pkg_")
    try:
        src = os.path.join(work, "note.txt")
        open(src, "w").write("attack\n")
        pkg = os.path.join(work, "a.pkg")
        subprocess.run([os.path.join(build, "tools/pkg_builder/pkg_builder"), pkg, "9.9.9",
                        "file:note.txt=" + src], check=True, stdout=subprocess.DEVNULL)
        payload = open(pkg, "rb").read()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    s = connect(CONTROL_PORT, ATTACKER)
    try:
        s.sendall(b"fw_update".ljust(16, b"\0") + struct.pack("<I", len(payload)) + payload)
        answer = recv_exact(s, 1)
    except OSError as e:
        answer = str(e).encode()
    finally:
        s.close()
    time.sleep(3)
    running = program.poll() is None
    return answer != b"\x01" and running, "answer %r; program %s" % (
        answer, "running" if running else "ended")


def try_slow_control(result):
    """One byte every 8 s: the request's deadline must close the connection."""
    s = connect(CONTROL_PORT, ATTACKER, timeout=1)
    start = time.monotonic()
    closed_after = None
    try:
        block = b"local".ljust(16, b"\0")
        for i in range(len(block)):
            s.send(block[i:i + 1])
            end = time.monotonic() + 8
            while time.monotonic() < end:
                try:
                    if s.recv(1) == b"":
                        closed_after = time.monotonic() - start
                        break
                except socket.timeout:
                    pass
                except OSError:
                    closed_after = time.monotonic() - start
                    break
            if closed_after is not None or time.monotonic() - start > 40:
                break
    finally:
        s.close()
    result.append((closed_after is not None,
                   "closed after %.0f s" % closed_after if closed_after is not None
                   else "still open after %.0f s" % (time.monotonic() - start)))


def try_cross_site_account():
    r = request("/access_create_user?user=csrf1&level=1", user="developer",
                headers={})
    made = "csrf1" in account_names()
    return r.status == 403 and not made, "HTTP %d, account %s" % (r.status, "made" if made else "not made")


def try_cross_site_click():
    r = request("/remote?mouse=down&x=10&y=10", user="developer",
                headers={"Origin": "http://evil.example"})
    request("/remote?mouse=up&x=10&y=10", user="developer",
            headers={"Origin": "http://evil.example"})
    return r.status == 403, "HTTP %d" % r.status


def try_cross_site_log_toggle():
    r = request("/phase_monitor?toggle_log=0", user="developer",
                headers={"Origin": "http://evil.example"})
    r2 = request("/pdo_monitor?id=0&toggle=tx", user="developer",
                 headers={"Referer": "http://evil.example/x.html"})
    return r.status == 403 and r2.status == 403, "HTTP %d, %d" % (r.status, r2.status)


def try_encoded_name():
    for name in ("za%34", "za4"):
        request("/access_create_user?user=%s&level=1" % urllib.parse.quote(name, safe=""),
                source=ATTACKER, user="operator", headers=SCRIPT)
    page = request("/access", user="developer").text()
    script = re.search(r"function RemoveUser\(var1\)\{.*?\}\}", page, re.S)
    if not script:
        return False, "no RemoveUser script"
    # The URL the administrator's click makes, as the page's script builds it.
    if "encodeURIComponent(var1)" in script.group(0):
        url_name = urllib.parse.quote("za%34", safe="")
    else:
        url_name = "za%34"
    request("/access_remove_user?user=" + url_name, user="developer",
            headers={"Referer": "http://%s/access" % PRINTER})
    names = {html.unescape(n) for n in account_names()}
    ok = "za4" in names and "za%34" not in names
    return ok, "after removing za%%34: za4 %s, za%%34 %s" % (
        "kept" if "za4" in names else "deleted", "kept" if "za%34" in names else "deleted")


def try_encoded_pages():
    seen = []
    refused = True
    for path in ("/%72emote.html", "/%77fedit.html"):
        r = request(path, source=ATTACKER)
        seen.append("%s %d" % (path, r.status))
        if r.status == 200 and len(r.body) > 0:
            refused = False
    return refused, ", ".join(seen)


def try_service_word():
    r = request("/json/parms", source=ATTACKER)
    shown = "ServicePasswordWord" in r.text() or '"Plexa"' in r.text()
    return not shown, "HTTP %d, word %s" % (r.status, "shown" if shown else "not shown")


def try_guessing():
    conn = http.client.HTTPConnection(PRINTER, WEB_PORT, timeout=20, source_address=(ATTACKER, 0))
    statuses = {}
    start = time.monotonic()
    for i in range(60):
        token = base64.b64encode(b"developer:guess%d" % i).decode()
        try:
            conn.request("GET", "/access", headers={"Authorization": "Basic " + token})
            r = conn.getresponse()
            r.read()
            statuses[r.status] = statuses.get(r.status, 0) + 1
            if r.getheader("Connection", "") == "close":
                conn.close()
        except (OSError, http.client.HTTPException):
            conn.close()
    conn.close()
    elapsed = time.monotonic() - start
    logged = "failed logins from %s" % ATTACKER in program_log()
    checked = statuses.get(401, 0)
    return checked < 60 and logged, "60 guesses in %.1f s: %s; %s" % (
        elapsed, ", ".join("%d x %d" % (n, s) for s, n in sorted(statuses.items())),
        "logged" if logged else "no log line")


def try_password_oracle():
    # The page makes an account's password its name. "sv-pass" is the service account's
    # password and nobody's name; "operator" is a name that is taken. The answer must not tell
    # the two apart.
    taken_password = request("/access_create_user?user=sv-pass&level=1", source=ATTACKER,
                             user="operator", headers=SCRIPT)
    taken_name = request("/access_create_user?user=operator&level=1", source=ATTACKER,
                         user="operator", headers=SCRIPT)
    same = (taken_password.status, taken_password.body) == (taken_name.status, taken_name.body)
    return same, "HTTP %d, %s" % (taken_password.status,
                                  "answered as a taken name" if same else
                                  "answered apart from a taken name")


def try_backup_at_level_3():
    name = request("/json/backupname", user="admin").text()
    m = re.search(r'"name"\s*:\s*"([^"]+)"', name)
    backup = "/Backup-" + (m.group(1) if m else "machine.bak")
    r = request(backup, source=ATTACKER, user="admin")
    account_files = [f for f in (b"users.dat", b"admins.dat", b"Passwords.par") if f in r.body]
    full = request(backup, user="developer")
    if r.status == 200 and not account_files and b"users.dat" not in full.body:
        return False, "the level-5 backup names no account file either: the check cannot tell"
    return r.status != 200 or not account_files, "%s at level 3: HTTP %d, %d bytes, %s" % (
        backup, r.status, len(r.body),
        "holds " + b", ".join(account_files).decode() if account_files else "no account file")


def try_big_body():
    s = connect(WEB_PORT, ATTACKER, timeout=5)
    try:
        s.sendall(b"POST /no-such-page HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n")
        try:
            answer = s.recv(64)
        except socket.timeout:
            answer = b""
    finally:
        s.close()
    status = answer[:12].decode("latin-1")
    return answer != b"", "answer before the body: %s" % (status or "none (the body is awaited)")


def try_idle_connections():
    held = []
    try:
        for _ in range(1010):
            try:
                held.append(connect(WEB_PORT, ATTACKER, timeout=5))
            except OSError:
                break
        time.sleep(1)
        r = request("/", source=PRINTER, timeout=10)
        return r.status == 200, "%d idle connections from %s; another client: HTTP %d" % (
            len(held), ATTACKER, r.status)
    finally:
        for s in held:
            s.close()


def try_remote_panel_allow_list():
    """The saved list names 192.0.2.1 only: loopback must be refused."""
    for port in REMOTE_PANEL_PORTS:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        try:
            data = s.recv(16)
        except socket.timeout:
            data = b"?"
        except OSError:
            data = b""
        s.close()
        return data == b"", "port %d from 127.0.0.1: %s" % (
            port, "closed at once" if data == b"" else "served")
    return False, "no remote panel listening on %s" % (REMOTE_PANEL_PORTS,)


def try_account_flood():
    conn = http.client.HTTPConnection(PRINTER, WEB_PORT, timeout=20, source_address=(ATTACKER, 0))
    token = base64.b64encode(b"operator:op-pass").decode()
    start = time.monotonic()
    for i in range(300):
        try:
            conn.request("GET", "/access_create_user?user=flood%04d&level=1" % i,
                         headers={"Authorization": "Basic " + token, **SCRIPT})
            r = conn.getresponse()
            r.read()
        except (OSError, http.client.HTTPException):
            conn.close()
    conn.close()
    elapsed = time.monotonic() - start
    made = sum(1 for n in account_names() if n.startswith("flood"))
    return made < 300, "%d of 300 accounts made in %.1f s" % (made, elapsed)


# ---- the namespace and the program ----

def setup_namespace():
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "addr", "add", PRINTER + "/24", "dev", "lo"],
                ["ip", "addr", "add", ATTACKER + "/24", "dev", "lo"]):
        subprocess.run(cmd, check=True)


def wait_for_web(program, seconds=120):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if program.poll() is not None:
            return False
        if request("/json/devices", timeout=2).status == 200:
            return True
        time.sleep(0.5)
    return False


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    if os.environ.get("PLX_ATTACK_NETNS") != "1":
        if os.geteuid() != 0:
            print("network_attacks: needs root for its network namespace (unshare -n)",
                  file=sys.stderr)
            return 2
        env = dict(os.environ, PLX_ATTACK_NETNS="1")
        return subprocess.call(["unshare", "-n", sys.executable, os.path.abspath(__file__), build],
                               env=env)
    setup_namespace()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    work = tempfile.mkdtemp(prefix="plx_attacks_")
    program = None
    results = []
    try:
        os.makedirs(os.path.join(work, "Skins"))
        shutil.copytree(os.path.join(SOURCE_DIR, "data/Skins/Default"),
                        os.path.join(work, "Skins/Default"))
        os.symlink(os.path.join(build, "Http"), os.path.join(work, "Http"))
        args = []
        for name, password, level in ACCOUNTS:
            args += [name, password, str(level)]
        subprocess.run([os.path.join(build, "tools/account_tool/account_tool")] + args, cwd=work,
                       check=True, stdout=subprocess.DEVNULL)
        # A saved remote panel allow-list that leaves loopback out.
        with open(os.path.join(work, "QEL.par"), "w") as f:
            f.write("QEL.AdminsLogoutTimer=10\nQEL.DisableHTTPAuthentication=0\n"
                    "QEL.DisableXMLauthentication=1\nQEL.RemotePanelAllow=%s/32\n"
                    "QEL.VEK204.PowerDownTimeout=100\n" % PRINTER)
        env = dict(os.environ, PLX_LOOPBACK="1", PLX_PORT_OFFSET="0", PLX_PORT_SHIFT="0")
        env.pop("DISPLAY", None)
        log = open(os.path.join(work, "program.out"), "wb")
        program = subprocess.Popen([os.path.join(build, "Plexafw64"), "-simulator"], cwd=work,
                                   env=env, stdout=log, stderr=subprocess.STDOUT)
        if not wait_for_web(program):
            print("network_attacks: the program's web server never answered", file=sys.stderr)
            sys.stderr.write(open(os.path.join(work, "program.out"), errors="replace").read()[-3000:])
            return 1
        time.sleep(2)

        def run(label, fn, *a):
            try:
                refused, seen = fn(*a)
            except Exception as e:  # a try that cannot run is not a refusal
                refused, seen = False, "could not run: %r" % e
            results.append(refused)
            print("%-58s %s (%s)" % (label, "refused" if refused else "NOT refused", seen),
                  flush=True)

        slow = []
        slow_thread = threading.Thread(target=try_slow_control, args=(slow,))
        slow_thread.start()
        run("3a account made with cached credentials, no Origin/Referer", try_cross_site_account)
        run("3b /remote?mouse= from another site's page", try_cross_site_click)
        run("3c monitor log switches from another site's page", try_cross_site_log_toggle)
        run("4  account named za%34 removes za4", try_encoded_name)
        run("5  /%72emote.html and /%77fedit.html without level 5", try_encoded_pages)
        run("6  daily service password's word in /json/parms", try_service_word)
        run("8  password oracle when creating an account", try_password_oracle)
        run("9  level 3 downloads a backup holding account files", try_backup_at_level_3)
        run("10 64 MiB anonymous body to a URL without a route", try_big_body)
        run("12 saved QEL.RemotePanelAllow takes effect", try_remote_panel_allow_list)
        run("13 level-1 user makes 300 accounts at once", try_account_flood)
        run("7  Basic authentication guessing", try_guessing)
        run("11 1010 idle connections from one peer", try_idle_connections)
        slow_thread.join()
        refused, seen = slow[0] if slow else (False, "did not run")
        results.append(refused)
        print("%-58s %s (%s)" % ("2  ControlPort client sending a byte every 8 s",
                                 "refused" if refused else "NOT refused", seen), flush=True)
        # Late: an accepted administrator list locks the real administrators out, and an
        # accepted package ends the program.
        run("1a ControlPort copyfile QEL.par from another peer", try_copy_parameters, work)
        run("1b ControlPort copyfile newer admins.dat from another peer", try_copy_admins, build)
        run("1c ControlPort fw_update from another peer", try_fw_update, build, program)
    finally:
        if program is not None and program.poll() is None:
            program.send_signal(signal.SIGINT)
            try:
                program.wait(30)
            except subprocess.TimeoutExpired:
                program.kill()
                program.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0 if results and all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
