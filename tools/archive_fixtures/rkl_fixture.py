#!/usr/bin/env python3
"""Independent writer and reader of archive files, laid out straight from the
container layout, for the archive library's tests.

  rkl_fixture.py constants                 golden values as JSON
  rkl_fixture.py build SPEC.json OUT       write an archive described by SPEC
  rkl_fixture.py list ARCHIVE              JSON {name: md5 hex} of every listed file
  rkl_fixture.py chunks ARCHIVE            JSON {name: chunk digests checked} of every
                                           listed file (fails on a wrong digest)
  rkl_fixture.py layout ARCHIVE            JSON {"live": [[pos, bytes], ...], "free":
                                           [[pos, bytes], ...], "overlaps": [text, ...]}:
                                           the bytes each block entry takes with its
                                           chunk digests (free: exists bit clear, stored
                                           size not 0) and every two of them, the header
                                           or a table that share a byte

SPEC: {"version": 0-3, "sector_size": 4096, "compress_tables": false,
       "raw_chunk_size": 0, "high_offset": 0,
       "files": [{"name": ..., "hex" | "text" | "fill": [byte, count],
                  "mode": "plain" | "zlib" | "sparse" | "stored_sectors" | "implode_raw",
                  "encrypt": false, "adjust_key": false, "checksums": false,
                  "locale": 0, "unlisted": false,
                  "stated_stored": <stored size>, "stated_size": <file size>}],
       "listfile": true, "listfile_text": "<CR LF lines of the listed names>"}
"removed": true stores the file's bytes but leaves its block entry with the
exists bit clear, without a hash entry or listfile line (a removed file).
"implode_raw" stores the given bytes as one imploded unit; "size" then gives
the decoded size. "stated_stored" and "stated_size" put other sizes in the
block entry than the bytes written have (a damaged entry).
"""
import hashlib
import json
import mmap
import struct
import sys
import zlib

SEED = 0x524B4C1A0D0A0001
MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def splitmix(seed):
    state = seed
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        yield (z ^ (z >> 31)) & MASK32


_rng = splitmix(SEED)
SCRAMBLE = [[next(_rng) for _ in range(256)] for _ in range(5)]
HASH_SEED1, HASH_SEED2, CIPHER_SEED = next(_rng), next(_rng), next(_rng)
MULT = next(_rng) | 1
ADD = next(_rng) | 1
MIX = next(_rng)
TABLE_INDEX, CHECK_A, CHECK_B, FILE_KEY, CIPHER_ROW = range(5)


def fold(c):
    if ord('a') <= c <= ord('z'):
        return c - 32
    return 0x5C if c == 0x2F else c


def hash_name(name, kind):
    a1, a2 = HASH_SEED1, HASH_SEED2
    for c in name.encode():
        c = fold(c)
        a1 = SCRAMBLE[kind][c] ^ ((a1 + a2) & MASK32)
        a2 = (c + a1 + a2 * MULT + ADD) & MASK32
    return a1


def mix_key(key):
    return (((~key << 21) & MASK32) + MIX) & MASK32 | (key >> 11)


def cipher(data, key, encrypt):
    out = bytearray(data)
    acc = CIPHER_SEED
    for i in range(0, len(out) - len(out) % 4, 4):
        acc = (acc + SCRAMBLE[CIPHER_ROW][key & 0xFF]) & MASK32
        word = struct.unpack_from('<I', out, i)[0]
        res = word ^ ((key + acc) & MASK32)
        struct.pack_into('<I', out, i, res)
        key = mix_key(key)
        plain = word if encrypt else res
        acc = (plain + acc * MULT + ADD) & MASK32
    return bytes(out)


HASH_KEY = hash_name('(hash table)', FILE_KEY)
BLOCK_KEY = hash_name('(block table)', FILE_KEY)
HEADER_SIZES = {0: 32, 1: 44, 2: 68, 3: 208}


def adler0(data):
    value = zlib.adler32(data, 0) & MASK32
    return value or MASK32


def sparse_encode(data):
    # Literal runs only: valid for the decoder, never smaller; used for checksum tables.
    out = bytearray(struct.pack('>I', len(data)))
    for i in range(0, len(data), 128):
        chunk = data[i:i + 128]
        out.append(0x80 | (len(chunk) - 1))
        out += chunk
    return bytes(out)


def sparse_decode(data, size):
    total = struct.unpack('>I', data[:4])[0]
    out = bytearray()
    i = 4
    while i < len(data) and len(out) < total:
        c = data[i]
        i += 1
        if c & 0x80:
            n = min((c & 0x7F) + 1, total - len(out))
            out += data[i:i + n]
            i += n
        else:
            out += bytes(min(c + 3, total - len(out)))
    return bytes(out)


def file_bytes(spec):
    if 'hex' in spec:
        return bytes.fromhex(spec['hex'])
    if 'text' in spec:
        return spec['text'].encode()
    if 'fill' in spec:
        return bytes([spec['fill'][0]]) * spec['fill'][1]
    return b''


def code_sector(mode, plain):
    if mode == 'zlib':
        coded = b'\x02' + zlib.compress(plain, 6)
    elif mode == 'sparse':
        coded = b'\x20' + sparse_encode(plain)
    else:
        coded = plain
    return coded if len(coded) < len(plain) else plain


def store_file(spec, sector_size, position):
    """Returns (stored bytes, file size, flags)."""
    data = file_bytes(spec)
    mode = spec.get('mode', 'plain')
    if mode == 'plain':
        return data, len(data), 0x80000000
    if mode == 'implode_raw':
        return data, spec['size'], 0x80000000 | 0x0100 | 0x01000000
    flags = 0x80000000 | 0x0200
    key = 0
    if spec.get('encrypt'):
        flags |= 0x00010000
        key = hash_name(spec['name'].replace('/', '\\').split('\\')[-1], FILE_KEY)
        if spec.get('adjust_key'):
            flags |= 0x00020000
            key = ((key + position) & MASK32) ^ (len(data) & MASK32)
    sectors = [data[i:i + sector_size] for i in range(0, len(data), sector_size)] or [b'']
    coded = [code_sector(mode, s) for s in sectors]
    sums = [adler0(c) if spec.get('checksums') else 0 for c in coded]
    if spec.get('encrypt'):
        coded = [cipher(c, (key + i) & MASK32, True) for i, c in enumerate(coded)]
    if len(sectors) == 1:
        return coded[0], len(data), flags | 0x01000000
    count = len(sectors)
    with_sums = spec.get('checksums', False)
    table_size = (count + 2 if with_sums else count + 1) * 4
    offsets = [table_size]
    for c in coded:
        offsets.append(offsets[-1] + len(c))
    tail = b''
    if with_sums:
        flags |= 0x04000000
        plain_sums = b''.join(struct.pack('<I', s) for s in sums)
        tail = b'\x20' + sparse_encode(plain_sums)
        if len(tail) >= len(plain_sums):
            tail = plain_sums
        offsets.append(offsets[-1] + len(tail))
    table = b''.join(struct.pack('<I', o) for o in offsets)
    if spec.get('encrypt'):
        table = cipher(table, (key - 1) & MASK32, True)
    return table + b''.join(coded) + tail, len(data), flags


def store_table(data, key, compress):
    if compress:
        packed = b'\x02' + zlib.compress(data, 6)
        if len(packed) < len(data):
            data = packed
    return cipher(data, key, True)


def chunk_digests(data, chunk):
    if chunk <= 0 or not data:
        return b''
    return b''.join(hashlib.md5(data[i:i + chunk]).digest() for i in range(0, len(data), chunk))


def build(spec):
    version = spec.get('version', 1)
    sector_size = spec.get('sector_size', 4096)
    chunk = spec.get('raw_chunk_size', 0) if version >= 3 else 0
    header_size = HEADER_SIZES[version]
    files = list(spec['files'])
    listed = [f['name'] for f in files if not f.get('unlisted') and not f.get('removed')]
    if spec.get('listfile', True):
        text = spec.get('listfile_text', ''.join(n + '\r\n' for n in listed))
        files.append({'name': '(listfile)', 'text': text})
    body = bytearray()
    pos = header_size
    blocks = []
    for f in files:
        at = pos + (spec.get('high_offset', 0) if f is files[0] else 0)
        if at != pos:
            body += bytes(0)  # the gap stays a hole: written with a seek below
        stored, size, flags = store_file(f, sector_size, at)
        if f.get('removed'):
            flags &= ~0x80000000
        # A damaged entry may state sizes its bytes do not have.
        blocks.append((at, f.get('stated_stored', len(stored)), f.get('stated_size', size), flags))
        f['_stored'] = stored + chunk_digests(stored, chunk)
        pos = at + len(f['_stored'])
    count = 4
    while count < len(files) * 4 // 3:
        count *= 2
    hash_table = [None] * count
    for index, f in enumerate(files):
        if f.get('removed'):
            continue
        name = f['name'].replace('/', '\\')
        slot = hash_name(name, TABLE_INDEX) & (count - 1)
        while hash_table[slot] is not None:
            slot = (slot + 1) & (count - 1)
        hash_table[slot] = (hash_name(name, CHECK_A), hash_name(name, CHECK_B), f.get('locale', 0), index)
    raw_hash = b''.join(struct.pack('<IIHBBI', *(e[:3] + (0, 0, e[3]))) if e else b'\xff' * 16 for e in hash_table)
    raw_block = b''.join(struct.pack('<IIII', b[0] & MASK32, b[1], b[2], b[3]) for b in blocks)
    compress = spec.get('compress_tables', False)
    hash_stored = store_table(raw_hash, HASH_KEY, compress)
    block_stored = store_table(raw_block, BLOCK_KEY, compress)
    hash_pos = pos
    block_pos = hash_pos + len(hash_stored)
    end = block_pos + len(block_stored)
    ext_pos = 0
    ext = b''
    if any(b[0] >> 32 for b in blocks):
        ext_pos = end
        ext = b''.join(struct.pack('<H', b[0] >> 32) for b in blocks)
        end = ext_pos + len(ext)
    h = bytearray(header_size)
    h[0:4] = b'RKL\x1a'
    struct.pack_into('<IIHHIIII', h, 4, header_size, end & MASK32, version, (sector_size // 1024).bit_length(),
                     hash_pos & MASK32, block_pos & MASK32, count, len(blocks))
    if version >= 1:
        struct.pack_into('<QHH', h, 32, ext_pos, hash_pos >> 32, block_pos >> 32)
    if version >= 2:
        struct.pack_into('<QQQ', h, 44, end, 0, 0)
    if version >= 3:
        struct.pack_into('<QQQQQi', h, 68, len(hash_stored), len(block_stored), len(ext), 0, 0, chunk)
        h[112:128] = hashlib.md5(block_stored).digest()
        h[128:144] = hashlib.md5(hash_stored).digest()
        h[144:160] = hashlib.md5(ext).digest() if ext else bytes(16)
        h[192:208] = hashlib.md5(bytes(h[:192])).digest()
    pieces = [(0, bytes(h))]
    for b, f in zip(blocks, files):
        pieces.append((b[0], f['_stored']))
    pieces += [(hash_pos, hash_stored), (block_pos, block_stored)]
    if ext:
        pieces.append((ext_pos, ext))
    return pieces


def write_pieces(pieces, path):
    with open(path, 'wb') as out:
        for at, data in pieces:
            out.seek(at)
            out.write(data)


# Reader -------------------------------------------------------------------

class Archive:
    def __init__(self, data):
        self.d = data
        if data[:4] != b'RKL\x1a':
            raise ValueError('signature')
        (self.header_size, size32, self.version, shift, hash_pos, block_pos, self.hash_count,
         self.block_count) = struct.unpack_from('<IIHHIIII', data, 4)
        self.sector_size = 512 << shift
        ext_pos = hi_hash = hi_block = 0
        if self.version >= 1:
            ext_pos, hi_hash, hi_block = struct.unpack_from('<QHH', data, 32)
        end = struct.unpack_from('<Q', data, 44)[0] if self.version >= 2 else size32
        self.chunk = struct.unpack_from('<i', data, 108)[0] if self.version >= 3 else 0
        hash_pos |= hi_hash << 32
        block_pos |= hi_block << 32
        if self.chunk > 0:
            # Each table's MD5 sits in the header when the archive keeps digests.
            for stored, at, what in ((data[hash_pos:block_pos], 128, 'hash table'),
                                     (data[block_pos:(ext_pos or end)], 112, 'block table')):
                if hashlib.md5(stored).digest() != bytes(data[at:at + 16]):
                    raise ValueError(what + ' digest')
        self.checked = {}
        raw_hash = self.table(data[hash_pos:block_pos], self.hash_count * 16, HASH_KEY)
        raw_block = self.table(data[block_pos:(ext_pos or end)], self.block_count * 16, BLOCK_KEY)
        self.hash = [struct.unpack_from('<IIHBBI', raw_hash, 16 * i) for i in range(self.hash_count)]
        self.blocks = [list(struct.unpack_from('<IIII', raw_block, 16 * i)) for i in range(self.block_count)]
        if ext_pos:
            for i, b in enumerate(self.blocks):
                b[0] |= struct.unpack_from('<H', data, ext_pos + 2 * i)[0] << 32

    @staticmethod
    def table(stored, size, key):
        plain = cipher(stored, key, False)
        if len(stored) == size:
            return plain
        if plain[0] != 2:
            raise ValueError('table method')
        return zlib.decompress(plain[1:])

    def find(self, name):
        name = name.replace('/', '\\')
        a, b = hash_name(name, CHECK_A), hash_name(name, CHECK_B)
        slot = hash_name(name, TABLE_INDEX) & (self.hash_count - 1)
        for _ in range(self.hash_count):
            e = self.hash[slot]
            if e[5] == MASK32:
                return None
            if e[0] == a and e[1] == b:
                return self.blocks[e[5]]
            slot = (slot + 1) & (self.hash_count - 1)
        return None

    def read(self, name):
        block = self.find(name)
        if block is None or not block[3] & 0x80000000:
            raise KeyError(name)
        pos, stored_size, size, flags = block
        stored = self.d[pos:pos + stored_size]
        if self.chunk > 0 and stored_size:
            # The digests of the stored bytes follow them, one per chunk.
            digests = self.d[pos + stored_size:pos + stored_size + len(chunk_digests(stored, self.chunk))]
            if digests != chunk_digests(stored, self.chunk):
                raise ValueError('chunk digest of ' + name)
            self.checked[name] = len(digests) // 16
        if not flags & 0xFF00:
            return stored
        if flags & 0x000F0000:
            raise ValueError('enciphered files are only written here, not read')
        if flags & 0x01000000:
            return self.decode(stored, size)
        count = (size - 1) // self.sector_size + 1
        offsets = struct.unpack_from('<%dI' % (count + 1), stored, 0)
        out = bytearray()
        for i in range(count):
            full = min(self.sector_size, size - i * self.sector_size)
            out += self.decode(stored[offsets[i]:offsets[i + 1]], full)
        return bytes(out)

    @staticmethod
    def decode(coded, full):
        if len(coded) == full:
            return coded
        method = coded[0]
        if method == 0x02:
            return zlib.decompress(coded[1:])
        if method == 0x20:
            return sparse_decode(coded[1:], full)
        if method == 0x22:
            return sparse_decode(zlib.decompress(coded[1:]), full)
        raise ValueError('method %#x' % method)

    def occupied(self, stored):
        return stored + 16 * (-(-stored // self.chunk)) if self.chunk > 0 else stored

    def layout(self):
        d = self.d
        hash_pos, block_pos = struct.unpack_from('<II', d, 16)
        ext_pos = hi_hash = hi_block = 0
        if self.version >= 1:
            ext_pos, hi_hash, hi_block = struct.unpack_from('<QHH', d, 32)
        hash_pos |= hi_hash << 32
        block_pos |= hi_block << 32
        end = struct.unpack_from('<Q', d, 44)[0] if self.version >= 2 else struct.unpack_from('<I', d, 8)[0]
        ranges = [('header', 0, self.header_size), ('hash table', hash_pos, block_pos),
                  ('block table', block_pos, ext_pos or end)]
        if ext_pos:
            ranges.append(('extended block table', ext_pos, end))
        if self.version >= 3:
            bet_pos, het_pos = struct.unpack_from('<QQ', d, 52)
            het_size, bet_size = struct.unpack_from('<QQ', d, 92)
            for what, at, size in (('hash entry table', het_pos, het_size), ('packed block table', bet_pos, bet_size)):
                if at:
                    ranges.append((what, at, at + self.occupied(size)))
        live, free = [], []
        for i, (pos, stored, _, flags) in enumerate(self.blocks):
            if flags & 0x80000000:
                live.append([pos, self.occupied(stored)])
                if stored:
                    ranges.append(('live block %d' % i, pos, pos + self.occupied(stored)))
            elif stored:
                free.append([pos, self.occupied(stored)])
                ranges.append(('free block %d' % i, pos, pos + self.occupied(stored)))
        ranges.sort(key=lambda r: (r[1], r[2]))
        overlaps = []
        for i, (what, start, stop) in enumerate(ranges):
            for other, start2, stop2 in ranges[i + 1:]:
                if start2 >= stop:
                    break
                overlaps.append('%s [%d, %d) and %s [%d, %d)' % (what, start, stop, other, start2, stop2))
        return {'live': live, 'free': free, 'overlaps': overlaps}

    def names(self):
        text = self.read('(listfile)').decode()
        return [n for n in text.split('\r\n') if n]


def main(argv):
    if argv[1] == 'constants':
        print(json.dumps({
            'listfile': [hash_name('(listfile)', k) for k in range(4)],
            'hash_key': HASH_KEY, 'block_key': BLOCK_KEY,
            'cipher64': cipher(bytes(range(64)), 0x12345678, True).hex(),
        }))
    elif argv[1] == 'build':
        with open(argv[2]) as f:
            write_pieces(build(json.load(f)), argv[3])
    elif argv[1] == 'list':
        with open(argv[2], 'rb') as f:
            # Mapped, so a sparse archive of many GiB costs only what is read.
            archive = Archive(mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ))
        print(json.dumps({n: hashlib.md5(archive.read(n)).hexdigest() for n in archive.names()}))
    elif argv[1] == 'chunks':
        with open(argv[2], 'rb') as f:
            archive = Archive(f.read())
        for n in archive.names():
            archive.read(n)
        print(json.dumps(archive.checked))
    elif argv[1] == 'layout':
        with open(argv[2], 'rb') as f:
            print(json.dumps(Archive(f.read()).layout()))
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
