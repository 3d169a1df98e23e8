#!/usr/bin/env python3
"""Checks what an unattended demo run left in its folder.

usage: check.py ROOT road         the window's road and the stop of every service
       check.py ROOT install      launch arguments, installed files against the manifests,
                                  the captured analytics
       check.py ROOT agent-road   the agent's requests against the fresh-install road
       check.py ROOT logs         no token or per-download data in the logs
       check.py ROOT exit         the exit code of a completed run
The install checks report a skip (77) when the program ran no install flow.

Expected values come from outside the programs under test: the manifests are
MD5 sums of the build inputs by hashlib, the per-download data is the text the
demo embedded, Base64 by Python, protobuf bodies are read by protoc."""
import base64
import glob
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import urllib.parse

import demo  # the same folder: its MD5 of a file, by hashlib


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, ok, text):
        if not ok:
            self.failures.append(text)
        return ok

    def done(self):
        for f in self.failures:
            print("FAIL: " + f)
        print("%d failure(s)" % len(self.failures))
        return 1 if self.failures else 0


def load(root):
    with open(os.path.join(root, "state.json")) as f:
        return json.load(f)


def listening(address, port):
    try:
        socket.create_connection((address, port), 0.3).close()
        return True
    except OSError:
        return False


def check_road(root, c):
    state = load(root)
    road = state.get("window-road", {})
    # A hand-over to the setup program the flow installed starts the road
    # again in a new window; its language screen counts once.
    steps = []
    for step in road.get("steps", []):
        if step != "hand-over" and not (step == "language" and "language" in steps):
            steps.append(step)
    c.expect(not road.get("error"), "window road: %s" % road.get("error"))
    # Through the install form to the end, or to the error screen, whose
    # Close ends the program (whether the install went well is the install
    # checks' business).
    if steps[-1:] == ["error"]:
        print("note: the road ended on the error screen: %s" % steps)
        c.expect(steps[:1] == ["language"], "window road steps %s" % steps)
    else:
        c.expect(steps == ["language", "folder", "run-on-startup", "continue"], "window road steps %s" % steps)
    # It ended by itself (its exit code is the exit check's business).
    c.expect(state.get("setup-exit") not in (None, 124), "the program did not end in time")
    # The folder chooser was started by the window with an argument vector.
    args = os.path.join(root, "zenity.args")
    if "folder" in steps and c.expect(os.path.exists(args), "the folder chooser was never started"):
        with open(args) as f:
            lines = f.read().splitlines()
        c.expect(lines[:2] == ["--file-selection", "--directory"], "folder chooser arguments %s" % lines)
    # The user's language choice is stored: the registry store keeps value
    # bytes as hexadecimal text.
    stored = None
    for path in glob.glob(os.path.join(root, "registry", "**", "*.json"), recursive=True):
        with open(path, encoding="utf-8") as f:
            hive = json.load(f)
        value = hive.get("Software\\Corvane Entertainment\\Launcher", {}).get("Locale")
        if value:
            stored = bytes.fromhex(value["data"])
    # A text value, with or without its terminating zero.
    lang = state.get("lang", "enUS").encode()
    c.expect(stored in (lang, lang + b"\0"), "the stored locale is %r, wanted %r" % (stored, lang))
    # Nothing the demo started is left running.
    for address, port in zip(["127.0.0.11", "127.0.0.12", "127.0.0.13"], state.get("cdn-ports", [])):
        c.expect(not listening(address, port), "CDN server %s:%d still runs" % (address, port))
    with open(os.path.join(root, "pids.all")) as f:
        for line in f.read().split():
            try:
                os.kill(int(line), 0)
                c.expect(False, "process %s still runs" % line)
            except (ProcessLookupError, ValueError):
                pass
    # The window was on the display, not drawn off-screen.
    logs = sorted(glob.glob(os.path.join(root, "ProgramData", "**", "Logs", "*.log"), recursive=True),
                  key=os.path.getmtime)
    text = open(logs[-1], encoding="utf-8", errors="replace").read() if logs else ""
    c.expect("Window shown on the display" in text, "the setup log does not show the window on the display")
    shots = glob.glob(os.path.join(state.get("screenshots", os.path.join(root, "screenshots")), "*.png"))
    c.expect(len(shots) >= 3, "only %d screenshots of the window" % len(shots))


def check_files(c, product, manifest, folder):
    if not c.expect(folder and os.path.isdir(folder), "%s: no install folder %s" % (product, folder)):
        return
    for name, digest in sorted(manifest.items()):
        path = os.path.join(folder, name)
        if c.expect(os.path.isfile(path), "%s: %s not installed" % (product, path)):
            c.expect(demo.md5_file(path) == digest, "%s: %s has MD5 %s, the manifest %s" % (product, path, demo.md5_file(path), digest))


def find_folder(base, marker):
    for found in glob.glob(os.path.join(base, "**", marker), recursive=True):
        return found[: -len(marker) - 1]
    return None


def agent_requests(root):
    path = find_folder(os.path.join(root, "ProgramData"), "Agent.requests.jsonl")
    if not path:
        return []
    with open(os.path.join(path, "Agent.requests.jsonl")) as f:
        return [json.loads(line) for line in f if line.strip()]


def key(r):
    k = r["method"] + " " + r["path"]
    if k == "GET /agent" and "Authorization" not in r["headers"]:
        k += " (greeting)"
    return k


def in_order(keys, wanted):
    at = 0
    for w in wanted:
        try:
            at = keys.index(w, at) + 1
        except ValueError:
            return "missing %r after position %d in %s" % (w, at, keys)
    return None


FRESH_INSTALL_ROAD = ["GET /agent (greeting)", "POST /agent", "GET /game", "GET /agent", "POST /register",
                      "GET /register/ostrana", "POST /install", "POST /install/ostrana", "GET /install/ostrana",
                      "GET /game/ostrana", "POST /update", "GET /update/ostrana", "DELETE /agent"]


def protoc_raw(data):
    r = subprocess.run(["protoc", "--decode_raw"], input=data, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode == 0, r.stdout.decode(errors="replace")


SKIP = 77


def setup_logs(root):
    logs = glob.glob(os.path.join(root, "ProgramData", "**", "*.log"), recursive=True)
    text = ""
    for path in logs:
        with open(path, encoding="utf-8", errors="replace") as f:
            text += f.read()
    return logs, text


def install_flow_ran(root):
    """None when the program ran its install flow with both content updaters,
    else why the install checks cannot apply."""
    _, text = setup_logs(root)
    if "Bootstrapper State: " not in text:
        return "the setup program's window runs the scripted worker, which installs nothing"
    if "No content updater for product" in text:
        return "the setup program is built without its content updaters"
    return None


def check_install(root, c):
    """Launch arguments, installed files against the build inputs' MD5 sums,
    the captured analytics."""
    state = load(root)
    builds = state["builds"]
    pdd = state["per-download-data"]

    # Launch arguments: the options in byte order of their names, then the
    # per-download data in Base64.
    args_file = os.path.join(root, "app.args")
    if not os.path.exists(args_file) or not os.path.getsize(args_file):
        args_file = os.path.join(state["game-dir"], "App.args")
    if c.expect(os.path.exists(args_file), "the desktop application was never started"):
        with open(args_file) as f:
            launches = [l for l in f.read().split("--end--\n") if l]
        args = launches[-1].splitlines() if launches else []
        options = [a for a in args if a.startswith("--")]
        names = [a[2:].split("=", 1)[0] for a in options]
        c.expect(names == sorted(names), "options not in name order: %s" % names)
        lang = state.get("lang", "enUS")
        for wanted in ("--install", "--torrentinstall", "--installlocale=" + lang, "--runonstartup=false",
                       "--setlanguage=" + lang, "--detected-region=US", "--detected-country=US"):
            c.expect(wanted in options, "%s missing from the launch arguments %s" % (wanted, args))
        c.expect(any(a.startswith("--game=") and len(a) > 7 for a in options), "no --game= in %s" % args)
        metadata = "Client.ExternalMetadata=" + base64.b64encode(pdd.encode()).decode()
        c.expect(args[-1:] == [metadata], "last argument %r, wanted %r" % (args[-1:] or None, metadata))

    # Installed files against the manifests of the build inputs.
    data = os.path.join(root, "ProgramData", "Ostrana")
    check_files(c, "bts", builds["bts"]["manifest"], find_folder(os.path.join(data, "Setup"), "Data/setup-helpers.dat"))
    check_files(c, "agent", builds["agent"]["manifest"], os.path.join(data, "Agent"))
    check_files(c, "app", builds["app"]["manifest"], state["game-dir"])

    # Captured analytics: the geo-IP look-up, business-intelligence bodies
    # that protobuf reads, web-analytics hits under the download's client id.
    with open(os.path.join(root, "services", "capture", "requests.jsonl")) as f:
        captured = [json.loads(l) for l in f if l.strip()]
    c.expect(any(r["path"].startswith("/geoip") for r in captured), "no geo-IP look-up")
    client = json.loads(pdd)["client_id"]
    hits = [urllib.parse.parse_qs(base64.b64decode(r["body"]).decode(errors="replace"))
            for r in captured if r["path"].startswith("/collect")]
    c.expect(hits, "no web-analytics hit")
    c.expect(any(h.get("cid") == [client] for h in hits), "no web-analytics hit with cid=%s" % client)
    telemetry = [r for r in captured if r["path"].startswith("/telemetry")]
    bi = [r for r in captured if not r["path"].startswith(("/geoip", "/collect", "/telemetry"))]
    c.expect(bi, "no business-intelligence request")
    for r in bi + telemetry:
        ok, text = protoc_raw(base64.b64decode(r["body"]))
        c.expect(ok and text.strip(), "%s %s: not a protobuf body (%s)" % (r["method"], r["path"], text.strip()[:80]))


def check_agent_road(root, c):
    """The agent's requests follow the fresh-install road, the answers carry
    the folder the user chose."""
    state = load(root)
    requests = agent_requests(root)
    keys = [key(r) for r in requests]
    problem = in_order(keys, FRESH_INSTALL_ROAD)
    c.expect(problem is None, "agent requests: %s" % problem)
    c.expect(keys[-1:] == ["DELETE /agent"], "the last agent request is %s" % keys[-1:])
    # --transport=1 sends every request but the greeting over the named pipe.
    wanted = "pipe" if "--transport=1" in state.get("setup-options", []) else "http"
    for r in requests:
        if key(r) != "GET /agent (greeting)":
            c.expect(r.get("transport") == wanted, "%s went over %s, wanted %s" % (key(r), r.get("transport"), wanted))
    installs = [r for r in requests if key(r) == "POST /install"]
    if c.expect(installs, "no POST /install"):
        body = json.loads(installs[0]["body"])
        c.expect(body.get("uid") == "ostrana", "install uid %s" % body.get("uid"))
    answers = [r for r in requests if key(r) == "POST /install/ostrana"]
    if c.expect(answers, "no install answers"):
        body = json.loads(answers[-1]["body"])
        # The folder the chooser answered (not the one the agent proposed),
        # joined with the form's folder name.
        wanted = os.path.join(state["chooser-answer"], "Ostrana") if state.get("chooser-answer") else state["game-dir"]
        c.expect(body.get("game_dir") == wanted, "install folder %s, wanted %s" % (body.get("game_dir"), wanted))
        c.expect(body.get("finalized") is True, "the install form was not finalized")


def check_logs(root, c):
    """Neither the agent's tokens nor the per-download data in any log."""
    state = load(root)
    pdd = state["per-download-data"]
    # The run's session hash is logged by design ("Session hash extracted from
    # process."), so of the per-download data's fields only the client id counts.
    secrets = {json.loads(pdd)["client_id"], pdd, base64.b64encode(pdd.encode()).decode()}
    # The agent's log keeps each token as "sha256:" and 16 digits of its
    # digest: a token-shaped word of a log whose digest is among them is one.
    masked = {r["headers"]["Authorization"] for r in agent_requests(root) if r["headers"].get("Authorization")}
    logs, _ = setup_logs(root)
    logs.append(os.path.join(root, "setup.out"))
    c.expect(len(logs) > 1, "no log file of the setup program")
    for path in logs:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for s in secrets:
            c.expect(s not in text, "%s holds a secret (%s...)" % (path, s[:12]))
        for word in set(re.findall(r"[0-9A-Za-z]{32}", text)) - {"0" * 32}:
            c.expect("sha256:" + hashlib.sha256(word.encode()).hexdigest()[:16] not in masked,
                     "%s holds an agent token (%s...)" % (path, word[:6]))


def check_exit(root, c):
    """The run ends with exit code 0 once the desktop application started."""
    state = load(root)
    c.expect(state.get("setup-exit") == 0, "setup program exit code %s, wanted 0" % state.get("setup-exit"))
    # And the demo found nothing that failed on its road.
    for failure in state.get("failures", []):
        c.expect(False, "the demo says: %s" % failure)


CHECKS = {"road": check_road, "install": check_install, "agent-road": check_agent_road, "logs": check_logs,
          "exit": check_exit}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        print(__doc__)
        return 2
    root, which = sys.argv[1], sys.argv[2]
    if which != "road":
        reason = install_flow_ran(root)
        if reason:
            print("skipped: " + reason)
            return SKIP
    c = Checks()
    CHECKS[which](root, c)
    return c.done()


if __name__ == "__main__":
    sys.exit(main())
