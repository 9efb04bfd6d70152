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
    }
    "patch_files": the same keys, and "patch_version": the only full patch version
        that has files (any version when absent)

The relative folder is "" for the folder itself and "a/b" below it. Pages count
from 1; a page beyond the end is empty.
"""

import gzip
import hashlib
import os
from urllib.parse import quote


def _entries(spec):
    folder = spec["folder"]
    paths = []
    for root, _dirs, files in os.walk(folder):
        for name in files:
            paths.append(os.path.relpath(os.path.join(root, name), folder).replace(os.sep, "/"))
    paths.sort()
    versions = spec.get("versions", {})
    compressed = bool(spec.get("gzip", False))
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
            "downloadURLList": [prefix + quote(rel) + suffix for prefix in spec.get("url_prefixes", [])],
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


class FileLists:
    def __init__(self, data):
        self._program = data.get("program_files")
        self._patch = data.get("patch_files")

    def handles(self, operation):
        return ((operation == "getProgramFiles" and self._program is not None)
                or (operation == "getPatchFileFiles" and self._patch is not None))

    def answer(self, operation, body):
        if operation == "getProgramFiles":
            spec = self._program
            entries = _entries(spec)
            page, _fields = _page(entries, body)
            return {"return": {
                "KTURLLinkInfoArray": spec.get("links", []),
                "programFileInfos": [_program_file(entry) for entry in page],
                "subProductVersion": spec.get("sub_product_version", 1),
                "totalCount": spec.get("total_count", len(entries)),
                "updateInfo": spec.get("update_info"),
            }}
        spec = self._patch
        entries = _entries(spec)
        page, fields = _page(entries, body)
        wanted = spec.get("patch_version")
        if wanted is not None and fields.get("fullPatchFileVersion") != wanted:
            entries, page = [], []
        return {"return": {
            "patchFileInfoList": [_patch_file(entry) for entry in page],
            "totalCount": spec.get("total_count", len(entries)),
        }}
