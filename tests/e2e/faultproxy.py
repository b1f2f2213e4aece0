"""A seeded TCP proxy that damages connections on purpose, placed in front of the devserver.

Every connection it accepts gets one fault (by default cut, stall or slow), drawn from a random generator seeded with the proxy's
seed and the connection's number, so a run can be repeated exactly:

  pass   bytes go through untouched
  cut    after N bytes in one direction both sockets are closed (sometimes with a reset)
  stall  after N bytes in one direction nothing moves for a while; then the connection goes on,
         is cut, or (with stall_forever) never moves again
  slow   from N bytes on, one direction moves in small pieces with short pauses

N is drawn from 0..max_offset. The proxy records what it did to each connection (`events`), so a
test can tell a fault that struck from one that never got its chance (a connection that ended
before byte N).

Run alone: python3 faultproxy.py HOST:PORT SEED [max_offset]  -- prints the port it listens on.
"""
import random
import select
import socket
import struct
import sys
import threading
import time

FAULTS = ("cut", "stall", "slow")


class Event:
    def __init__(self, conn, fault, direction, offset, then):
        self.conn = conn
        self.fault = fault          # one of FAULTS
        self.direction = direction  # "up" (client to service) or "down"
        self.offset = offset
        self.then = then            # for stalls: "continue", "cut" or "forever"
        self.struck = False         # whether the connection lived long enough for the fault

    def __repr__(self):
        s = "#%d %s %s@%d" % (self.conn, self.fault, self.direction, self.offset)
        if self.fault == "stall":
            s += " then " + self.then
        return s + ("" if self.struck else " (not reached)")


class FaultProxy:
    def __init__(self, target, seed, max_offset=65536, faults=FAULTS, salt="", stall_seconds=(0.5, 2.0),
                 stall_forever=False, slow_piece=(1, 512), slow_pause=(0.0, 0.004)):
        self.target = target
        self.seed = seed
        self.salt = salt  # tells apart the plans of proxies that share a seed
        self.max_offset = max_offset
        self.faults = tuple(faults)
        self.stall_seconds = stall_seconds
        self.stall_forever = stall_forever
        self.slow_piece = slow_piece
        self.slow_pause = slow_pause
        self.events = []
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._socks = set()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _plan(self, n):
        rng = random.Random("%s/%s/%d" % (self.salt, self.seed, n))
        fault = rng.choice(self.faults)
        direction = rng.choice(("up", "down"))
        offset = rng.randint(0, self.max_offset)
        then = "forever" if self.stall_forever else rng.choice(("continue", "cut"))
        return Event(n, fault, direction, offset, then), rng

    def _accept(self):
        n = 0
        while not self._closing.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            event, rng = self._plan(n)
            n += 1
            with self._lock:
                self.events.append(event)
            threading.Thread(target=self._serve, args=(client, event, rng), daemon=True).start()

    def _serve(self, client, event, rng):
        try:
            server = socket.create_connection(self.target)
        except OSError:
            client.close()
            return
        with self._lock:
            self._socks.update((client, server))
        state = {"done": False}
        ups = threading.Thread(target=self._pump, args=(client, server, event, "up", rng, state), daemon=True)
        downs = threading.Thread(target=self._pump, args=(server, client, event, "down", random.Random(rng.random()), state),
                                 daemon=True)
        ups.start()
        downs.start()
        ups.join()
        downs.join()
        for s in (client, server):
            try:
                s.close()
            except OSError:
                pass
        with self._lock:
            self._socks.difference_update((client, server))

    def _cut(self, a, b, rng, state):
        state["done"] = True
        for s in (a, b):
            try:
                if rng.random() < 0.5:
                    # A reset rather than an orderly end.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _sleep(self, seconds, state):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not state["done"] and not self._closing.is_set():
            time.sleep(0.02)

    def _pump(self, src, dst, event, direction, rng, state):
        moved = 0
        armed = event.fault != "pass" and event.direction == direction
        slow = False
        while not state["done"]:
            try:
                r, _, _ = select.select([src], [], [], 0.1)
            except (OSError, ValueError):
                break
            if not r:
                continue
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                # An orderly end passes on as one.
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            while data and not state["done"]:
                if armed and moved + len(data) > event.offset:
                    keep = event.offset - moved
                    if keep > 0 and not self._send(dst, data[:keep], state):
                        return
                    moved += max(keep, 0)
                    data = data[max(keep, 0):]
                    armed = False
                    event.struck = True
                    if event.fault == "cut":
                        self._cut(src, dst, rng, state)
                        return
                    if event.fault == "stall":
                        if event.then == "forever":
                            self._sleep(1e9, state)
                            return
                        self._sleep(rng.uniform(*self.stall_seconds), state)
                        if event.then == "cut":
                            self._cut(src, dst, rng, state)
                            return
                    if event.fault == "slow":
                        slow = True
                    continue
                if slow:
                    piece = data[:rng.randint(*self.slow_piece)]
                    data = data[len(piece):]
                    if not self._send(dst, piece, state):
                        return
                    moved += len(piece)
                    time.sleep(rng.uniform(*self.slow_pause))
                    continue
                if not self._send(dst, data, state):
                    return
                moved += len(data)
                data = b""

    def _send(self, dst, data, state):
        try:
            dst.sendall(data)
            return True
        except OSError:
            state["done"] = True
            return False

    def struck(self):
        with self._lock:
            return [e for e in self.events if e.struck]

    def close(self):
        self._closing.set()
        try:
            self.listener.close()
        except OSError:
            pass
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


if __name__ == "__main__":
    host, port = sys.argv[1].rsplit(":", 1)
    proxy = FaultProxy((host, int(port)), sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 65536)
    print(proxy.port, flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        proxy.close()
        for e in proxy.events:
            print(e)
