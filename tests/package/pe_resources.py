#!/usr/bin/env python3
"""Reads resources of a Windows program (PE file).

  pe_resources.py version PROGRAM.EXE
    prints the version record: the fixed file and product versions as
    FileVersionNumbers=a.b.c.d and ProductVersionNumbers=a.b.c.d, then each
    StringFileInfo string as KEY=VALUE;
  pe_resources.py rcdata PROGRAM.EXE ID
    writes the raw data resource ID to standard output.

Exits non-zero when the resource is missing."""
import struct
import sys

RT_RCDATA = 10
RT_VERSION = 16


def fail(msg):
    sys.exit("pe_resources: " + msg)


def u16(b, o):
    if o < 0 or o + 2 > len(b):
        fail("read past the end at %d" % o)
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    if o < 0 or o + 4 > len(b):
        fail("read past the end at %d" % o)
    return struct.unpack_from("<I", b, o)[0]


def resource(pe, kind, ident=None):
    """The bytes of resource ident (the first one when None) of type kind."""
    if pe[:2] != b"MZ":
        fail("not a PE file")
    nt = u32(pe, 0x3C)
    if pe[nt:nt + 4] != b"PE\0\0":
        fail("not a PE file")
    sections = u16(pe, nt + 6)
    opt_size = u16(pe, nt + 20)
    opt = nt + 24
    magic = u16(pe, opt)
    dirs = opt + (112 if magic == 0x20B else 96)
    res_rva = u32(pe, dirs + 2 * 8)
    if res_rva == 0:
        fail("no resources")
    table = opt + opt_size
    spans = []
    for i in range(sections):
        s = table + 40 * i
        vsize, va, rawsize, raw = u32(pe, s + 8), u32(pe, s + 12), u32(pe, s + 16), u32(pe, s + 20)
        spans.append((va, max(vsize, rawsize), raw))

    def offset(rva):
        for va, size, raw in spans:
            if va <= rva < va + size:
                return raw + rva - va
        fail("address 0x%x is in no section" % rva)

    base = offset(res_rva)

    def entries(directory):
        named, ids = u16(pe, directory + 12), u16(pe, directory + 14)
        for i in range(named + ids):
            e = directory + 16 + 8 * i
            yield u32(pe, e), u32(pe, e + 4)

    def first_child(directory, want=None):
        for name, target in entries(directory):
            if want is None or name == want:
                return target
        return None

    node = first_child(base, kind)
    if node is None or not node & 0x80000000:
        fail("no resource of type %d" % kind)
    node = first_child(base + (node & 0x7FFFFFFF), ident)  # the name
    if node is None or not node & 0x80000000:
        fail("no resource %s of type %d" % (ident, kind))
    node = first_child(base + (node & 0x7FFFFFFF))  # the language
    if node is None or node & 0x80000000:
        fail("malformed resource directory")
    data_rva, size = u32(pe, base + node), u32(pe, base + node + 4)
    start = offset(data_rva)
    return pe[start:start + size]


def blocks(b, start, end):
    """The version blocks in b[start:end]: (key, value bytes, text?, children span)."""
    o = start
    while o + 6 <= end:
        length, value_len, kind = u16(b, o), u16(b, o + 2), u16(b, o + 4)
        if length < 6 or o + length > end:
            break
        k = o + 6
        key_end = k
        while key_end + 2 <= o + length and b[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = b[k:key_end].decode("utf-16-le")
        v = (key_end + 2 + 3) & ~3
        vbytes = value_len * 2 if kind == 1 else value_len
        value = b[v:v + vbytes]
        children = (v + vbytes + 3) & ~3
        yield key, value, kind == 1, (children, o + length)
        o = (o + length + 3) & ~3


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "rcdata":
        sys.stdout.buffer.write(resource(open(args[1], "rb").read(), RT_RCDATA, int(args[2])))
        return
    if len(args) != 2 or args[0] != "version":
        fail("usage: pe_resources.py version PROGRAM.EXE | rcdata PROGRAM.EXE ID")
    res = resource(open(args[1], "rb").read(), RT_VERSION)
    top = list(blocks(res, 0, len(res)))
    if not top or top[0][0] != "VS_VERSION_INFO":
        fail("no VS_VERSION_INFO block")
    _, fixed, _, (cstart, cend) = top[0]
    if len(fixed) < 52 or struct.unpack_from("<I", fixed, 0)[0] != 0xFEEF04BD:
        fail("no fixed version information")
    fms, fls, pms, pls = struct.unpack_from("<IIII", fixed, 8)
    print("FileVersionNumbers=%d.%d.%d.%d" % (fms >> 16, fms & 0xFFFF, fls >> 16, fls & 0xFFFF))
    print("ProductVersionNumbers=%d.%d.%d.%d" % (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF))
    for key, _, _, (s, e) in blocks(res, cstart, cend):
        if key != "StringFileInfo":
            continue
        for _, _, _, (ts, te) in blocks(res, s, e):
            for name, value, text, _ in blocks(res, ts, te):
                if text:
                    print("%s=%s" % (name, value.decode("utf-16-le").rstrip("\0")))


main()
