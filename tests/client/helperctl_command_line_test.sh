#!/bin/bash
# ulmik-helperctl's command line, without a helper: its usage errors and
# their exit status, --version, --help with the exit-status table, run
# --help, and --input - on a terminal (a pty): the prompt, nothing echoed,
# and the terminal's echo back after the end, after a signal that ends it,
# and while a stop holds it; check and rules through the policy program
# beside it, or its installed path named when there is none. (The statuses
# with a helper are tested end-to-end: tests/e2e/examples.sh.)
#   helperctl_command_line_test.sh HELPERCTL VERSION INSTALLED_POLICY_PROGRAM
set -u
version=$2 installed_policy=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# helperctl runs the client beside it. Copies of both, so that the build
# tree's client (which scripts/start installs setgid in place) and any
# helper on the machine's socket play no part: this client, not setgid,
# stops before it connects.
mkdir "$work/tree"
cp "$1" "$work/tree/ulmik-helperctl"
cp "$(dirname "$1")/ulmik-helper-client" "$work/tree/ulmik-helper-client"
cp "$(dirname "$1")/ulmik-helperctl-policy" "$work/tree/ulmik-helperctl-policy"
ctl=$work/tree/ulmik-helperctl
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/checks.sh"

#   words | exit | stream (out or err) | text it contains
rows=(
  "--version|0|out|ulmik-helperctl $version"
  "--help|0|out|69       the helper is not running"
  "--help|0|out|  check:   0 allowed, 1 refused, 2 usage error"
  "run --help|0|out|usage: ulmik-helperctl run [--no-ask-password] [--input FILE|-] [--client CLIENT] [--] PATH [ARG...]"
  "ping --help|0|out|usage: ulmik-helperctl ping"
  "|2|err|ulmik-helperctl: needs a command"
  "frobnicate|2|err|ulmik-helperctl: unknown command frobnicate"
  "--frobnicate|2|err|ulmik-helperctl: unknown command --frobnicate"
  "--framed-reply ping|2|err|ulmik-helperctl: unknown command --framed-reply"
  "ping extra|2|err|ulmik-helperctl: ping takes no arguments"
  "run|2|err|ulmik-helperctl: run needs a PATH"
  "run -x /usr/bin/cpuctl list|2|err|ulmik-helperctl: unknown option -x (a PATH that begins with - goes after --)"
  "run --inputs f /usr/bin/cpuctl|2|err|unknown option --inputs"
  "run --input|2|err|--input needs a FILE, or - for the standard input"
  "run --input $work/missing /usr/bin/cpuctl list|2|err|ulmik-helperctl: cannot read $work/missing: No such file"
  "run --no-ask-password --help|0|out|--no-ask-password  never ask for a password"
  "run --no-ask-password|2|err|ulmik-helperctl: run needs a PATH"
  "run --no-ask-password -x /usr/bin/cpuctl|2|err|ulmik-helperctl: unknown option -x"
  "run --input --no-ask-password /usr/bin/cpuctl list|2|err|ulmik-helperctl: cannot read --no-ask-password"
  "check --explain /usr/bin/cpuctl list|0|out|allowed: /usr/bin/cpuctl list"
  "check /usr/bin/cpuctl offline -1|1|out|refused"
  "check --bogus|2|err|ulmik-helperctl: check: unknown option --bogus"
  "rules|0|out|/usr/bin/cpuctl ARGUMENTS, one of:"
  "rules extra|2|err|usage: ulmik-helperctl rules"
)
for row in "${rows[@]}"; do
  IFS='|' read -r words want_rc stream text <<<"$row"
  # shellcheck disable=SC2086
  "$ctl" $words >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  check "[$words]: exit $rc, wanted $want_rc ($(head -c 300 "$work/err"))" test "$rc" = "$want_rc"
  check "[$words]: $stream says '$text'" grep -qF -- "$text" "$work/$stream"
done

# --client names the client to run; a failure in which the client plays a
# part names it, once (a client that names its own file already did).
printf '#!/bin/sh\n[ "$(id -u)" != 0 ] || : >%s/talked\necho boom >&2\nexit 1\n' "$work" >"$work/talker"
chmod +x "$work/talker"
#   words | exit | stderr, exactly
client_rows=(
  "ping --client|2|ulmik-helperctl: --client needs a PATH: the setgid client to run"
  "run --client=|2|ulmik-helperctl: --client needs a PATH: the setgid client to run"
  "run --client a --input - --client=b /usr/bin/cpuctl list|2|ulmik-helperctl: --client is given twice"
  "ping --client $work/talker|255|ulmik-helperctl: boom (client $work/talker)"
  "run --no-ask-password --client $work/talker /usr/bin/cpuctl list|255|ulmik-helperctl: boom (client $work/talker)"
  "run --input /dev/null --client=$work/talker -- /usr/bin/cpuctl list|255|ulmik-helperctl: boom (client $work/talker)"
  "ping --client $work/missing|255|ulmik-helperctl: cannot start the helper client $work/missing: No such file or directory"
  "ping --client /bin/true|255|ulmik-helperctl: malformed reply from the helper client /bin/true: no reply (it exited with status 0)"
)
# Root's --client would run the program named as root: the rows run as
# nobody, and root is refused.
as_user=()
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$work" "$work/tree"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  refused="ulmik-helperctl: --client is refused to root: the program it names would run as root; run ulmik-helperctl as the user the client is for"
  for words in "ping --client $work/talker" "run --client=$work/talker /usr/bin/cpuctl list"; do
    # shellcheck disable=SC2086
    "$ctl" $words >/dev/null 2>"$work/err" </dev/null
    rc=$?
    check "[$words] as root: exit $rc, wanted 2" test "$rc" = 2
    check "[$words] as root: stderr '$(head -n 1 "$work/err")'" test "$(head -n 1 "$work/err")" = "$refused"
  done
  check "root's --client ran nothing" test ! -e "$work/talked"
fi
for row in "${client_rows[@]}"; do
  IFS='|' read -r words want_rc want <<<"$row"
  # shellcheck disable=SC2086
  "${as_user[@]}" "$ctl" $words >/dev/null 2>"$work/err" </dev/null
  rc=$?
  check "[$words]: exit $rc, wanted $want_rc" test "$rc" = "$want_rc"
  check "[$words]: stderr '$(head -n 1 "$work/err")'" test "$(head -n 1 "$work/err")" = "$want"
done

# The client beside it, as in a build tree, is not installed setgid: it
# says so, and helperctl passes that on with 255.
"$ctl" ping >/dev/null 2>"$work/err"
rc=$?
check "a client that cannot hold its group: exit $rc" test "$rc" = 255
check "a client that cannot hold its group: says why ($(cat "$work/err"))" \
  grep -qF "ulmik-helperctl: ulmik-helper-client: not running with the" "$work/err"
check "a client that names its own file: not named again ($(cat "$work/err"))" \
  test "$(grep -cF "$work/tree/ulmik-helper-client" "$work/err")" = 1 -a -z "$(grep -F '(client ' "$work/err")"

# Without a policy program beside it, check and rules run the installed
# one; with none there either, they say which path they tried.
if [ ! -e "$installed_policy" ]; then
  mkdir "$work/lonely"
  cp "$1" "$work/lonely/ulmik-helperctl"
  for command in check rules; do
    "$work/lonely/ulmik-helperctl" $command /usr/bin/cpuctl list >/dev/null 2>"$work/err"
    rc=$?
    want="ulmik-helperctl: cannot run the policy program $installed_policy: No such file or directory"
    check "$command without a policy program: exit $rc" test "$rc" = 255
    check "$command without a policy program: '$(cat "$work/err")'" test "$(cat "$work/err")" = "$want"
  done
fi

# --input - on a terminal.
python3 - "$ctl" <<'PY'
import os, pty, signal, subprocess, sys, termios, time

ctl = sys.argv[1]
prompt = b"Input (not echoed), end with Ctrl-D: "
failures = []

def expect(name, condition):
    if not condition:
        failures.append(name)

def start():
    master, slave = pty.openpty()
    child = subprocess.Popen([ctl, "run", "--input", "-", "/usr/sbin/diskutil", "apfs", "unlockVolume", "disk3s2",
                              "-stdinpassphrase"], stdin=slave, stdout=slave, stderr=slave,
                             # A process group of its own, not orphaned, so that a stop signal stops it.
                             preexec_fn=lambda: os.setpgid(0, 0))
    return master, slave, child

# A bound, not a clock: a loaded machine may take long to answer.
def read_until(master, wanted, seconds=60):
    seen = b""
    end = time.time() + seconds
    while wanted not in seen and time.time() < end:
        try:
            os.set_blocking(master, False)
            seen += os.read(master, 4096)
        except BlockingIOError:
            time.sleep(0.02)
        except OSError:
            break
    return seen

def echoes(slave):
    return bool(termios.tcgetattr(slave)[3] & termios.ECHO)

def stopped(pid, seconds=60):
    """Waits until the process is stopped (it restores the terminal first)."""
    end = time.time() + seconds
    while time.time() < end:
        with open("/proc/%d/stat" % pid) as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] == "T":
                return True
        time.sleep(0.02)
    return False

# Typed bytes are not echoed; the terminal echoes again afterwards.
master, slave, child = start()
seen = read_until(master, prompt)
expect("the prompt", prompt in seen)
expect("echo off while reading", not echoes(slave))
os.write(master, b"correct horse\n")
time.sleep(0.2)
os.write(master, b"\x04")
child.wait(timeout=60)
seen += read_until(master, b"ulmik-helperctl:")
expect("nothing of the input echoed: %r" % seen, b"correct horse" not in seen)
expect("echo restored after the input", echoes(slave))
expect("the request went on after Ctrl-D (exit %s)" % child.returncode, child.returncode == 255)

# A signal that ends it: the terminal is restored before it dies of it.
for name in ("SIGTERM", "SIGINT", "SIGHUP"):
    master, slave, child = start()
    read_until(master, prompt)
    expect(name + ": echo off while reading", not echoes(slave))
    child.send_signal(getattr(signal, name))
    child.wait(timeout=60)
    expect(name + ": ended by it (%s)" % child.returncode, child.returncode == -getattr(signal, name))
    expect(name + ": echo restored", echoes(slave))

# A stop: echo back while stopped, off again when continued.
master, slave, child = start()
read_until(master, prompt)
child.send_signal(signal.SIGTSTP)
expect("SIGTSTP: stopped", stopped(child.pid))
expect("SIGTSTP: echo restored while stopped", echoes(slave))
child.send_signal(signal.SIGCONT)
seen = read_until(master, prompt)
expect("SIGCONT: prompt again", prompt in seen)
expect("SIGCONT: echo off again", not echoes(slave))
os.write(master, b"battery staple\n\x04")
child.wait(timeout=60)
seen = read_until(master, b"ulmik-helperctl:")
expect("SIGCONT: nothing echoed", b"battery staple" not in seen)
expect("SIGCONT: echo restored at the end", echoes(slave))

for failure in failures:
    print("FAIL: terminal input, " + failure)
sys.exit(1 if failures else 0)
PY
check "terminal input (--input - on a pty)" test $? = 0

checks_done
