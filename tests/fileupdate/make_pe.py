#!/usr/bin/python3
"""Writes a minimal valid PE32 image whose only section holds a version resource.

Usage: make_pe.py OUTPUT VERSION [PAYLOAD]

VERSION is "a.b.c.d" (each 0..65535); it becomes the fixed file version of the
VS_VERSIONINFO resource. PAYLOAD, when given, is appended as extra bytes of the
section, so two files of the same version can differ in content. Standard library
only.
"""

import struct
import sys

FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000
RSRC_RVA = 0x1000
RT_VERSION = 16


def align(value, to):
    return (value + to - 1) // to * to


def version_info(version):
    parts = [int(part) for part in version.split(".")]
    ms = (parts[0] << 16) | parts[1]
    ls = (parts[2] << 16) | parts[3]
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x00010000, ms, ls, ms, ls, 0x3F, 0, 0x40004, 2, 0, 0, 0)
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    head_size = 6 + len(key)
    padding = b"\0" * (align(head_size, 4) - head_size)
    length = align(head_size, 4) + len(fixed)
    return struct.pack("<HHH", length, len(fixed), 0) + key + padding + fixed


def directory(entry_id, target):
    # IMAGE_RESOURCE_DIRECTORY with one id entry.
    return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1) + struct.pack("<II", entry_id, target)


def resource_section(version, payload):
    info = version_info(version)
    data_at = 0x58
    section = (directory(RT_VERSION, 0x80000000 | 0x18) + directory(1, 0x80000000 | 0x30) +
               directory(0x409, 0x48) + struct.pack("<IIII", RSRC_RVA + data_at, len(info), 0, 0))
    section += b"\0" * (data_at - len(section))
    return section + info + payload


def image(version, payload):
    section = resource_section(version, payload)
    raw_size = align(len(section), FILE_ALIGNMENT)
    headers_size = FILE_ALIGNMENT
    dos = b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 0xE0, 0x2102)
    optional = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
        0x10B, 14, 0, 0, 0, 0, 0, RSRC_RVA, 0, 0x10000000, SECTION_ALIGNMENT, FILE_ALIGNMENT,
        6, 0, 0, 0, 6, 0, 0, RSRC_RVA + align(len(section), SECTION_ALIGNMENT), headers_size, 0,
        2, 0x0140, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    directories = [(0, 0)] * 16
    directories[2] = (RSRC_RVA, len(section))
    optional += b"".join(struct.pack("<II", rva, size) for rva, size in directories)
    assert len(optional) == 0xE0
    section_header = b".rsrc\0\0\0" + struct.pack("<IIIIIIHHI", len(section), RSRC_RVA, raw_size, headers_size,
                                                  0, 0, 0, 0, 0x40000040)
    headers = dos + coff + optional + section_header
    headers += b"\0" * (headers_size - len(headers))
    return headers + section + b"\0" * (raw_size - len(section))


def main():
    if len(sys.argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    payload = sys.argv[3].encode("utf-8") if len(sys.argv) == 4 else b""
    with open(sys.argv[1], "wb") as handle:
        handle.write(image(sys.argv[2], payload))
    return 0


if __name__ == "__main__":
    sys.exit(main())
