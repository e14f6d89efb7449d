#!/usr/bin/env python3
"""Starts, watches and stops Linux programs for the Windows test programs under Wine.

Under Wine a Windows program can start a Linux program, but gets no handle to it: it cannot
wait for it, stop it or learn its exit code. The Windows test fixtures (nginx, the fault
server, tinyproxy, openssl) therefore ask this broker, which runs natively and listens on
127.0.0.1.

    process_broker.py --port-file FILE --log LOG [--daemon]   start (replacing an old one)
    process_broker.py --port-file FILE --stop                 stop the one named in FILE

FILE receives the port once the broker accepts connections; with --daemon the command
returns then and the broker carries on alone, its output and that of the programs it
starts going to LOG.

One connection per program. The first line, a JSON object, is the request:
    {"argv": [...], "cwd": "/dir" or "", "quiet": true}   start argv[0] (a path)
        -> {"pid": N} or {"error": "..."}; then, line by line on the same connection:
           "poll"        -> {"exit": null} while it runs, {"exit": N} once it has ended
           "wait"        -> {"exit": N} when it has ended
           "stop MS"     -> SIGTERM, SIGKILL after MS milliseconds; {"exit": N}
        A program killed by a signal has the exit code 128 + signal. When the connection
        closes (the test program ended, however) the program is killed.
    {"which": "nginx"}      -> {"path": "/usr/sbin/nginx"} or {"path": null}
    {"identity": true}      -> {"root": bool, "user": "...", "group": "..."}
    {"shutdown": true}      -> {"ok": true}, and the broker ends with its programs.
The broker also ends after an hour without any connection, should nobody stop it. One
build folder has one broker: a second CTest run in the same folder at the same time would
replace the first run's broker and stop it at its end.
"""

import argparse
import grp
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

IDLE_LIMIT = 3600.0

lock = threading.Lock()
children = set()
open_connections = 0
last_activity = time.monotonic()
listener = None

def exit_code(returncode):
    return 128 - returncode if returncode < 0 else returncode


def which(program):
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin:/usr/bin:/bin"
    return shutil.which(program, path=path)


def identity():
    uid, gid = os.geteuid(), os.getegid()
    return {"root": uid == 0, "user": pwd.getpwuid(uid).pw_name, "group": grp.getgrgid(gid).gr_name}


class Lines:
    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def read(self):
        """The next line without its end, or None when the other side closed."""
        while b"\n" not in self.buffer:
            try:
                data = self.conn.recv(4096)
            except OSError:
                return None
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def write(self, obj):
        self.conn.sendall((json.dumps(obj) + "\n").encode())


def stop_child(child, grace):
    if child.poll() is None:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            child.kill()
    child.wait()


def serve_program(lines, request):
    quiet = bool(request.get("quiet"))
    try:
        child = subprocess.Popen(
            request["argv"],
            cwd=request.get("cwd") or None,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL if quiet else None,
            stderr=subprocess.DEVNULL if quiet else None,
        )
    except (OSError, KeyError, TypeError, ValueError) as e:
        lines.write({"error": str(e)})
        return
    with lock:
        children.add(child)
    try:
        lines.write({"pid": child.pid})
        while True:
            line = lines.read()
            if line is None:
                break
            if line == "poll":
                code = child.poll()
                lines.write({"exit": None if code is None else exit_code(code)})
            elif line == "wait":
                lines.write({"exit": exit_code(child.wait())})
            elif line.startswith("stop"):
                parts = line.split()
                grace = float(parts[1]) / 1000 if len(parts) > 1 else 2.0
                stop_child(child, grace)
                lines.write({"exit": exit_code(child.returncode)})
            else:
                lines.write({"error": "unknown request " + line})
    except OSError:
        pass
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        with lock:
            children.discard(child)


def serve(conn):
    global open_connections, last_activity
    with lock:
        open_connections += 1
    try:
        lines = Lines(conn)
        line = lines.read()
        if line is None:
            return
        request = json.loads(line)
        if "argv" in request:
            serve_program(lines, request)
        elif "which" in request:
            lines.write({"path": which(request["which"])})
        elif "identity" in request:
            lines.write(identity())
        elif "shutdown" in request:
            lines.write({"ok": True})
            shut_down()
        else:
            lines.write({"error": "unknown request"})
    except (OSError, ValueError):
        pass
    finally:
        conn.close()
        with lock:
            open_connections -= 1
            last_activity = time.monotonic()


def shut_down():
    with lock:
        for child in list(children):
            if child.poll() is None:
                child.kill()
    os._exit(0)


def watch_idle():
    while True:
        time.sleep(60)
        with lock:
            idle = open_connections == 0 and time.monotonic() - last_activity > IDLE_LIMIT
        if idle:
            shut_down()


def ask(port_file, request):
    """Sends one request to the broker named in `port_file`; its answer, or None."""
    try:
        with open(port_file) as f:
            port = int(f.read().strip())
        with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
            lines = Lines(conn)
            lines.write(request)
            answer = lines.read()
            return json.loads(answer) if answer else None
    except (OSError, ValueError):
        return None


def main():
    global listener
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--daemon", action="store_true")
    parser.add_argument("--stop", action="store_true")
    args = parser.parse_args()

    # An earlier broker (a run that was interrupted) goes first.
    ask(args.port_file, {"shutdown": True})
    try:
        os.unlink(args.port_file)
    except FileNotFoundError:
        pass
    if args.stop:
        return

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]

    if args.daemon:
        if os.fork() != 0:
            # The listening socket is open: connections wait for the broker from now on.
            write_port(args.port_file, port)
            os._exit(0)
        os.setsid()
        log = os.open(args.log or os.devnull, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(log, 1)
        os.dup2(log, 2)
    else:
        write_port(args.port_file, port)

    threading.Thread(target=watch_idle, daemon=True).start()
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def write_port(port_file, port):
    temporary = port_file + ".new"
    with open(temporary, "w") as f:
        f.write(str(port))
    os.replace(temporary, port_file)


if __name__ == "__main__":
    sys.exit(main())
