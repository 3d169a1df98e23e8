#!/usr/bin/env python3
"""The demo's stand-in agent installs and updates the desktop application
from three nginx CDN servers through content-install: an install is done
only when the program has put every file in place (MD5 against the inputs),
an update by patches fetches less than the full build, a program that
fails makes the install end in an error instead of a success, the form
states the size it is given and refuses a folder with less free space, and
a disk that fills during the install ends in the disk error.

usage: test_agent_install.py BUILD_DIR"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check  # noqa: E402
import demo  # noqa: E402


class Agent:
    def __init__(self, procs, folder, exe, scenario):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        shutil.copyfile(exe, os.path.join(folder, "Agent.exe"))
        os.chmod(os.path.join(folder, "Agent.exe"), 0o755)
        demo.write(os.path.join(folder, "Agent.scenario.json"), json.dumps(scenario).encode())
        env = dict(os.environ, CRV_PIPE_DIR=os.path.join(folder, "pipes"))
        os.makedirs(env["CRV_PIPE_DIR"], mode=0o700, exist_ok=True)
        env.pop("CRV_STANDIN_SCENARIO", None)
        procs.start("agent", [os.path.join(folder, "Agent.exe")], os.path.join(folder, "agent.out"), env=env)
        for _ in range(200):
            if os.path.exists(os.path.join(folder, "Agent.dat")):
                break
            time.sleep(0.02)
        with open(os.path.join(folder, "Agent.dat")) as f:
            self.port = int(f.read())
        self.token = self.call("GET", "/agent", auth=False)[1]["authorization"]

    def call(self, method, path, body=None, auth=True):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method=method,
                                         data=json.dumps(body).encode() if body is not None else None)
        if auth:
            request.add_header("Authorization", self.token)
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, json.loads(reply.read() or b"{}")

    def run_to_end(self, route, timeout=60):
        """Polls an operation until it ends; the last reply."""
        end = time.time() + timeout
        polls = []
        while time.time() < end:
            reply = self.call("GET", route)[1]
            polls.append(reply)
            if reply.get("state") == 1004 or reply.get("error"):
                return reply, polls
            time.sleep(0.05)
        raise AssertionError("%s did not end in %d s" % (route, timeout))


def form_space(agent, folder):
    """(stated size, error) of the install form for a folder."""
    status, reply = agent.call("POST", "/install/ostrana", {"game_dir": folder})
    game_dir = reply.get("form", {}).get("game_dir", {})
    return game_dir.get("required_space_info", {}).get("size"), game_dir.get("error")


def check_space(c, procs, programs, work, app, install):
    """The form's space check against the volume's free space (statvfs, read
    here), and a disk that fills while the program installs."""
    st = os.statvfs(work)
    free = st.f_bavail * st.f_frsize
    # A size no disk here has free, and one every disk has.
    for size, wanted in ((free * 1000, 801), (app["size"], 0)):
        agent = Agent(procs, os.path.join(work, "space-%d" % wanted), programs["agent"],
                      {"port": 0, "form_required": True, "progress_steps": 0, "required_space": size})
        agent.call("POST", "/install", {"uid": "ostrana"})
        # A folder that does not exist yet is measured on its nearest parent.
        stated, error = form_space(agent, os.path.join(work, "not", "yet", "Ostrana"))
        c.expect(stated == size, "the form states %s bytes, wanted %d" % (stated, size))
        c.expect(error == wanted, "form error %s for %d bytes needed and %d free, wanted %d"
                 % (error, size, free, wanted))
    if os.geteuid() != 0:
        print("note: the full-disk install needs a tmpfs mount, which needs root: not run")
        return
    small = os.path.join(work, "small")
    os.makedirs(small)
    # 1 MiB for a 3 MiB build: the form was told less than the build needs
    # (someone else fills the disk), so the install itself runs out.
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small]).returncode != 0:
        print("note: no tmpfs could be mounted: the full-disk install not run")
        return
    try:
        agent = Agent(procs, os.path.join(work, "full"), programs["agent"],
                      {"port": 0, "form_required": True, "progress_steps": 0, "required_space": 4096,
                       "install_command": install})
        agent.call("POST", "/install", {"uid": "ostrana"})
        agent.call("POST", "/install/ostrana", {"game_dir": os.path.join(small, "Ostrana"), "finalized": True})
        last, _ = agent.run_to_end("/install/ostrana")
        # 2117: the write error that asks for free space, not the generic 2000.
        c.expect(last.get("error") == 2117 and last.get("state") != 1004, "a full disk gave %s" % last)
    finally:
        procs.stop_all()
        subprocess.run(["umount", "-l", small])


def main():
    build = os.path.abspath(sys.argv[1])
    programs = demo.find_programs(build)
    work = tempfile.mkdtemp(prefix="crv-demo-agent-")
    procs = demo.Processes(os.path.join(work, "pids"))
    c = check.Checks()
    try:
        services = demo.Services(work, procs, None)
        services.pick_ports(None)
        ca = os.path.join(work, "ca")
        demo.make_ca(ca)
        builds = demo.publish(programs, work, ca, 1, 3 << 20, services.cdn_urls(), ("app",))
        for i, (address, port) in enumerate(zip(demo.CDN_ADDRESSES, services.cdn_ports)):
            demo.start_nginx(procs, os.path.join(work, "services", "cdn%d" % (i + 1)), address, port,
                             os.path.join(work, "cdn"))
        app = builds["app"]
        game = os.path.join(work, "Games", "Ostrana")
        install = [programs["install"], "--servers", " ".join(services.cdn_urls()), app["cdn-path"],
                   app["build-config"], app["cdn-config"], "{dir}"]

        # Install: the program runs once the form is finalized; done means installed.
        agent = Agent(procs, os.path.join(work, "agent1"), programs["agent"],
                      {"port": 0, "form_required": True, "progress_steps": 1, "install_command": install})
        c.expect(agent.call("POST", "/install", {"uid": "ostrana"})[0] == 201, "no install form")
        agent.call("POST", "/install/ostrana", {"game_dir": game, "finalized": True})
        last, polls = agent.run_to_end("/install/ostrana")
        c.expect(last.get("state") == 1004, "install ended with %s" % last)
        check.check_files(c, "app", app["manifest"], game)
        c.expect(agent.call("GET", "/game/ostrana")[0] == 200, "the product is not installed after the install")

        # Update by patches to the next build: the servers send less than the build.
        builds2 = demo.publish(programs, work, ca, 2, 3 << 20, services.cdn_urls(), ("app",))
        app2 = builds2["app"]
        c.expect(int(app2.get("patches", 0)) > 0, "the producer wrote no patches")
        offsets = services.access_offsets()
        update = [programs["install"], "--servers", " ".join(services.cdn_urls()), app2["cdn-path"],
                  app2["build-config"], app2["cdn-config"], "{dir}", app["build-config"]]
        agent2 = Agent(procs, os.path.join(work, "agent2"), programs["agent"],
                       {"port": 0, "installed": True, "install_dir": game, "update_pending": True,
                        "progress_steps": 0, "update_command": update})
        agent2.call("POST", "/update", {"uid": "ostrana"})
        last, _ = agent2.run_to_end("/update/ostrana")
        c.expect(last.get("state") == 1004, "update ended with %s" % last)
        check.check_files(c, "app", app2["manifest"], game)
        sent = sum(services.cdn_bytes_since(offsets).values())
        c.expect(0 < sent < app2["size"] // 2, "the update fetched %d bytes of a %d-byte build" % (sent, app2["size"]))

        # A failing program: the install reports an error, never a success.
        agent3 = Agent(procs, os.path.join(work, "agent3"), programs["agent"],
                       {"port": 0, "form_required": False, "progress_steps": 0, "install_dir": game,
                        "install_command": ["/bin/false"]})
        agent3.call("POST", "/install", {"uid": "ostrana"})
        last, _ = agent3.run_to_end("/install/ostrana")
        c.expect(last.get("error") == 2000 and last.get("state") != 1004, "a failed program gave %s" % last)

        check_space(c, procs, programs, work, app, install)
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return c.done()


if __name__ == "__main__":
    sys.exit(main())
