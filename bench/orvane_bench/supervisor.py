"""A service manager of the bench's own, never systemd, for the restart rows: it keeps the
descriptors the sensor stores and hands them to its next start, as systemd's store does."""
import fcntl
import os
import socket
import threading


class Supervisor:
    """A thread reads the notify socket (FDSTORE=1 with the descriptors attached, FDNAME=,
    FDSTOREREMOVE=1) and keeps what is stored; hand() gives it to the next start as LISTEN_FDS,
    LISTEN_FDNAMES and LISTEN_PID."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.05)
        self.stored = []  # [name, fd], fds above 100 so that 3, 4, ... stay free for the move
        self.lock = threading.Lock()
        self.done = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.done:
            try:
                msg, anc, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(16 * 4))
            except (socket.timeout, TimeoutError):
                continue
            except OSError:
                return
            fds = []
            for level, kind, data in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds += list(memoryview(data)[:len(data) - len(data) % 4].cast("i"))
            fields = dict(l.split("=", 1) for l in msg.decode(errors="replace").splitlines()
                          if "=" in l)
            name = fields.get("FDNAME", "stored")
            with self.lock:
                if fields.get("FDSTOREREMOVE") == "1":
                    for n, fd in [x for x in self.stored if x[0] == name]:
                        os.close(fd)
                    self.stored = [x for x in self.stored if x[0] != name]
                for fd in fds:
                    if fields.get("FDSTORE") == "1":
                        self.stored.append([name, fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 100)])
                    os.close(fd)

    # Puts the descriptors given (all above 100) at 3, 4, ..., names itself in LISTEN_PID and
    # becomes the rest of its argv: `ip netns exec` execs the sensor, so the pid stays the
    # sensor's.
    HAND = ("import os, sys\n"
            "n = int(sys.argv[1])\n"
            "for i, fd in enumerate(sys.argv[2:2 + n]):\n"
            "    os.dup2(int(fd), 3 + i)\n"
            "    os.close(int(fd))\n"
            "os.environ['LISTEN_PID'] = str(os.getpid())\n"
            "os.execvp(sys.argv[2 + n], sys.argv[2 + n:])\n")

    def hand(self):
        """What goes before the next start's argv for it to receive what is stored at 3, 4, ...;
        its environment; the descriptors to pass."""
        with self.lock:
            items = list(self.stored)
        env = {"NOTIFY_SOCKET": self.path}
        if not items:
            return [], env, []
        env["LISTEN_FDS"] = str(len(items))
        env["LISTEN_FDNAMES"] = ":".join(n for n, _ in items)
        fds = [fd for _, fd in items]
        return ["python3", "-c", self.HAND, str(len(fds))] + [str(fd) for fd in fds], env, fds

    def close(self):
        self.done = True
        self.thread.join()
        with self.lock:
            for _, fd in self.stored:
                os.close(fd)
            self.stored = []
        self.sock.close()
        os.unlink(self.path)
