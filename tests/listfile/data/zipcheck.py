#!/usr/bin/env python3
"""Outside checks and foreign archives for the ZIP listfile tests, through Python's zipfile.

  zipcheck.py test ZIP                  testzip(), then one line per entry:
                                        name method create_system create_version external_attr
                                        file_size compress_size header_offset mtime
                                        (mtime in seconds since the epoch)
  zipcheck.py write ZIP MODE NAME FILE  writes FILE as entry NAME; MODE is "stored", "deflated" or
                                        "deflated-stream" (written to a pipe-like stream, so the
                                        entry gets a data descriptor)
  zipcheck.py entries ZIP               testzip(), then the entries as a JSON list of objects with
                                        the directory fields, the local extra field (also split into
                                        its fields without ZIP64) and the SHA-256 of the stored bytes
  zipcheck.py append ZIP MODE NAME FILE appends FILE as entry NAME; MODE is "bzip2" or
                                        "deflated-descriptor" (deflated with a data descriptor, as a
                                        pipe-like stream gets it)
  zipcheck.py comment ZIP [HEX]         testzip(), then prints the archive comment in hex; with HEX,
                                        first sets the comment to those bytes
"""
import hashlib
import io
import json
import struct
import sys
import time
import zipfile


class Unseekable(io.RawIOBase):
    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def tested(z):
    """Runs testzip(); False, after naming the entry, when an entry is bad."""
    bad = z.testzip()
    if bad is not None:
        print("bad entry:", bad)
    return bad is None


def test(path):
    with zipfile.ZipFile(path) as z:
        if not tested(z):
            return 1
        for i in z.infolist():
            mtime = int(time.mktime(i.date_time + (0, 0, -1)))
            print(i.filename, i.compress_type, i.create_system, i.create_version, hex(i.external_attr),
                  i.file_size, i.compress_size, i.header_offset, mtime)
    return 0


def write(path, mode, name, source):
    data = open(source, "rb").read()
    method = zipfile.ZIP_STORED if mode == "stored" else zipfile.ZIP_DEFLATED
    with open(path, "wb") as raw:
        target = Unseekable(raw) if mode == "deflated-stream" else raw
        with zipfile.ZipFile(target, "w", method) as z:
            z.writestr(name, data)
    return 0


def local_extra_and_stored_bytes(z, info):
    z.fp.seek(info.header_offset)
    header = z.fp.read(30)
    name_size, extra_size = struct.unpack("<HH", header[26:30])
    z.fp.seek(info.header_offset + 30 + name_size)
    return z.fp.read(extra_size), z.fp.read(info.compress_size)


def extra_fields(extra):
    """The fields of an extra field block other than ZIP64, whose presence is the writer's choice."""
    fields = []
    while len(extra) >= 4:
        field_id, size = struct.unpack("<HH", extra[:4])
        if field_id != 1:
            fields.append(extra[:4 + size].hex())
        extra = extra[4 + size:]
    return sorted(fields)


def entries(path):
    with zipfile.ZipFile(path) as z:
        if not tested(z):
            return 1
        out = []
        for i in z.infolist():
            local_extra, stored = local_extra_and_stored_bytes(z, i)
            out.append({
                "name": i.filename, "method": i.compress_type, "crc": i.CRC, "file_size": i.file_size,
                "compress_size": i.compress_size, "date_time": list(i.date_time), "flag_bits": i.flag_bits,
                "external_attr": i.external_attr, "create_system": i.create_system, "extra": i.extra.hex(),
                "local_extra": local_extra.hex(), "local_extra_fields": extra_fields(local_extra),
                "comment": i.comment.hex(),
                "sha256": hashlib.sha256(stored).hexdigest(),
            })
        print(json.dumps(out))
    return 0


def append(path, mode, name, source):
    data = open(source, "rb").read()
    method = zipfile.ZIP_BZIP2 if mode == "bzip2" else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(path, "a", method) as z:
        # what zipfile does for an output it cannot seek in: the sizes and CRC follow the data
        z._seekable = mode != "deflated-descriptor"
        z.writestr(name, data)
    return 0


def comment(path, new=None):
    if new is not None:
        with zipfile.ZipFile(path, "a") as z:
            z.comment = bytes.fromhex(new)
    with zipfile.ZipFile(path) as z:
        if not tested(z):
            return 1
        print(z.comment.hex())
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "test":
        sys.exit(test(sys.argv[2]))
    if sys.argv[1] == "entries":
        sys.exit(entries(sys.argv[2]))
    if sys.argv[1] == "comment":
        sys.exit(comment(*sys.argv[2:4]))
    if sys.argv[1] == "append":
        sys.exit(append(*sys.argv[2:6]))
    sys.exit(write(*sys.argv[2:6]))
