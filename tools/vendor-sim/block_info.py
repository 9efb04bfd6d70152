#!/usr/bin/python3
"""The block description of a package file, as the version-check service hands it
out (the source text of the client's breakpoint file):

    <KTFileBlockInfo FileMD5=".." BlockSize=".." FileSize="..">
      <BlockItem><BlockId>1</BlockId><BlockMD5>..</BlockMD5></BlockItem>
      ...
    </KTFileBlockInfo>

    block_info.py FILE --block-size N [--encoding utf-8|gbk]
"""

import argparse
import hashlib
import sys


def make_block_info(path, block_size, encoding="UTF-8"):
    """The description text of the file at `path` cut into blocks of `block_size`."""
    if block_size <= 0:
        raise ValueError("block size must be positive")
    whole = hashlib.md5()
    items = []
    size = 0
    with open(path, "rb") as handle:
        block_id = 0
        while True:
            data = handle.read(block_size)
            if not data:
                break
            block_id += 1
            size += len(data)
            whole.update(data)
            items.append("<BlockItem><BlockId>%d</BlockId><BlockMD5>%s</BlockMD5></BlockItem>"
                         % (block_id, hashlib.md5(data).hexdigest()))
    return ('<?xml version="1.0" encoding="%s"?>\n'
            '<KTFileBlockInfo FileMD5="%s" BlockSize="%d" FileSize="%d">%s</KTFileBlockInfo>\n'
            % (encoding, whole.hexdigest(), block_size, size, "".join(items)))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file")
    parser.add_argument("--block-size", type=int, required=True)
    parser.add_argument("--encoding", default="UTF-8")
    args = parser.parse_args()
    sys.stdout.write(make_block_info(args.file, args.block_size, args.encoding))
    return 0


if __name__ == "__main__":
    sys.exit(main())
