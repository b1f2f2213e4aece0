"""Runs a program on a real pseudo-terminal and lets a test type into it and read its screen."""
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import termios
import time


class PtyProcess:
    def __init__(self, argv, env, cwd=None, rows=30, cols=100):
        self.master, slave = os.openpty()
        self.resize(rows, cols, fd=slave)
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                                     start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.output = b""

    def resize(self, rows, cols, fd=None):
        fcntl.ioctl(self.master if fd is None else fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        os.write(self.master, data)

    def _read(self, timeout):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return False
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # the other side is gone
            return None
        if not chunk:
            return None
        self.output += chunk
        return True

    def screen(self):
        """The output as written by the program: the terminal's own output processing turns each
        line feed into CR LF, which is undone here."""
        return self.output.replace(b"\r\r\n", b"\r\n")

    def mark(self):
        """A place in the output, for expect(since=...)."""
        return len(self.screen())

    def expect(self, needle, timeout=15, since=0):
        """Waits until `needle` has appeared in the output (after the mark `since`)."""
        if isinstance(needle, str):
            needle = needle.encode()
        deadline = time.time() + timeout
        while needle not in self.screen()[since:]:
            left = deadline - time.time()
            if left <= 0 or self._read(left) is None:
                if needle in self.screen()[since:]:
                    break
                raise AssertionError("did not see %r in %r" % (needle, self.output[-2000:]))
        return self.screen()

    def expect_re(self, pattern, timeout=15, since=0):
        """Waits until the regular expression `pattern` matches the output after the mark `since`;
        returns the match, whose positions count from `since`."""
        if isinstance(pattern, str):
            pattern = pattern.encode()
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        while True:
            m = rx.search(self.screen()[since:])
            if m:
                return m
            left = deadline - time.time()
            if left <= 0 or self._read(left) is None:
                m = rx.search(self.screen()[since:])
                if m:
                    return m
                raise AssertionError("did not see /%r/ in %r" % (pattern, self.output[-2000:]))

    def wait(self, timeout=15):
        deadline = time.time() + timeout
        while self.proc.poll() is None and time.time() < deadline:
            self._read(0.1)
        while self._read(0.05):
            pass
        try:
            return self.proc.wait(timeout=max(0.1, deadline - time.time()))
        finally:
            self.close()

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        try:
            os.close(self.master)
        except OSError:
            pass
