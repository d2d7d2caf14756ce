"""nginx terminating TLS in front of the collector, in the sensor's namespace, from the
tests' configuration; and the sensor trusting its test CA."""
import os
import signal
import time

from .common import ROOT, SYSTEM_BUNDLE, make_certificates, run

FRONT_CONF = os.path.join(ROOT, "tests", "support", "h2front.nginx.conf")


def trusting(d):
    """What goes before the sensor's argv for it to trust the CA of `d` (make_certificates):
    the system bundle, replaced only in a mount namespace of its own. Every step execs the
    next, so the pid is the sensor's."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f'mount --bind "$0" {SYSTEM_BUNDLE} && exec "$@"', f"{d}/bundle.pem"]


class NginxFront:
    """nginx (tests/support/h2front.nginx.conf) listening on 127.0.0.1:`port` in `net`'s sensor
    namespace, with certificates of its own in `d` (cert.pem, key.pem; bundle.pem and ca.pem
    for the sensor)."""

    def __init__(self, procs, net, d, port):
        self.procs, self.net, self.dir, self.port = procs, net, d, port
        os.makedirs(d, exist_ok=True)
        make_certificates(d)
        self.conf = os.path.join(d, "nginx.conf")
        self.url = f"https://127.0.0.1:{port}"
        self.p = None
        self.master = False

    def start(self, upstream, http2, keepalive_requests, keepalive_timeout, master=False):
        """In front of the collector at `upstream` (ADDR:PORT). With `master`, a master process
        and its workers, as a deployment runs it (a reload is then nginx's own); without, one
        process that dies with the bench."""
        with open(FRONT_CONF) as f:
            conf = f.read()
        if master:
            conf = conf.replace("master_process off;", "master_process on;")
        conf = (conf.replace("@DIR@", self.dir)
                .replace("@LISTEN@", f"127.0.0.1:{self.port}")
                .replace("@UPSTREAM@", upstream)
                .replace("@HTTP2@", "http2" if http2 else "")
                .replace("@KEEPALIVE_REQUESTS@", str(keepalive_requests))
                .replace("@KEEPALIVE_TIMEOUT@", keepalive_timeout)
                .replace("@UPSTREAM_PARAMS@", "")
                .replace("@UPSTREAM_BACKUP@", "")
                .replace("@UNAVAILABLE_SERVER@", ""))
        with open(self.conf, "w") as f:
            f.write(conf)
        argv = ["nginx", "-e", f"{self.dir}/error.log", "-p", self.dir, "-c", self.conf,
                "-g", "daemon off;"]
        if not master:
            argv = ["setpriv", "--pdeathsig", "KILL", "--"] + argv
        self.master = master
        self.p = self.procs.start(self.net.in_sensor(argv), os.path.join(self.dir, "nginx.out"))
        deadline = time.monotonic() + 10
        probe = f"exec 3<>/dev/tcp/127.0.0.1/{self.port}"
        while run(self.net.in_sensor(["bash", "-c", probe]), check=False).returncode != 0:
            if time.monotonic() > deadline or self.p.poll() is not None:
                raise RuntimeError("nginx did not start: " + open(f"{self.dir}/error.log").read())
            time.sleep(0.05)

    def reload(self):
        run(self.net.in_sensor(["nginx", "-e", f"{self.dir}/error.log", "-p", self.dir,
                                "-c", self.conf, "-s", "reload"]), check=False)

    def stop(self):
        # A master takes its workers with it on SIGTERM; SIGKILL would leave them listening.
        if self.p is not None:
            self.procs.stop(self.p, signal.SIGTERM if self.master else signal.SIGKILL)
            self.p = None
