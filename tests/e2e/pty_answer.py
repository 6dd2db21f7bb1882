#!/usr/bin/python3
"""Runs a command on a terminal of its own (a pty, its controlling
terminal, owned by USER as login would give it) and answers a prompt:
  pty_answer.py TRANSCRIPT USER PROMPT ANSWER COMMAND...
When PROMPT appears, ANSWER is typed with a newline once the terminal's
echo is off (it is a password); the answer "@kill" instead kills, by pid,
the youngest child of COMMAND's process whose command name is
ulmik-helper-cl (the client it started). An empty PROMPT waits for no
prompt. Everything COMMAND writes goes to TRANSCRIPT; the exit status is COMMAND's (128+N for a signal), 124
when it outlives 120 seconds (then it is killed: a hang, not a slow run),
and 125 with "invalid set-up: ..." when the prompt never came."""
import os
import pty
import pwd
import select
import signal
import sys
import termios
import time

transcript_path, user, prompt, answer = sys.argv[1:5]
command = sys.argv[5:]
account = pwd.getpwnam(user)

pid, master = pty.fork()
if pid == 0:
    # The terminal is the user's, as login makes it; pkttyagent opens it.
    os.fchown(0, account.pw_uid, account.pw_gid)
    os.execvp(command[0], command)

def client_of(parent):
    children = []
    try:
        with open(f"/proc/{parent}/task/{parent}/children") as listing:
            children = [int(word) for word in listing.read().split()]
    except OSError:
        return None
    for child in reversed(children):
        try:
            with open(f"/proc/{child}/comm") as name:
                if name.read().strip() == "ulmik-helper-cl":
                    return child
        except OSError:
            pass
    return None

seen = b""
answered = not prompt
deadline = time.monotonic() + 120
hung = False
while True:
    left = deadline - time.monotonic()
    if left <= 0:
        hung = True
        os.kill(pid, signal.SIGKILL)
        break
    ready, _, _ = select.select([master], [], [], left)
    if not ready:
        continue
    try:
        chunk = os.read(master, 4096)
    except OSError:  # EIO: every holder of the terminal is gone
        break
    if not chunk:
        break
    seen += chunk
    if not answered and prompt.encode() in seen:
        answered = True
        if answer == "@kill":
            client = client_of(pid)
            if client is None:
                os.kill(pid, signal.SIGKILL)
                print("invalid set-up: no client process under the command at the prompt")
                sys.exit(125)
            os.kill(client, signal.SIGKILL)
        else:
            # A password prompt turns echo off and may flush what was
            # typed before: the answer waits for the terminal to be ready.
            while termios.tcgetattr(master)[3] & termios.ECHO:
                if time.monotonic() > deadline:
                    break
                time.sleep(0.01)
            os.write(master, answer.encode() + b"\n")

_, status = os.waitpid(pid, 0)
with open(transcript_path, "wb") as transcript:
    transcript.write(seen)
if hung:
    sys.exit(124)
if not answered:
    print(f"invalid set-up: the prompt {prompt!r} never came")
    sys.exit(125)
sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
