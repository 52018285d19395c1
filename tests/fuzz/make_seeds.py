#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses into corpus/<harness>/ beside this script.

Reader inputs begin with the control bytes the harness reads (batch sizes and limits), followed
by the file text; see harnesses.hpp. Run again after changing a harness's input layout.
"""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(8)


def bases(n, alphabet="ACGT"):
    return "".join(rng.choice(alphabet) for _ in range(n))


def write(harness, name, data):
    folder = os.path.join(HERE, "corpus", harness)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Parameter files: the 23 description/value pairs.
BASE = ["12", "2", "-3", "-5", "-5", "5", "16", "1", "100", "50000000", "200000", "4", "1",
        "2", "2", "1", "0.9", "2", "0", "0", "1", "0", "1"]


def parameter_file(values, eol="\n"):
    return "".join(f"pair {i + 1}{eol}{v}{eol}" for i, v in enumerate(values))


def with_values(**changes):
    v = list(BASE)
    for pair, value in changes.items():
        v[int(pair[1:]) - 1] = value
    return v


write("parameters", "local", parameter_file(BASE))
write("parameters", "bisulfite", parameter_file(with_values(p13="0", p22="1")))
write("parameters", "global", parameter_file(with_values(p13="2", p1=" 13", p8="3.7")))
write("parameters", "mixed", parameter_file(with_values(p13="4", p2="2,1,3", p3="-3,,-1",
                                                        p4="-5,-4,", p5="-5,-4,-2")))
write("parameters", "mode3", parameter_file(with_values(p13="3")))
write("parameters", "match_mismatch", parameter_file(with_values(p16="0")))
write("parameters", "bad_key", parameter_file(with_values(p1="-1")))
write("parameters", "short", parameter_file(BASE)[:200])
write("parameters", "crlf", parameter_file(BASE, "\r\n"))

# List files.
write("list_files", "plain", "ref1.fa\nref2.fa\n")
write("list_files", "words", "reads.fa more words\n\n another.fa\r\nlast_no_newline.fa")
write("list_files", "tabs", "a.fa\tx\nb.fa\n\n\n")
write("list_files", "long", "x" * 2100 + "\n")


def reads_control(per_batch, key_length, max_n, best_hits, pad=0):
    # pad: bits 7 to 4 put the text across the readers' first 1 MiB buffer boundary (see fuzz_support.hpp).
    return bytes([per_batch, key_length, max_n, best_hits, pad])


def fasta_reads(count, width=60, lower=False):
    text = ""
    for i in range(count):
        seq = bases(rng.randint(3, 150), "ACGTN" if i % 3 == 0 else "ACGT")
        if lower:
            seq = seq.lower()
        text += f">read_{i} len={len(seq)}\n"
        text += "".join(seq[k:k + width] + "\n" for k in range(0, len(seq), width))
    return text


def fastq_reads(count, eol="\n"):
    text = ""
    for i in range(count):
        seq = bases(rng.randint(3, 120), "ACGTN")
        qual = "".join(rng.choice("@+!#IJ") for _ in seq)
        text += f"@r{i}/1 x{eol}{seq}{eol}+{eol}{qual}{eol}"
    return text


# The harness writes the marker itself, so the file text starts after the first '>' or '@'.
write("reads_fasta", "five", reads_control(2, 4, 2, 2) + fasta_reads(5)[1:].encode())
write("reads_fasta", "multiline", reads_control(3, 11, 255, 1) + fasta_reads(9, 17, True)[1:].encode())
write("reads_fasta", "odd", reads_control(1, 0, 0, 0) +
      b"r1\nNNACGTN\n>ab cd\nACGT\n>\nACGTACGT\n>r\x00x\nAC\r\nGT\r\n>r5\n+\nskipped\nTTTT")
write("reads_fastq", "five", reads_control(2, 4, 2, 2) + fastq_reads(5)[1:].encode())
write("reads_fastq", "crlf", reads_control(4, 6, 3, 3) + fastq_reads(7, "\r\n")[1:].encode())
write("reads_fastq", "odd", reads_control(1, 2, 7, 1) +
      b"q1\nACGTTT\n+\n@@@@@@\n@q2\nAC\n+q2\nII\n@q3\nNNNNACGT\n+\n!!!!!!!!\n@q4\nACGTA")


def mate_seed(batch, marker, reads, mates, pad=0):
    control = bytes([batch, 1 if marker == "@" else 0, pad])
    return control + ("\n".join(reads) + "\n\n").encode() + mates[1:].encode()


def mate_records(names, marker):
    text = ""
    for n in names:
        seq = bases(rng.randint(0, 40), "ACGTN")
        if marker == "@":
            text += f"@{n}\n{seq}\n+\n{'I' * len(seq)}\n"
        else:
            text += f">{n}\n{seq}\n"
    return text


names = [f"r{i}" for i in range(8)]
write("mates", "in_order", mate_seed(3, ">", [n + "/1" for n in names],
                                     mate_records([n + "/2" for n in names], ">")))
write("mates", "missing", mate_seed(2, "@", [n + "/1" for n in names],
                                    mate_records([n + "/2" for n in names if n != "r3"], "@")))
write("mates", "extra", mate_seed(4, ">", ["a", "b", "c"],
                                  mate_records(["x", "a", "y", "z", "b", "c", "d"], ">")))
write("mates", "empty_mate", mate_seed(1, "@", ["m1", "m2"], "@m1\n\n+\n\n@m2\nNNAC\n+\nIIII\n"))


def reference_seed(batch, overlap, text, key_length=0, pad=0):
    # The key length of the key-table check sits in the bits above the batch size.
    return struct.pack("<HHB", batch | key_length << 11, overlap, pad) + text.encode("latin-1")


def scaffold(name, n, width=70, extra=""):
    seq = bases(n)
    return f">{name}{extra}\n" + "".join(seq[k:k + width] + "\n" for k in range(0, n, width))


write("reference", "one_long", reference_seed(1000, 120, scaffold("chr1", 2500), 5))
write("reference", "several", reference_seed(700, 50, scaffold("s1", 150) + scaffold("s2", 900, 33, " desc") +
                                             scaffold("s3", 40) + scaffold("s4", 1200), 3))
write("reference", "odd", reference_seed(450, 10, "junk\n>e1\n>e2 x\nacgtn\r\nACGT\n> \nGG\n>z\x00\n" +
                                         bases(600).lower()))
write("reference", "small", reference_seed(300, 0, scaffold("a", 10) + scaffold("b", 10)))

# A mate missing among more than 200 other records gets the placeholder.
write("mates", "placeholder", mate_seed(2, ">", ["p0", "p1", "p2"],
                                        mate_records(["p0"] + [f"o{i}" for i in range(230)] + ["p2"], ">")))

# Texts across the first buffer boundary of the readers.
write("reads_fasta", "boundary", reads_control(2, 4, 2, 2, 0xf0 | 1) + fasta_reads(12, 7)[1:].encode())
write("reads_fastq", "boundary", reads_control(3, 4, 2, 1, 0xf0 | 2) + fastq_reads(12, "\r\n")[1:].encode())
write("mates", "boundary", mate_seed(2, "@", [n + "/1" for n in names],
                                     mate_records([n + "/2" for n in names], "@"), 0xf0 | 1))
write("reference", "boundary", reference_seed(640, 30, scaffold("b1", 1500, 61, " x") + scaffold("b2", 700), 4,
                                              0xf0 | 9))
