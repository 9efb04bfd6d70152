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
for the block description of that file, as the vendor's release tool prints it
(`kt-release describe`). The tool is the program named by the environment variable
KT_RELEASE_TOOL (the tests' build sets it; the scripts take it from their build
folder); a scenario that needs it without it is refused when it is loaded.
"""

import json
import os
import subprocess
import threading

RELEASE_TOOL_VARIABLE = "KT_RELEASE_TOOL"


class ScenarioError(Exception):
    """A scenario the server cannot serve; the message says why."""


def release_tool():
    """The path of kt-release, or ScenarioError when it is not there."""
    tool = os.environ.get(RELEASE_TOOL_VARIABLE, "")
    if not tool:
        raise ScenarioError("the scenario asks for a block description ($block_info), but %s "
                            "does not name the kt-release program" % RELEASE_TOOL_VARIABLE)
    if not (os.path.isfile(tool) and os.access(tool, os.X_OK)):
        raise ScenarioError("%s names '%s', which is not an executable program (is kt-release "
                            "built?)" % (RELEASE_TOOL_VARIABLE, tool))
    return tool


def block_info(path, block_size):
    """The block description of the file at `path`, as kt-release describe prints it."""
    # An argument list, never a shell: the path is given to the tool as it stands.
    result = subprocess.run([release_tool(), "describe", "--block-size", str(int(block_size)),
                             "--", path], capture_output=True, check=False)
    if result.returncode != 0:
        raise ScenarioError("kt-release describe '%s' failed: %s"
                            % (path, result.stderr.decode("utf-8", "replace").strip()))
    return result.stdout.decode("utf-8")


def _needs_block_info(value):
    if isinstance(value, list):
        return any(_needs_block_info(item) for item in value)
    if isinstance(value, dict):
        return "$block_info" in value or any(_needs_block_info(item) for item in value.values())
    return False


def _resolve(value):
    if isinstance(value, list):
        return [_resolve(item) for item in value]
    if isinstance(value, dict):
        if set(value) == {"$block_info"}:
            source = value["$block_info"]
            return block_info(source["file"], source["block_size"])
        return {key: _resolve(item) for key, item in value.items()}
    return value


class Scenario:
    def __init__(self, data):
        if _needs_block_info(data):
            release_tool()  # a missing tool stops the server at its start, not at a call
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
