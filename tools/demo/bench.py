#!/usr/bin/env python3
"""Benchmark of the whole demo: the install of a large desktop application
from three local servers, against aria2c -x8 fetching the same raw objects
from the same servers plus md5sum over them, in the same run. Also the setup
program's peak RSS and its CPU while it waits on the language screen.

Each is run three times (--runs); the medians are printed with every run's
figure beside them.

usage: bench.py BUILD_DIR [--size MIB] [--runs N] [--root DIR]
"""
import argparse
import datetime
import glob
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


def launched_at(root):
    """The moment the setup program started the desktop application: its log
    line of the launch (local time, as the demo's own clock), whichever
    folder the arguments file went through on its way."""
    latest = None
    for path in glob.glob(os.path.join(root, "ProgramData", "**", "Logs", "*.log"), recursive=True):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                # "I 2026-12-27 11:18:19.971637 [BSAgentManager] {7d69} Launched <app> with args: ..."
                fields = line.split(" ", 5)
                if len(fields) == 6 and fields[5].startswith("Launched ") and " with args: " in fields[5]:
                    when = datetime.datetime.strptime(fields[1] + " " + fields[2], "%Y-%m-%d %H:%M:%S.%f").timestamp()
                    latest = max(latest or when, when)
    return latest


def committed(root):
    """The moment the install's commit renamed the last file into the chosen
    folder: the latest status change under it."""
    folder = demo.chosen_install_folder(root)
    latest = None
    if folder and os.path.isdir(folder):
        for base, dirs, files in os.walk(folder):
            for name in [base] + [os.path.join(base, n) for n in dirs + files]:
                latest = max(latest or 0, os.lstat(name).st_ctime)
    return latest


def status_seen(root, after):
    """The setup program's first install-status poll of the agent after the
    given moment (it polls every 500 ms): when it could learn of the commit."""
    for r in demo.agent_requests(root):
        if r.get("method") == "GET" and r.get("path") == "/install/ostrana" and r.get("t", 0) >= after:
            return r["t"]
    return None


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


def durable_copy(root):
    """The disk's own share: cp -r of the application's files (the producer's
    input) then a sync of their file system, as the install puts its files on
    disk before its commit."""
    inputs = os.path.join(root, "inputs", "app")
    source = os.path.join(inputs, sorted(os.listdir(inputs))[-1])
    target = os.path.join(root, "floor")
    subprocess.run(["rm", "-rf", target], check=True)
    start = time.time()
    subprocess.run(["cp", "-r", source, target], check=True)
    subprocess.run(["sync", "-f", target], check=True)
    took = time.time() - start
    subprocess.run(["rm", "-rf", target], check=True)
    return took


def one_run(args, root):
    """One demo run and the reference after it: the figures of the run, or
    None when the demo did not start the desktop application."""
    subprocess.run([os.path.join(HERE, "run-demo"), args.build, "--unattended", "--root=" + root,
                    "--app-size=%d" % (args.size << 20), "--idle=10", "--timeout=300"])
    with open(os.path.join(root, "state.json")) as f:
        state = json.load(f)
    launched = launched_at(root)
    if not state.get("launches") or launched is None:
        return None
    first, last = app_window(root)
    run = {"install": launched - first, "served": last - first, "whole": state["elapsed"] - 10,
           "rss": state["peak-rss-kib"], "idle": state.get("idle-cpu")}
    # Where the time after the download goes: the flush and commit, the wait
    # for the setup program's next status poll, and from it to the app's start.
    commit = committed(root)
    seen = status_seen(root, commit) if commit else None
    if commit and seen:
        run["commit"], run["poll"], run["start"] = commit - last, seen - commit, launched - seen
    # The reference needs the servers again: the demo stopped them.
    procs = demo.Processes(os.path.join(root, "bench.pids"))
    try:
        services = demo.Services(root, procs, None)
        services.cdn_ports = state["cdn-ports"]
        for i, (address, port) in enumerate(zip(demo.CDN_ADDRESSES, services.cdn_ports)):
            demo.start_nginx(procs, os.path.join(root, "services", "bench-cdn%d" % (i + 1)), address, port,
                             os.path.join(root, "cdn"))
        run["fetch"], run["reference"], run["size"] = reference(root, services.cdn_ports)
        run["floor"] = durable_copy(root)
    finally:
        procs.stop_all()
    return run


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--size", type=int, default=1024, help="MiB of desktop-application data")
    parser.add_argument("--runs", type=int, default=3, help="runs of the demo and of the reference; medians shown")
    parser.add_argument("--root", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "crv-demo-bench"))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    runs = []
    for n in range(max(1, args.runs)):
        run = one_run(args, root)
        if run is None:
            print("the demo did not install and start the desktop application: nothing to time")
            return 1
        runs.append(run)
        print("run %d: demo install %.2f s, aria2c -x8 + md5sum %.2f s, cp -r + sync %.2f s"
              % (n + 1, run["install"], run["reference"], run["floor"]))

    def figure(key):
        values = [r[key] for r in runs]
        return median(values), ", ".join("%.2f" % v for v in values)

    install, installs = figure("install")
    served, _ = figure("served")
    whole, wholes = figure("whole")
    fetch, fetches = figure("fetch")
    total, totals = figure("reference")
    floor, floors = figure("floor")
    print("application build: %d MiB of data, %d bytes of objects, from three servers; medians of %d runs"
          % (args.size, runs[0]["size"], len(runs)))
    print("%-62s %8s   %s" % ("", "median", "runs"))
    print("%-62s %6.2f s   %s" % ("demo install (first object request to the app's start)", install, installs))
    print("%-62s %6.2f s   %s" % ("aria2c -x8 of the same objects plus md5sum (reference)", total, totals))
    print("%-62s %6.2f s   %s" % ("  of which aria2c alone", fetch, fetches))
    print("%-62s %6.2f s" % ("  demo download as the servers saw it", served))
    if all("commit" in r for r in runs):
        for key, text in (("commit", "    last byte served to the install's commit"),
                          ("poll", "    commit to the setup program's next status poll (500 ms apart)"),
                          ("start", "    that poll to the app's start (update step, its poll, launch)")):
            value, values = figure(key)
            print("%-62s %6.2f s   %s" % (text, value, values))
    print("%-62s %6.2f s   %s" % ("durable copy: cp -r of the app's files, then sync -f", floor, floors))
    print("%-62s %6.2f s   %s" % ("whole demo, setup start to exit, less 10 s of language screen", whole, wholes))
    print("ratio, reference / demo install (medians): %.2fx (above 1: the demo is faster; goal 1.5x)"
          % (total / install))
    print("ratio, reference / durable copy: %.2fx; demo install / durable copy: %.2f (the copy writes, then syncs:"
          " an install that writes while it fetches can come in under it)" % (total / floor, install / floor))
    if all("poll" in r for r in runs):
        # The setup program learns of the commit at its next status poll, 0
        # to 0.5 s later: time no install can save.
        seen = median([r["install"] - r["poll"] for r in runs])
        print("ratio, reference / (demo install less the wait for the next status poll): %.2fx" % (total / seen))
    print("setup program peak RSS: %d KiB (largest of the runs)" % max(r["rss"] for r in runs))
    idle = [r["idle"] for r in runs if r["idle"] is not None]
    if idle:
        print("setup program CPU while waiting on the language screen: %.3f%% of a core (median)"
              % (100 * median(idle)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
