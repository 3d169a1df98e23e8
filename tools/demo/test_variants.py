#!/usr/bin/env python3
"""The demo's variants tell the truth: each run headless (no Xvfb needed)
with a small desktop application, and what it printed is held against what
the servers' logs, the stand-in agent's record and the files say.

usage: test_variants.py MODE BUILD_DIR ROOT
  update-failing  after a run that started the application, an update whose
                  setup program ends on its error screen fails, and the next
                  update names the bytes of patches the servers sent
  disk            --fault=disk installs onto the small disk and ends in its
                  write error; nothing goes to the big one
  kill            --fault=kill kills a server while it sends a large object,
                  and the install still completes
  corrupt         --fault=corrupt: the damaged server sends damaged bytes, as
                  many as the demo says, and none reach the installed files
  bench-launch    below a private folder, the benchmark's launch moment lies
                  between the install's last byte and the setup program's end
  refusals        a bad --root, --update without an earlier run and set-ups
                  that fail end in one "FAILED: ..." line, no traceback
  killed          a demo killed while it runs leaves no process, folder of
                  the arguments file or small disk behind, whichever form of
                  --root it was given
Exit 77 when a tool the mode needs is missing."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402
import check  # noqa: E402
import demo as demo_script  # noqa: E402

SKIP = 77
SMALL_APP = "--app-size=%d" % (4 << 20)


class Failed(Exception):
    pass


def expect(ok, text):
    if not ok:
        raise Failed(text)


def demo(build, *options, env=None):
    """Runs the demo as a user would; (exit code, output)."""
    result = subprocess.run([os.path.join(HERE, "run-demo"), build, "--headless", "--timeout=120"] + list(options),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    print(result.stdout, end="", flush=True)
    return result.returncode, result.stdout


def lines_of(out, prefix):
    return [l[len("demo: "):] for l in out.splitlines() if l.startswith("demo: " + prefix)]


def fresh(root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.dirname(root), exist_ok=True)


# nginx's access log of the demo's servers, read here on its own:
# addr "request" status body sent "range" msec request_time
ACCESS = re.compile(r'^\S+ "GET ([^?\s]+)\S* [^"]*" (\d+) (\d+) \d+ "([^"]*)" ([\d.]+) ([\d.]+)$')


def access_log(root, server):
    path = os.path.join(root, "services", server, "access.log")
    out = []
    with open(path) as f:
        for line in f:
            m = ACCESS.match(line.strip())
            if m:
                out.append((m.group(1), m.group(2), int(m.group(3)), m.group(4), float(m.group(5))))
    return out


def expect_installed_build(root):
    """Every installed file of the application has its build's MD5."""
    state = check.load(root)
    c = check.Checks()
    check.check_files(c, "app", state["builds"]["app"]["manifest"], state["game-dir"])
    expect(not c.failures, "; ".join(c.failures))


def update_failing(build, root):
    # Below a folder every user can enter: the application's arguments file
    # then stays in the demo folder across runs, as it does for a user.
    base = tempfile.mkdtemp(prefix="crv-demo-update-", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        root = os.path.join(base, "demo")
        code, out = demo(build, "--root=" + root, "--app-size=1048576")
        expect(code == 0 and lines_of(out, "desktop application started with: "),
               "the first run did not start the desktop application (exit %d)" % code)
        # Error 3 of the setup program's own codes, on its error screen.
        code, out = demo(build, "--root=" + root, "--app-size=1048576", "--update", "--error=3")
        expect(code == 1, "the failed update exited %d, wanted 1" % code)
        expect(not lines_of(out, "desktop application started with: "),
               "the failed update says the desktop application started")
        expect(lines_of(out, "FAILED: the road did not reach the desktop application: the error screen, "
                             "BootstrapperException(code=CRVOSRBTS00000003"),
               "no FAILED line that says the update ended on the error screen")
        # The next update starts from the build before the failed one, which
        # the new patches do not lead from: the bytes of patches it names are
        # the servers' own.
        logs = [os.path.join(root, "services", server, "access.log") for server in ("cdn1", "cdn2", "cdn3")]
        offsets = {path: os.path.getsize(path) for path in logs}
        code, out = demo(build, "--root=" + root, "--app-size=1048576", "--update")
        expect(code == 0, "the update after the failed one exited %d" % code)
        patches = 0
        for path in logs:
            with open(path) as f:
                f.seek(offsets[path])
                for line in f:
                    m = ACCESS.match(line.strip())
                    if m and m.group(1).startswith("/content/app/patch/"):
                        patches += int(m.group(3))
        said = [re.fullmatch(r"\s+app: \d+ bytes fetched against its full size \d+ \([\d.]+%\), (\d+) of them of "
                             r"patches", l) for l in lines_of(out, "  app: ")]
        expect(said and said[0], "no line on the application's bytes of patches: %s" % lines_of(out, "  app: "))
        expect(int(said[0].group(1)) == patches, "the demo says %s bytes of patches, the servers' logs %d"
               % (said[0].group(1), patches))
    finally:
        shutil.rmtree(base, ignore_errors=True)


def disk(build, root):
    fresh(root)
    code, out = demo(build, "--root=" + root, "--fault=disk", SMALL_APP)
    if any("needs the rights to" in l for l in lines_of(out, "FAILED: ")):
        print("skipped: mounting a tmpfs needs rights this user lacks")
        return SKIP
    small = os.path.join(root, "small-disk")
    # The agent's write error 2117 of a full disk ends the road.
    expect(code == 0, "the disk fault exited %d, wanted 0" % code)
    expect(any("%08X" % 2117 in l for l in lines_of(out, "the disk fault ended as it should: ")),
           "no line that the install ended in the write error of a full disk")
    expect(not lines_of(out, "desktop application started with: "), "the application started from a full disk")
    # The install went to the small disk, as the stand-in agent recorded the
    # form's answer, and nothing reached the big one.
    answers = [json.loads(r["body"]) for r in check.agent_requests(root)
               if r["method"] == "POST" and r["path"] == "/install/ostrana"]
    expect(answers and answers[-1].get("game_dir") == os.path.join(small, "Ostrana"),
           "the install folder was %s, not on the small disk" % (answers[-1].get("game_dir") if answers else None))
    games = os.path.join(root, "Games")
    expect(not any(files for _, _, files in os.walk(games)), "files were installed onto the big disk in %s" % games)
    with open("/proc/mounts") as f:
        expect(small not in f.read(), "the small disk is still mounted")


def kill(build, root):
    fresh(root)
    code, out = demo(build, "--root=" + root, "--fault=kill", SMALL_APP)
    expect(code == 0, "the kill fault exited %d, wanted 0 (the other servers finish the install)" % code)
    said = [re.match(r"killed the CDN server cdn1 \S+ while it sent (.+): it had sent (\d+) bytes of answers it had "
                     r"not finished$", l) for l in lines_of(out, "killed the CDN server ")]
    expect(said and said[0], "no line that names what the killed server was sending")
    objects, unfinished = said[0].group(1), int(said[0].group(2))
    # More than any whole small object: it was killed while it sent a large one.
    expect(unfinished >= 128 << 10, "the server was killed after %d bytes of unfinished answers" % unfinished)
    first = re.match(r"(\S+) \((\d+) bytes\)", objects)
    expect(first and os.path.getsize(os.path.join(root, "cdn", first.group(1))) == int(first.group(2)),
           "the object named is not one of the CDN's: %s" % objects)
    expect_installed_build(root)


def corrupt(build, root):
    fresh(root)
    code, out = demo(build, "--root=" + root, "--fault=corrupt", SMALL_APP)
    said = [re.match(r"the damaged server cdn2 sent (\d+) damaged bytes", l)
            for l in lines_of(out, "the damaged server cdn2 sent ")]
    expect(said and said[0], "no line on the damaged bytes the damaged server sent")
    # The damaged bytes cdn2 served, by comparing what it served of each
    # object with the good copy the other servers serve.
    damaged = 0
    for path, status, body, ranges, _ in access_log(root, "cdn2"):
        bad_copy = os.path.join(root, "cdn-corrupt", path.lstrip("/"))
        if status not in ("200", "206") or not path.startswith("/content/app/"):
            continue
        expect(ranges == "-" or re.fullmatch(r"bytes=\d+-\d*", ranges), "a range the test cannot read: %s" % ranges)
        first = int(ranges[6:].split("-")[0]) if ranges != "-" else 0
        with open(bad_copy, "rb") as f:
            f.seek(first)
            bad = f.read(body)
        with open(os.path.join(root, "cdn", path.lstrip("/")), "rb") as f:
            f.seek(first)
            good = f.read(body)
        damaged += sum(1 for a, b in zip(bad, good) if a != b)
    expect(damaged > 0, "the damaged server sent no damaged byte")
    expect(int(said[0].group(1)) == damaged, "the demo says %s damaged bytes were sent, its log shows %d"
           % (said[0].group(1), damaged))
    expect(code == 0, "the corrupt fault exited %d, wanted 0 (the damage is caught)" % code)
    expect(lines_of(out, "the damaged bytes were caught: "), "no line that the damage was caught")
    expect_installed_build(root)


def bench_launch(build, root):
    # A folder other users cannot enter, as mktemp -d makes them: the
    # arguments file goes through a folder of its own and is moved at the end.
    fresh(root)
    os.chmod(os.path.dirname(root), 0o700)
    code, out = demo(build, "--root=" + root, "--app-size=1048576")
    expect(code == 0, "the demo exited %d" % code)
    state = check.load(root)
    launched = bench.launched_at(root)
    _, last_served = bench.app_window(root)
    ended = state["started"] + state["elapsed"]
    expect(launched is not None, "no launch moment")
    # nginx's clock of the last byte served and the demo's of the end.
    expect(last_served <= launched <= ended, "launch at %.3f, outside [last byte served %.3f, setup end %.3f]"
           % (launched, last_served, ended))


def refusals(build, root):
    fresh(root)
    os.makedirs(root)
    with open(os.path.join(root, "a-file"), "w") as f:
        f.write("not a folder\n")
    # mount refused, as for a user without the rights (root here has them):
    # a mount on PATH that fails as mount(8) does.
    fake = os.path.join(root, "bin")
    os.makedirs(fake)
    with open(os.path.join(fake, "mount"), "w") as f:
        f.write("#!/bin/sh\necho 'mount: only root can use \"--types\" option' >&2\nexit 1\n")
    os.chmod(os.path.join(fake, "mount"), 0o755)
    no_mount = dict(os.environ, PATH=fake + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    empty_build = os.path.join(root, "no-build")
    os.makedirs(os.path.join(empty_build, "bin"))
    cases = [
        ("an existing folder that is no demo folder", build, ["--root=" + root], None, "is not a demo folder"),
        ("a folder below a file", build, ["--root=" + os.path.join(root, "a-file", "demo")], None,
         "cannot make the demo folder"),
        ("--update with no earlier run", build, ["--root=" + os.path.join(root, "never-run"), "--update"], None,
         "--update needs an earlier run"),
        ("--fault=disk with --update", build, ["--root=" + os.path.join(root, "d"), "--update", "--fault=disk"],
         None, "run --fault=disk without --update"),
        ("a build without its programs", empty_build, ["--root=" + os.path.join(root, "e")], None,
         "no setup program under"),
        ("a small disk that cannot be mounted", build, ["--root=" + os.path.join(root, "m"), "--fault=disk",
                                                        "--app-size=65536"], no_mount,
         "--fault=disk mounts a 2 MiB tmpfs and needs the rights to"),
    ]
    failures = []
    for name, build_dir, options, env, wanted in cases:
        code, out = demo(build_dir, *options, env=env)
        said = lines_of(out, "FAILED: ")
        if code != 1 or "Traceback" in out or len(said) != 1 or wanted not in said[0]:
            failures.append("%s: exit %d, FAILED lines %s, traceback %s; wanted one with %r"
                            % (name, code, said, "Traceback" in out, wanted))
    # What the set-up had started is stopped.
    pids = os.path.join(root, "m", "pids.all")
    with open(pids) as f:
        for pid in f.read().split():
            try:
                os.kill(int(pid), 0)
                failures.append("process %s of the failed set-up still runs" % pid)
            except ProcessLookupError:
                pass
    # --help lists what the README's command line lists.
    with open(os.path.join(os.path.dirname(os.path.dirname(HERE)), "README.md")) as f:
        usage = [l for l in f if l.strip().startswith("./scripts/demo ")]
    listed = set(re.findall(r"--[a-z-]+", "".join(usage))) - {"--option"}
    shown = subprocess.run([sys.executable, os.path.join(HERE, "demo.py"), build, "--help"], stdout=subprocess.PIPE,
                           text=True).stdout
    failures += ["--help does not list %s" % o for o in sorted(listed) if o not in shown]
    expect(listed, "no demo command line in the README")
    expect(not failures, "\n".join(failures))
    shutil.rmtree(root, ignore_errors=True)


def running_below(folder):
    """Processes other than this one whose command line names a path below
    the folder."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any((folder + os.sep).encode() in a for a in argv):
            out.append((int(entry), os.path.basename(argv[0].decode(errors="replace"))))
    return out


def args_file_folder(root):
    """The folder of the arguments file the running setup program was given,
    from its environment, or None."""
    for pid, _ in running_below(root):
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
        except OSError:
            continue
        if b"CRV_APP_ARGS_FILE" in env:
            return os.path.dirname(env[b"CRV_APP_ARGS_FILE"].decode())
    return None


def mounted(folder):
    with open("/proc/mounts") as f:
        return any(line.split()[1] == folder for line in f)


def killed(build, root):
    # The wrapper takes away what the demo left when the demo itself is
    # killed (SIGKILL leaves it no finally): the agent the setup program
    # started among the processes, in both forms of --root that --help shows,
    # the arguments file's own folder (below a private folder) and the small
    # disk.
    failures = []
    cases = (("--root=%s", [SMALL_APP]), ("--root %s", [SMALL_APP]), ("--root=%s", ["--fault=disk", SMALL_APP]))
    for form, options in cases:
        fresh(root)
        os.chmod(os.path.dirname(root), 0o700)
        small = os.path.join(root, "small-disk")
        argv = [os.path.join(HERE, "run-demo"), build, "--headless", "--timeout=120"] + options
        wrapper = subprocess.Popen(argv + (form % root).split(" "), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        disk = "--fault=disk" in options
        end = time.time() + 120
        args_folder = None
        while wrapper.poll() is None and time.time() < end:
            args_folder = args_folder or args_file_folder(root)
            # With the small disk, as soon as the setup program runs: the
            # install that fills the disk ends the road in moments.
            if disk and args_folder:
                break
            pid = demo_script.agent_pid(root)
            if not disk and pid and os.path.exists("/proc/%d" % pid):
                # The demo notes what it did not start itself within moments
                # of its start; a kill in those moments is not what this holds.
                time.sleep(0.5)
                break
            time.sleep(0.02)
        expect(wrapper.poll() is None, "the demo ended (exit %s) before it was killed" % wrapper.returncode)
        expect(args_folder and not args_folder.startswith(root + os.sep),
               "the arguments file is not in a folder of its own: %s" % args_folder)
        expect(not disk or mounted(small), "the small disk was not mounted")
        with open("/proc/%d/task/%d/children" % (wrapper.pid, wrapper.pid)) as f:
            for pid in f.read().split():
                os.kill(int(pid), signal.SIGKILL)
        wrapper.wait(60)
        time.sleep(1)
        left = ["%s (%d)" % (name, pid) for pid, name in running_below(root)]
        for pid, _ in running_below(root):
            os.kill(pid, signal.SIGKILL)
        if os.path.exists(args_folder):
            left.append("the arguments file's folder %s" % args_folder)
            shutil.rmtree(args_folder, ignore_errors=True)
        if disk and mounted(small):
            left.append("the small disk")
            subprocess.run(["umount", "-l", small])
        if left:
            failures.append("with %s, after the demo was killed: %s"
                            % (" ".join([form.split("%")[0].strip()] + options[:-1]), ", ".join(left)))
    expect(not failures, "; ".join(failures))


MODES = {"update-failing": update_failing, "disk": disk, "kill": kill, "corrupt": corrupt,
         "bench-launch": bench_launch, "refusals": refusals, "killed": killed}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in MODES:
        print(__doc__)
        return 2
    mode, build, root = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    if not (shutil.which("nginx") and shutil.which("openssl")):
        print("skipped: nginx and openssl are needed (scripts/deps installs them)")
        return SKIP
    try:
        status = MODES[mode](build, root)
    except Failed as e:
        print("FAIL: %s" % e)
        return 1
    if status is None and mode not in ("update-failing", "refusals"):
        shutil.rmtree(root, ignore_errors=True)
    return status or 0


if __name__ == "__main__":
    sys.exit(main())
