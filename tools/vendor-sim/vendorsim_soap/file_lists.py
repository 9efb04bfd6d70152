"""The program-file and patch-file lists of the basic service, paged from a folder.

Scenario keys (both optional, same form):

    "program_files": {
        "folder": path,              every file below it, in path order
        "url_prefixes": [url, ..],   one download URL per prefix: prefix + relative path
                                     (+ ".gz" when compressed); default none
        "gzip": false,               offer the files gzip-compressed
        "gzip_folder": path,         where the compressed copies are written (for a
                                     download server to serve); default none
        "versions": {"<relative path>": "1.2.3.4"}, "default_version": "1.0.0.0",
        "sub_product_version": n, "update_info": text, "links": [{"linkName", "linkTo"}],
        "total_count": n             a count other than the real one
        "total_counts": [n, ..]      the count of the first, second, ... call (the last
                                     one repeats), for a list that changes while read
        "faults": {"<call>": text}   answer that call (1-based) with a server fault
        "url_query": text            appended to every download URL after "?" (the
                                     download server's test controls)
        "entries": [{..}, ..]        entries as given instead of a folder: "name",
                                     "relativeDirAtClient", "fileMD5", "fileSize",
                                     "fileVersion", "downloadURLList", "compressType"
    }
    "patch_files": the same keys, and "patch_version": the only full patch version
        that has files (any version when absent)

The relative folder is "" for the folder itself and "a/b" below it. Pages count
from 1; a page beyond the end is empty.
"""

import gzip
import hashlib
import os
import threading
from urllib.parse import quote


def _given_entries(spec):
    entries = []
    for given in spec["entries"]:
        entries.append({
            "compressType": given.get("compressType"),
            "compressedFileMd5": given.get("compressedFileMd5"),
            "downloadURLList": list(given.get("downloadURLList", [])),
            "fileMD5": given.get("fileMD5", ""),
            "name": given.get("name", ""),
            "fileSize": given.get("fileSize", 0),
            "fileVersion": given.get("fileVersion", spec.get("default_version", "1.0.0.0")),
            "relativeDirAtClient": given.get("relativeDirAtClient", ""),
        })
    return entries


def _entries(spec):
    if "entries" in spec:
        return _given_entries(spec)
    folder = spec["folder"]
    paths = []
    for root, _dirs, files in os.walk(folder):
        for name in files:
            paths.append(os.path.relpath(os.path.join(root, name), folder).replace(os.sep, "/"))
    paths.sort()
    versions = spec.get("versions", {})
    compressed = bool(spec.get("gzip", False))
    query = "?" + spec["url_query"] if spec.get("url_query") else ""
    entries = []
    for rel in paths:
        with open(os.path.join(folder, rel), "rb") as handle:
            data = handle.read()
        directory, name = rel.rsplit("/", 1) if "/" in rel else ("", rel)
        suffix = ""
        packed_md5 = None
        if compressed:
            suffix = ".gz"
            packed = gzip.compress(data, mtime=0)
            packed_md5 = hashlib.md5(packed).hexdigest()
            if spec.get("gzip_folder"):
                target = os.path.join(spec["gzip_folder"], rel + suffix)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as handle:
                    handle.write(packed)
        entries.append({
            "compressType": "gzip" if compressed else None,
            "compressedFileMd5": packed_md5,
            "downloadURLList": [prefix + quote(rel) + suffix + query for prefix in spec.get("url_prefixes", [])],
            "fileMD5": hashlib.md5(data).hexdigest(),
            "name": name,
            "fileSize": len(data),
            "fileVersion": versions.get(rel, spec.get("default_version", "1.0.0.0")),
            "relativeDirAtClient": directory,
        })
    return entries


def _page(entries, body):
    fields = {name: value for name, value in body if isinstance(value, str)}
    number = int(fields.get("pageNumber") or 1)
    size = int(fields.get("pageSize") or 30)
    start = max(number - 1, 0) * size
    return entries[start:start + size], fields


def _program_file(entry):
    # Wire order of programFileInfo: the name after fileMD5.
    return {
        "compressType": entry["compressType"],
        "compressedFileMd5": entry["compressedFileMd5"],
        "downloadURLList": entry["downloadURLList"],
        "fileMD5": entry["fileMD5"],
        "fileName": entry["name"],
        "fileSize": entry["fileSize"],
        "fileVersion": entry["fileVersion"],
        "relativeDirAtClient": entry["relativeDirAtClient"],
    }


def _patch_file(entry):
    # Wire order of patchFileInfo: "filename", after fileVersion.
    return {
        "compressType": entry["compressType"],
        "compressedFileMd5": entry["compressedFileMd5"],
        "downloadURLList": entry["downloadURLList"],
        "fileMD5": entry["fileMD5"],
        "fileSize": entry["fileSize"],
        "fileVersion": entry["fileVersion"],
        "filename": entry["name"],
        "relativeDirAtClient": entry["relativeDirAtClient"],
    }


def _count(spec, call, entries):
    counts = spec.get("total_counts")
    if counts:
        return counts[min(call, len(counts)) - 1]
    return spec.get("total_count", len(entries))


def _fault(spec, call):
    text = spec.get("faults", {}).get(str(call))
    return None if text is None else {"fault": {"code": "Server", "string": text}}


class FileLists:
    def __init__(self, data):
        self._program = data.get("program_files")
        self._patch = data.get("patch_files")
        self._calls = {}
        self._lock = threading.Lock()

    def _next_call(self, operation):
        with self._lock:
            self._calls[operation] = self._calls.get(operation, 0) + 1
            return self._calls[operation]

    def handles(self, operation):
        return ((operation == "getProgramFiles" and self._program is not None)
                or (operation == "getPatchFileFiles" and self._patch is not None))

    def answer(self, operation, body):
        call = self._next_call(operation)
        spec = self._program if operation == "getProgramFiles" else self._patch
        fault = _fault(spec, call)
        if fault is not None:
            return fault
        if operation == "getProgramFiles":
            entries = _entries(spec)
            page, _fields = _page(entries, body)
            return {"return": {
                "KTURLLinkInfoArray": spec.get("links", []),
                "programFileInfos": [_program_file(entry) for entry in page],
                "subProductVersion": spec.get("sub_product_version", 1),
                "totalCount": _count(spec, call, entries),
                "updateInfo": spec.get("update_info"),
            }}
        entries = _entries(spec)
        page, fields = _page(entries, body)
        wanted = spec.get("patch_version")
        if wanted is not None and fields.get("fullPatchFileVersion") != wanted:
            entries, page = [], []
        return {"return": {
            "patchFileInfoList": [_patch_file(entry) for entry in page],
            "totalCount": _count(spec, call, entries),
        }}
