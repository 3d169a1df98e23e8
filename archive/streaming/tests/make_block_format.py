#!/usr/bin/env python3
"""Writes the block format of a streamed file, independently of the library:
for each block its MD5 as 32 hexadecimal characters, then the block's bytes.
With a piece size, the stream is cut into files "<out>.<n>" that each carry
piece-size data bytes with their block headers."""
import hashlib
import sys


def main():
    source, out, block, piece = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    data = open(source, "rb").read()
    stream = bytearray()
    for i in range(0, len(data), block):
        chunk = data[i:i + block]
        # Lower case: readers must take hexadecimal digits in either case.
        stream += hashlib.md5(chunk).hexdigest().encode() + chunk
    if piece <= 0:
        open(out, "wb").write(stream)
        return
    size = piece + (piece // block) * 32
    for n, i in enumerate(range(0, len(stream), size)):
        open("%s.%d" % (out, n), "wb").write(stream[i:i + size])


if __name__ == "__main__":
    main()
