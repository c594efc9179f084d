#!/usr/bin/env python3
"""Makes the seed inputs of the on-disk parsers' fuzz targets from real images (mkfs.ext2,
mkfs.ext4, mkreiserfs, sfdisk), in the sparse image encoding of tests/fuzz/FuzzImage.h,
into tests/fuzz/seeds/<target>/. The seeds are committed; run this again to remake them.

    python3 tests/fuzz/make_seeds.py
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, 'seeds')


def encode(image, tail=b''):
    """Size in sectors, then every stretch of sectors that are not all zero, then `tail`."""
    with open(image, 'rb') as f:
        data = f.read()
    sectors = len(data) // 512
    out = bytearray(struct.pack('<I', sectors - 1))
    s = 0
    while s < sectors:
        if data[s * 512:(s + 1) * 512] == bytes(512):
            s += 1
            continue
        e = s
        while e < sectors and e - s < 64 and data[e * 512:(e + 1) * 512] != bytes(512):
            e += 1
        chunk = data[s * 512:e * 512].rstrip(b'\0')
        out += struct.pack('<IH', s * 512, len(chunk)) + chunk
        s = e
    out += struct.pack('<IH', 0, 0)
    return bytes(out + tail)


def requests(pairs):
    return b''.join(struct.pack('<II', a, b) for a, b in pairs)


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def image(tmp, name, megabytes):
    path = os.path.join(tmp, name)
    with open(path, 'wb') as f:
        f.truncate(megabytes << 20)
    return path


def write(target, name, blob):
    d = os.path.join(SEEDS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(blob)
    print('%s/%s: %d bytes' % (target, name, len(blob)))


REQUESTS = requests([(0, 65536), (13, 5), (1, 1), (8193, 7), (1021, 9), (4095, 17), (300, 2)])


def ext_seeds(tmp):
    cases = [
        ('ext4-1k', ['mkfs.ext4', '-b', '1024', '-g', '1024'], 3),
        ('ext4-4k', ['mkfs.ext4', '-b', '4096', '-g', '1024'], 16),
        ('ext4-uninit-bg', ['mkfs.ext4', '-b', '1024', '-g', '1024', '-O', '^metadata_csum,uninit_bg'], 3),
        ('ext4-meta-bg', ['mkfs.ext4', '-b', '1024', '-g', '256', '-O', 'meta_bg,^resize_inode'], 2),
        ('ext4-no64bit', ['mkfs.ext4', '-b', '1024', '-g', '512', '-O', '^64bit,^flex_bg'], 2),
        ('ext2-1k', ['mkfs.ext2', '-b', '1024', '-g', '512'], 2),
    ]
    for name, argv, mb in cases:
        path = image(tmp, name, mb)
        run(*argv, '-q', '-F', '-N', '64', '-E', 'lazy_itable_init=1', path)
        write('ext_block_map', name, encode(path, REQUESTS))


def reiser_seeds(tmp):
    cases = [
        ('reiser36-4k', ['mkreiserfs', '-q', '-f', '-b', '4096', '-s', '513'], 8),
        ('reiser36-1k', ['mkreiserfs', '-q', '-f', '-b', '1024', '-s', '513'], 12),
        ('reiser35-4k', ['mkreiserfs', '-q', '-f', '--format', '3.5', '-b', '4096', '-s', '513'], 8),
    ]
    for name, argv, mb in cases:
        path = image(tmp, name, mb)
        run(*argv, path)
        write('reiser_block_map', name, encode(path, REQUESTS))


def partition_seeds(tmp):
    layouts = {
        'mbr-extended': 'label: dos\nstart=2048, size=1024, type=83\nstart=4096, size=8192, type=5\n'
                        'size=512, type=83\nsize=512, type=82\nsize=1024, type=83\n',
        'gpt': 'label: gpt\nstart=2048, size=2048\nstart=4096, size=2048\n',
        'hybrid-mbr': 'label: dos\nstart=1, size=2047, type=ee\nstart=2048, size=4096, type=83\n',
        'dynamic': 'label: dos\nstart=63, size=12000, type=42\n',
    }
    for name, script in layouts.items():
        path = image(tmp, name, 8)
        subprocess.run(['sfdisk', '-q', path], input=script.encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if name == 'dynamic':
            # The LDM private header in sector 6 names the database start (big-endian, byte 299).
            with open(path, 'r+b') as f:
                f.seek(6 * 512)
                f.write(b'PRIVHEAD')
                f.seek(6 * 512 + 299)
                f.write(struct.pack('>Q', 14000))
        write('partition_table', name, encode(path))


def main():
    with tempfile.TemporaryDirectory(prefix='kyt-fuzz-seeds') as tmp:
        ext_seeds(tmp)
        reiser_seeds(tmp)
        partition_seeds(tmp)


if __name__ == '__main__':
    sys.exit(main())
