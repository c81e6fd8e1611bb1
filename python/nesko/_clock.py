"""Wall clock anchored on the Redis server's TIME.

Workers compare due times, enqueue times and expiry deadlines against the
Redis server's clock, not against their host's clock. The client stamps its
times on the same clock so that a skewed client host neither delays nor
expires its own tasks. One TIME round trip anchors the clock; later readings
extrapolate with the local monotonic clock, and the anchor is refreshed every
`refresh_s` seconds. Enqueueing therefore costs no extra round trip.
"""

import threading
import time


class RedisClock:
    def __init__(self, refresh_s: float = 60.0):
        self.refresh_s = refresh_s
        self._lock = threading.Lock()
        self._anchor = None  # (redis ms, monotonic seconds at that instant)

    def _reanchor(self, client):
        before = time.monotonic()
        seconds, micros = client.time()
        after = time.monotonic()
        # The server read its clock somewhere inside the round trip; the
        # midpoint is the best guess and is off by at most half of it.
        return (int(seconds) * 1000 + int(micros) // 1000, (before + after) / 2.0)

    def now_ms(self, client) -> int:
        """Current time in ms since the Unix epoch on the server's clock."""
        with self._lock:
            anchor = self._anchor
        if anchor is None or time.monotonic() - anchor[1] > self.refresh_s:
            anchor = self._reanchor(client)
            with self._lock:
                self._anchor = anchor
        return anchor[0] + int((time.monotonic() - anchor[1]) * 1000)

    def reset(self):
        """Forget the anchor (for example after pointing at another server)."""
        with self._lock:
            self._anchor = None
