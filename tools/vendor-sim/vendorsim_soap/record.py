"""The record of requests: one JSON object per line, appended and flushed before the
answer leaves, so a test that got its answer can read the record at once."""

import json
import threading


class Recorder:
    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()

    def write(self, entry):
        if not self._path:
            return
        line = json.dumps(entry, ensure_ascii=False, separators=(",", ":"))
        with self._lock, open(self._path, "a", encoding="utf-8") as handle:
            handle.write(line + "\n")
            handle.flush()
