#!/usr/bin/env python3
"""Benchmark of the whole demo: the install of a large desktop application
from three local servers, against aria2c -x8 fetching the same raw objects
from the same servers plus md5sum over them, in the same run. Also the setup
program's peak RSS and its CPU while it waits on the language screen.

usage: bench.py BUILD_DIR [--size MIB] [--root DIR]
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import demo  # noqa: E402


def app_window(root):
    """First and last moment (nginx's $msec) at which the CDN servers served
    an object of the desktop application: its download as the servers saw it."""
    first, last = None, None
    for i in range(1, 4):
        path = os.path.join(root, "services", "cdn%d" % i, "access.log")
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                if "/content/app/" not in line:
                    continue
                fields = line.rsplit(None, 2)
                end, took = float(fields[1]), float(fields[2])
                first = min(first or end - took, end - took)
                last = max(last or end, end)
    return first, last


def reference(root, cdn_ports):
    """aria2c -x8 of every object of the application's build, each from all
    three servers, then md5sum of what arrived."""
    objects = []
    base = os.path.join(root, "cdn")
    for folder, _, files in os.walk(os.path.join(base, "content", "app")):
        for name in files:
            objects.append(os.path.relpath(os.path.join(folder, name), base))
    target = os.path.join(root, "reference")
    subprocess.run(["rm", "-rf", target], check=True)
    os.makedirs(target)
    listing = os.path.join(root, "reference.txt")
    with open(listing, "w") as f:
        for o in objects:
            urls = ["http://%s:%d/%s" % (a, p, o) for a, p in zip(demo.CDN_ADDRESSES, cdn_ports)]
            f.write("\t".join(urls) + "\n  out=%s\n" % o)
    start = time.time()
    subprocess.run(["aria2c", "-x8", "-s8", "-j8", "-k1M", "--quiet", "--allow-overwrite=true",
                    "--file-allocation=none", "-d", target, "-i", listing], check=True)
    fetched = time.time()
    files = [os.path.join(target, o) for o in objects]
    subprocess.run(["md5sum"] + files, check=True, stdout=subprocess.DEVNULL)
    done = time.time()
    size = sum(os.path.getsize(p) for p in files)
    subprocess.run(["rm", "-rf", target], check=True)
    return fetched - start, done - start, size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size", type=int, default=1024, help="MiB of desktop-application data")
    parser.add_argument("--root", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "crv-demo-bench"))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    subprocess.run([os.path.join(HERE, "run-demo"), args.build, "--unattended", "--root=" + root,
                    "--app-size=%d" % (args.size << 20), "--idle=10", "--timeout=300"])
    with open(os.path.join(root, "state.json")) as f:
        state = json.load(f)
    if not os.path.getsize(os.path.join(root, "app.args")):
        print("the demo did not install and start the desktop application: nothing to time")
        return 1
    first, last = app_window(root)
    launched = os.path.getmtime(os.path.join(root, "app.args"))
    install = launched - first
    whole = state["elapsed"] - 10
    # The reference needs the servers again: the demo stopped them.
    procs = demo.Processes(os.path.join(root, "bench.pids"))
    try:
        services = demo.Services(root, procs, None)
        services.cdn_ports = state["cdn-ports"]
        for i, (address, port) in enumerate(zip(demo.CDN_ADDRESSES, services.cdn_ports)):
            demo.start_nginx(procs, os.path.join(root, "services", "bench-cdn%d" % (i + 1)), address, port,
                             os.path.join(root, "cdn"))
        fetch, total, size = reference(root, services.cdn_ports)
    finally:
        procs.stop_all()
    print("application build: %d MiB of data, %d bytes of objects, from three servers" % (args.size, size))
    print("demo install of the application (first object request to its start): %.2f s" % install)
    print("  (download as the servers saw it: %.2f s)" % (last - first))
    print("whole demo, setup start to exit, less 10 s on the language screen: %.2f s" % whole)
    print("aria2c -x8 of the same objects: %.2f s; with md5sum: %.2f s" % (fetch, total))
    print("ratio, reference time / demo install time: %.2fx (above 1: the demo is faster)" % (total / install))
    print("setup program peak RSS: %d KiB" % state["peak-rss-kib"])
    if state.get("idle-cpu") is not None:
        print("setup program CPU while waiting on the language screen: %.3f%% of a core" % (100 * state["idle-cpu"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
