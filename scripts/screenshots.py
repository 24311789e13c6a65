#!/usr/bin/env python3
"""Takes the pictures of the fleet page in tools/hostctl/README.md: a hub on loopback holding two
real agents and a few dozen simulated ones (one silent, so stale; one hung up, so lost; one that
never answers a search), photographed by headless chromium in its three views.

    python3 scripts/screenshots.py [--out docs] [--hostctl build/bin/hostctl]
                                   [--hostagent build/bin/hostagent]

Writes fleet-page-fleet.png, fleet-page-listen.png and fleet-page-host.png into --out.
"""

import argparse
import os
import sys
import tempfile
import time
from urllib.parse import quote

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.join(ROOT, "docs"))
    ap.add_argument("--hostctl", default=os.path.join(ROOT, "build/bin/hostctl"))
    ap.add_argument("--hostagent", default=os.path.join(ROOT, "build/bin/hostagent"))
    args = ap.parse_args()
    # The fixture reads the binaries from the environment when it is imported.
    os.environ["HOSTCTL_BIN"] = args.hostctl
    os.environ["HOSTAGENT_BIN"] = args.hostagent
    sys.path.insert(0, os.path.join(ROOT, "tests/tools/hostctl"))
    from web_fleet import (HOSTILE_NAME, SimAgent, WebHub, browser_missing, remove_tree,
                           simulated_process, simulated_socket, start_browser, wait_for)

    why = browser_missing()
    if why:
        sys.exit("screenshots: " + why)

    def web(i):
        procs = [simulated_process(1, "systemd"), simulated_process(612, "sshd"),
                 simulated_process(900 + i, "nginx", "nginx: master process"),
                 simulated_process(901 + i, "nginx", "nginx: worker process")]
        socks = [simulated_socket(22, 612, "sshd"), simulated_socket(80, 900 + i, "nginx"),
                 simulated_socket(443, 900 + i, "nginx"),
                 simulated_socket(443, 901 + i, "nginx", ip="::", proto="tcp6")]
        return SimAgent("web-%02d.example.net" % i, processes=procs, sockets=socks)

    def service(name, pid, proc, port):
        return SimAgent(name, processes=[simulated_process(1, "systemd"),
                                         simulated_process(pid, proc)],
                        sockets=[simulated_socket(22, 612, "sshd"),
                                 simulated_socket(port, pid, proc)])

    sims = [web(i) for i in range(1, 25)]
    sims += [service("db-%02d.example.net" % i, 1400 + i, "postgres", 5432) for i in (1, 2, 3)]
    sims += [service("cache-%02d.example.net" % i, 2100 + i, "redis-server", 6379)
              for i in (1, 2)]
    sims += [SimAgent("web-25.example.net", silent=True),
              SimAgent("web-26.example.net", mute=True),
              SimAgent("batch-01.example.net"), SimAgent(HOSTILE_NAME)]

    work = tempfile.mkdtemp(prefix="hostctl_shots_")
    # Long enough for the real agents' 5 s heartbeat, short enough to wait for the silent one.
    hub = WebHub(work, stale_after="7s")
    driver = None
    try:
        real = [hub.start_real_agent()[1] for _ in range(2)]
        hub.start_sims(sims)
        hub.sims.hang_up("batch-01.example.net")
        driver = start_browser(work, 1280, 800)
        os.makedirs(args.out, exist_ok=True)

        def shot(name):
            path = os.path.join(args.out, "fleet-page-%s.png" % name)
            driver.save_screenshot(path)
            print("wrote " + path)

        def text(element_id):
            return driver.find_element("id", element_id).text

        driver.get(hub.url + "/#fleet")
        wait_for(lambda: "1 stale, 1 lost" in text("fleet-count"), "a stale and a lost agent")
        time.sleep(1.5)  # ages tick past zero
        shot("fleet")

        driver.get(hub.url + "/#listen?port=443&listening=1")
        wait_for(lambda: " answered, " in text("listen-summary"), "the search to end")
        shot("listen")

        driver.get(hub.url + "/#host/%s/%s" % (quote(real[0]["id"], safe=""),
                                                quote(real[0]["address"], safe="")))
        wait_for(lambda: " processes, " in text("host-status"), "the host view")
        # The agents' own processes, each with its link to the hub.
        driver.find_element("id", "host-with-sockets").click()
        driver.find_element("id", "host-filter").send_keys("hostagent")
        driver.execute_script("document.activeElement.blur()")
        shot("host")
    finally:
        if driver:
            driver.quit()
        hub.stop()
        remove_tree(work)


if __name__ == "__main__":
    main()
