#!/usr/bin/env python3
"""Outside checks and foreign archives for the ZIP listfile tests, through Python's zipfile.

  zipcheck.py test ZIP                  testzip(), then one line per entry:
                                        name method create_system create_version external_attr
                                        file_size compress_size header_offset mtime
                                        (mtime in seconds since the epoch)
  zipcheck.py write ZIP MODE NAME FILE  writes FILE as entry NAME; MODE is "stored", "deflated" or
                                        "deflated-stream" (written to a pipe-like stream, so the
                                        entry gets a data descriptor)
"""
import io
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


def test(path):
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            print("bad entry:", bad)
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


if __name__ == "__main__":
    if sys.argv[1] == "test":
        sys.exit(test(sys.argv[2]))
    sys.exit(write(*sys.argv[2:6]))
