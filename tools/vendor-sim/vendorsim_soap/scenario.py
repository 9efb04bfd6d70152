"""What the server answers, read from a scenario file (JSON):

    {
      "answers": {
        "<operation>": <answer> | [<answer>, ...],
        ...
      },
      "default": <answer>
    }

A list gives the answers to the first, second, ... call of the operation; the last
one repeats. An operation without an entry gets "default", and without that an empty
answer element. An answer object may hold:

    "return":     the value of the "return" element: text, number, true/false, an
                  object (child elements in key order), a list (the element repeated)
                  or null/absent (no "return" element at all)
    "fault":      {"soap": "1.1"|"1.2", "code": "Server"|"Client"|..., "string": text,
                   "prefix": "SOAP-ENV", "detail": text} answered with HTTP 500
    "http_status": a bare HTTP status with "body" as its text
    "close":      true: close the connection without answering
    "delay":      seconds to wait before answering
    "set_cookie": a Set-Cookie value, or a list of them
    "namespace":  the answer element's namespace (default: the request's)

An operation without an entry in "answers" is answered by the server's own services
when the scenario configures them ("accounts", "session", "program_files",
"patch_files", "resources": see sessions.py, file_lists.py and resources.py), and
by "default" otherwise.

Anywhere in a "return" value, {"$block_info": {"file": path, "block_size": n}} stands
for the block description of that file (see block_info.py).
"""

import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import block_info  # noqa: E402  (the maker lives beside the servers)


def _resolve(value):
    if isinstance(value, list):
        return [_resolve(item) for item in value]
    if isinstance(value, dict):
        if set(value) == {"$block_info"}:
            source = value["$block_info"]
            return block_info.make_block_info(source["file"], int(source["block_size"]))
        return {key: _resolve(item) for key, item in value.items()}
    return value


class Scenario:
    def __init__(self, data):
        self.data = data
        self._answers = data.get("answers", {})
        self._default = data.get("default", {})
        self._calls = {}
        self._lock = threading.Lock()

    @classmethod
    def load(cls, path):
        if not path:
            return cls({})
        with open(path, "rb") as handle:
            return cls(json.loads(handle.read().decode("utf-8")))

    def has_entry(self, operation):
        """Whether "answers" names the operation."""
        return operation in self._answers

    def next_answer(self, operation):
        """The answer for the next call of `operation`, and the call's number (1-based)."""
        with self._lock:
            number = self._calls.get(operation, 0) + 1
            self._calls[operation] = number
        entry = self._answers.get(operation, self._default)
        if isinstance(entry, list):
            entry = entry[min(number, len(entry)) - 1] if entry else {}
        return _resolve(entry), number
