#!/usr/bin/env python3
"""Writes the decoding tables of the table-driven charset decoders (src/platform/charset_tables.h)
from the build machine's glibc iconv, the converter the Linux build decodes with, so the Windows
build gives the same text. Usage: gen_charset_tables.py OUTPUT.inc

Every table is measured, not assumed: each byte, each byte pair, GB18030's four-byte sequences
and EUC-JP's three-byte sequences are decoded by the same replacement loop the Linux decoder runs
(posix/charsets_iconv.cpp), and the tables record what came out. The Linux tests compare the
table-driven decoders with iconv on random input. CP1258 is left out: glibc composes its base
letters with the combining marks that follow, which no byte table describes."""
import ctypes
import ctypes.util
import errno
import sys

CHARSETS = [
    "ASCII", "ISO-8859-1", "ISO-8859-2", "ISO-8859-5", "ISO-8859-7", "ISO-8859-9", "ISO-8859-15",
    "CP1250", "CP1251", "CP1252", "CP1253", "CP1254", "CP1255", "CP1256", "CP1257",
    "CP437", "CP850", "CP866", "KOI8-R", "KOI8-U", "TIS-620", "MACINTOSH",
    "GB2312", "GBK", "GB18030", "BIG5", "CP950", "BIG5-HKSCS", "SHIFT_JIS", "CP932", "EUC-JP",
    "EUC-KR", "CP949",
]

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                       ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p),
                       ctypes.POINTER(ctypes.c_size_t)]
libc.iconv_close.argtypes = [ctypes.c_void_p]
FAILED = ctypes.c_size_t(-1).value
FFFD = "\ufffd"
# Four line feeds: long enough that no converter waits for more bytes before judging a sequence.
SEPARATOR = b"\n\n\n\n"


class Decoder:
    """The Linux decoder's replacement loop over one iconv handle."""

    def __init__(self, name):
        self.cd = libc.iconv_open(b"UTF-8", name.encode())
        if self.cd in (None, ctypes.c_void_p(-1).value):
            raise SystemExit("iconv does not know " + name)

    def call(self, inp, inleft, outp, outleft):
        ctypes.set_errno(0)
        r = libc.iconv(self.cd, inp, inleft, outp, outleft)
        return r, ctypes.get_errno()

    def decode(self, data):
        self.call(None, None, None, None)
        n = len(data)
        inbuf = ctypes.create_string_buffer(bytes(data), max(n, 1))
        in_ptr = ctypes.c_void_p(ctypes.addressof(inbuf))
        in_left = ctypes.c_size_t(n)
        cap = 4 * n + 64
        outbuf = ctypes.create_string_buffer(cap)
        out = bytearray()
        last_failure = None
        flushing = False
        while True:
            out_ptr = ctypes.c_void_p(ctypes.addressof(outbuf))
            out_left = ctypes.c_size_t(cap)
            if flushing:
                r, err = self.call(None, None, ctypes.byref(out_ptr), ctypes.byref(out_left))
            else:
                r, err = self.call(ctypes.byref(in_ptr), ctypes.byref(in_left),
                                   ctypes.byref(out_ptr), ctypes.byref(out_left))
            out += outbuf.raw[:out_ptr.value - ctypes.addressof(outbuf)]
            if r != FAILED:
                if flushing:
                    break
                flushing = True
                continue
            if err == errno.E2BIG:
                continue
            if err == errno.EINVAL:
                out += FFFD.encode()
                in_left.value = 0
                flushing = True
                self.call(None, None, None, None)
                continue
            if err != errno.EILSEQ or flushing:
                break
            self.call(None, None, None, None)
            if in_ptr.value == last_failure:
                in_ptr.value += 1
                in_left.value -= 1
                last_failure = None
            else:
                out += FFFD.encode()
                last_failure = in_ptr.value
            if in_left.value == 0:
                flushing = True
        return out.decode("utf-8")

    def decode_followed(self, sequence):
        """One sequence decoded as if more input followed."""
        text = self.decode(sequence + SEPARATOR)
        assert text.endswith(SEPARATOR.decode())
        return text[:-len(SEPARATOR)]

    def decode_each(self, sequences):
        """Each sequence decoded as if followed by more input: joined by SEPARATOR, which no
        charset here takes as part of a sequence, and split again."""
        text = self.decode(SEPARATOR.join(sequences) + SEPARATOR)
        parts = text.split(SEPARATOR.decode())
        assert len(parts) == len(sequences) + 1, "a separator was swallowed"
        return parts[:-1]


def build(name):
    dec = Decoder(name)
    single = [dec.decode_followed(bytes([b])) for b in range(256)]
    for b in range(256):
        assert len(single[b]) == 1 and (single[b] == FFFD or ord(single[b]) < 0xFFFD), (name, b)
    # Pairs: a pair is a unit when it decodes otherwise than its two bytes one after the other.
    pairs = {}
    for b0 in range(0x80, 0x100):
        trails = [t for t in range(256) if t != 0x0A]
        got = dec.decode_each([bytes([b0, t]) for t in trails])
        for t, text in zip(trails, got):
            if text != single[b0] + single[t]:
                pairs[(b0, t)] = text
    table = {"name": name, "single": single, "pairs": pairs, "quads": [], "triples": {},
             "inc2": set(), "inc3_mask": None}
    if name == "GB18030":
        def linear(seq):
            return (((seq[0] - 0x81) * 10 + (seq[1] - 0x30)) * 126 + (seq[2] - 0x81)) * 10 \
                + (seq[3] - 0x30)

        def quads_of(b0, third_bytes):
            seqs = [bytes([b0, b1, b2, b3]) for b1 in range(0x30, 0x3A) for b2 in third_bytes
                    for b3 in range(0x30, 0x3A)]
            return [(linear(seq), ord(text)) for seq, text in zip(seqs, dec.decode_each(seqs))
                    if len(text) == 1 and text != FFFD]

        # Every sequence whose first byte starts the two-byte-area-free BMP part is measured; for
        # the other first bytes a sample decides whether the whole block follows the linear rule of
        # the supplementary planes (every sequence mapped, consecutive), else the block is measured.
        all_third = range(0x81, 0xFF)
        sample_third = [0x81, 0x82, 0xA0, 0xC7, 0xFD, 0xFE]
        quads = []
        for b0 in range(0x81, 0xFF):
            if b0 <= 0x84:
                quads += quads_of(b0, all_third)
                continue
            sample = quads_of(b0, sample_third)
            base = linear(bytes([b0, 0x30, 0x81, 0x30]))
            if not sample:
                continue
            if len(sample) == 10 * len(sample_third) * 10 and all(
                    cp - sample[0][1] == index - base for index, cp in sample) and \
                    sample[0][0] == base:
                quads.append((base, sample[0][1]))
                quads.append((base + 12599, sample[0][1] + 12599))
                quads.extend((index, cp) for index, cp in sample)
            else:
                quads += quads_of(b0, all_third)
        quads = sorted(set(quads))
        ranges = []
        for index, cp in quads:
            if ranges and ranges[-1][2] + (index - ranges[-1][0]) == cp and index >= ranges[-1][1]:
                ranges[-1][1] = index + 1
            else:
                ranges.append([index, index + 1, cp])
        table["quads"] = ranges
        # At the end of the input, a lead byte and a digit wait for two more bytes.
        for b0 in range(0x81, 0xFF):
            for b1 in list(range(0x30, 0x3A)) + [0x00, 0x2F, 0x40, 0x7F, 0x80, 0xA1, 0xFF]:
                if dec.decode(bytes([b0, b1])) == FFFD:
                    table["inc2"].add((b0, b1))
        assert all(0x30 <= b1 <= 0x39 for _, b1 in table["inc2"])
        masks = set()
        for b0, b1 in sorted(table["inc2"])[::37]:
            masks.add(frozenset(b2 for b2 in range(256) if dec.decode(bytes([b0, b1, b2])) == FFFD))
        assert len(masks) == 1, "three-byte GB18030 prefixes differ by their first two bytes"
        table["inc3_mask"] = next(iter(masks))
    if name == "EUC-JP":
        seqs = [bytes([0x8F, b1, b2]) for b1 in range(0x80, 0x100) for b2 in range(0x80, 0x100)]
        for seq, text in zip(seqs, dec.decode_each(seqs)):
            if len(text) == 1 and text != FFFD:
                table["triples"][(seq[1], seq[2])] = text
        for b1 in range(256):
            if dec.decode(bytes([0x8F, b1])) == FFFD:
                table["inc2"].add((0x8F, b1))
    return table


def cname(name):
    return name.replace("-", "_").lower()


def emit(out, t):
    n = cname(t["name"])
    single = [0xFFFD if s == FFFD else ord(s) for s in t["single"]]
    out.write("// %s\n" % t["name"])
    out.write("inline constexpr std::uint16_t %s_single[256] = {%s};\n" % (n, ",".join(map(str, single))))
    leads = sorted({b0 for b0, _ in t["pairs"]})
    codes = []
    lead_info = []
    extras = []
    for b0 in leads:
        trails = [tr for (l, tr) in t["pairs"] if l == b0]
        lo, hi = min(trails), max(trails)
        lead_info.append((b0, lo, hi, len(codes)))
        for tr in range(lo, hi + 1):
            text = t["pairs"].get((b0, tr))
            if text is None:
                codes.append(0)
            elif len(text) == 1 and ord(text) <= 0xFFFD and not 0xD800 <= ord(text) <= 0xDFFF:
                codes.append(ord(text))
            else:
                codes.append(0xFFFE)
                extras.append(((b0 << 8) | tr, text))
    out.write("inline constexpr PairLead %s_leads[] = {%s};\n" % (
        n, ",".join("{%d,%d,%d,%d}" % x for x in lead_info) or "{0,1,0,0}"))
    out.write("inline constexpr std::uint16_t %s_pairs[] = {%s};\n" % (n, ",".join(map(str, codes)) or "0"))
    out.write("inline constexpr PairExtra %s_extras[] = {%s};\n" % (
        n, ",".join('{%d,"%s"}' % (k, "".join("\\x%02X" % c for c in v.encode())) for k, v in extras)
        or '{0,""}'))
    out.write("inline constexpr QuadRange %s_quads[] = {%s};\n" % (
        n, ",".join("{%d,%d,%d}" % tuple(r) for r in t["quads"]) or "{0,0,0}"))
    tri = sorted(t["triples"].items())
    out.write("inline constexpr Triple %s_triples[] = {%s};\n" % (
        n, ",".join("{%d,%d}" % ((k[0] << 8) | k[1], ord(v)) for k, v in tri) or "{0,0}"))
    inc2 = sorted((a << 8) | b for a, b in t["inc2"])
    out.write("inline constexpr std::uint16_t %s_inc2[] = {%s};\n" % (n, ",".join(map(str, inc2)) or "0"))
    mask = t["inc3_mask"] or frozenset()
    words = [sum(1 << (b % 64) for b in mask if b // 64 == w) for w in range(4)]
    out.write("inline constexpr std::uint64_t %s_inc3[4] = {%s};\n" % (n, ",".join("%du" % w for w in words)))


def main():
    out_path = sys.argv[1]
    tables = [build(name) for name in CHARSETS]
    with open(out_path, "w") as out:
        out.write("// Generated by scripts/gen_charset_tables.py from this machine's glibc iconv; "
                  "do not edit.\n")
        for t in tables:
            emit(out, t)
        out.write("inline constexpr CharsetTable CHARSET_TABLES[] = {\n")
        for t in tables:
            n = cname(t["name"])
            counts = (len({b0 for b0, _ in t["pairs"]}),
                      sum(1 for v in t["pairs"].values()
                          if not (len(v) == 1 and ord(v) <= 0xFFFD and not 0xD800 <= ord(v) <= 0xDFFF)),
                      len(t["quads"]), len(t["triples"]), len(t["inc2"]))
            out.write('  {"%s", %s_single, %s_leads, %d, %s_pairs, %s_extras, %d, %s_quads, %d, '
                      '%s_triples, %d, %s_inc2, %d, %s_inc3},\n'
                      % (t["name"], n, n, counts[0], n, n, counts[1], n, counts[2], n, counts[3],
                         n, counts[4], n))
        out.write("};\n")


if __name__ == "__main__":
    main()
