#!/usr/bin/env python3
"""Drives a running Brightlane window through its control interface.

Starts continuous acquisition, takes 10 snapshots one second apart and saves
them into one CSV file in the window's data folder. Standard library only.

    python3 control_client.py [--pipe NAME] [--out snapshots.csv]

The window serves the interface on a local socket named after its driver
pipe ("BrightlaneApp-BrightlaneControl" by default; on Linux and macOS in
the temporary folder, on Windows as a named pipe). Requests and answers are
one JSON object per line.
"""
import argparse
import json
import os
import socket
import sys
import tempfile
import time


def socket_address(pipe):
    """The control interface's address for the driver pipe `pipe`."""
    if "/" in pipe or "\\" in pipe:
        folder, base = os.path.split(pipe)
        name = os.path.join(folder, "BrightlaneApp-" + base)
    else:
        name = "BrightlaneApp-" + pipe
    if sys.platform == "win32":
        return r"\\.\pipe\\" + name
    return name if os.path.isabs(name) else os.path.join(tempfile.gettempdir(), name)


class Window:
    """One connection: requests answered by id, events kept aside."""

    def __init__(self, pipe):
        address = socket_address(pipe)
        if sys.platform == "win32":
            self._file = open(address, "r+b", buffering=0)
            self._read, self._write = self._file.readline, self._file.write
        else:
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._sock.connect(address)
            stream = self._sock.makefile("rwb", buffering=0)
            self._read, self._write = stream.readline, stream.write
        self._next_id = 1
        self.events = []
        hello = self._message()
        if hello.get("event") != "hello" or hello["data"].get("version") != 1:
            raise RuntimeError("unexpected greeting: %r" % hello)

    def _message(self):
        line = self._read()
        if not line:
            raise RuntimeError("the window closed the connection")
        return json.loads(line.decode("utf-8"))

    def call(self, cmd, **args):
        request_id = self._next_id
        self._next_id += 1
        self._write((json.dumps({"id": request_id, "cmd": cmd, "args": args}) + "\n").encode("utf-8"))
        while True:
            msg = self._message()
            if "event" in msg:
                self.events.append(msg)
            elif msg.get("id") == request_id:
                if msg["ok"]:
                    return msg["result"]
                raise RuntimeError("%s: %s" % (cmd, msg["error"]["message"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pipe", default=os.environ.get("BRIGHTLANE_PIPE", "BrightlaneControl"))
    parser.add_argument("--out", default="snapshots.csv", help="file name inside the window's data folder")
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("--interval", type=float, default=1.0)
    opts = parser.parse_args()

    window = Window(opts.pipe)
    status = window.call("status")
    print("window: acquiring=%s, %d channels, data folder %s"
          % (status["acquiring"], len(status["connected_channels"]), status["data_folder"]), file=sys.stderr)
    started_here = not status["acquiring"]
    if started_here:
        window.call("start")
    taken = []
    try:
        time.sleep(opts.interval)  # let the first frames arrive
        for i in range(opts.count):
            names = window.call("snapshot")["entries"]
            taken.extend(names)
            print("snapshot %d: %s" % (i + 1, ", ".join(names)), file=sys.stderr)
            time.sleep(opts.interval)
    finally:
        if started_here:
            window.call("stop")
    saved = window.call("save", path=opts.out, entries=taken)
    print(json.dumps(saved, ensure_ascii=False))


if __name__ == "__main__":
    main()
