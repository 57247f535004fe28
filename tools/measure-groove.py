#!/usr/bin/env python3
"""How faithfully a Receiver's gain follows the Sender's hits, at several block sizes.

Writes a drum track whose hits have random strengths and fall at random positions within the
host's blocks, and a Receiver track of constant level (so the Receiver's gain is read exactly,
sample by sample, from its output). Renders them with pulsetide-render at every requested block
size and processing order, and reports for each render:

  correlation  Pearson's r between a hit's strength (its amplitude; the Sender's transient
               strength is proportional to it) and the Receiver's peak gain after the hit;
  delay        the time from the hit's onset to that peak: median, standard deviation, and
               the spread (largest minus smallest).

A Receiver whose groove does not depend on the block size shows r close to 1 and a spread of
about one envelope point (0.25 ms) at every size. Standard library only; this is a
measurement, not a test, and nothing in it is timed.

Example:
  tools/measure-groove.py --render build/release/tools/render/pulsetide-render
  tools/measure-groove.py --render ... --blocks 256,2048 --orders sender-first,receiver-first
  tools/measure-groove.py --render ... --receiver-blocks 64 --blocks 2048
"""

import argparse
import math
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile

RATE = 48000
RECEIVER_LEVEL = 0.25
HIT_SECONDS = 0.15  # length of one hit's sound
WINDOW_BEFORE = 0.05  # the peak is searched from this long before the onset...
SETTLE_HITS = 2  # hits at the start that are left out while the instances find each other


def write_wav(path, left, right, rate=RATE):
    """Stereo 32-bit float WAV."""
    frames = len(left)
    data = bytearray(8 * frames)
    for i in range(frames):
        struct.pack_into("<ff", data, 8 * i, left[i], right[i])
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, 2, rate, rate * 8, 8, 32))
        f.write(b"data" + struct.pack("<I", len(data)))
        f.write(data)


def read_wav_float(path):
    """The channels of a 32-bit float WAV, as lists; and its rate."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[0:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos = 12
    channels = rate = bits = fmt = None
    while pos + 8 <= len(blob):
        cid = blob[pos : pos + 4]
        size = struct.unpack_from("<I", blob, pos + 4)[0]
        body = pos + 8
        if cid == b"fmt ":
            fmt, channels, rate = struct.unpack_from("<HHI", blob, body)
            bits = struct.unpack_from("<H", blob, body + 14)[0]
            if fmt == 0xFFFE:  # extensible: the sub-format's first two bytes
                fmt = struct.unpack_from("<H", blob, body + 24)[0]
        elif cid == b"data":
            if fmt != 3 or bits != 32:
                raise ValueError(f"{path}: expected 32-bit float samples")
            n = min(size, len(blob) - body) // (4 * channels)
            values = struct.unpack_from(f"<{n * channels}f", blob, body)
            return [list(values[c::channels]) for c in range(channels)], rate
        pos = body + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


def make_tracks(seconds, seed):
    """A drum track of identical hits with random amplitudes at random times, and the
    Receiver's track of constant level. Returns (left, right, receiver, hits) where hits is a
    list of (onset frame, amplitude)."""
    rng = random.Random(seed)
    frames = int(seconds * RATE)
    hit_len = int(HIT_SECONDS * RATE)
    # One hit: a noise burst with a 20 ms decay over a falling 90 Hz tone. Every hit is this
    # shape scaled, so its transient strength is proportional to its amplitude.
    shape_rng = random.Random(seed + 1)
    shape = []
    for i in range(hit_len):
        t = i / RATE
        tone = math.sin(2.0 * math.pi * (90.0 + 60.0 * math.exp(-t / 0.03)) * t)
        noise = shape_rng.uniform(-1.0, 1.0)
        shape.append((0.6 * noise * math.exp(-t / 0.02) + 0.4 * tone * math.exp(-t / 0.06)))
    peak = max(abs(v) for v in shape)
    shape = [v / peak for v in shape]

    left = [0.0] * frames
    right = [0.0] * frames
    hits = []
    t = int(0.2 * RATE) + rng.randrange(0, 4096)
    while t + hit_len < frames:
        amp = rng.uniform(0.15, 0.95)
        hits.append((t, amp))
        for i in range(hit_len):
            left[t + i] += amp * shape[i]
            right[t + i] += amp * shape[i]
        # 280 to 420 ms apart: the followers have settled before the next hit, and the onsets
        # land anywhere within blocks of every size.
        t += int(rng.uniform(0.28, 0.42) * RATE)
    receiver = [RECEIVER_LEVEL] * frames
    return left, right, receiver, hits


def pearson(xs, ys):
    mx = statistics.fmean(xs)
    my = statistics.fmean(ys)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    sxx = sum((x - mx) ** 2 for x in xs)
    syy = sum((y - my) ** 2 for y in ys)
    if sxx <= 0.0 or syy <= 0.0:
        return float("nan")
    return sxy / math.sqrt(sxx * syy)


def analyse(out_wav, hits, frames):
    """Peak gain after each hit and its delay from the onset, from the Receiver's output."""
    (left, right), rate = read_wav_float(out_wav)
    gain = [(l + r) / (2.0 * RECEIVER_LEVEL) for l, r in zip(left, right)]
    before = int(WINDOW_BEFORE * rate)
    rows = []
    for k in range(SETTLE_HITS, len(hits)):
        onset, amp = hits[k]
        start = max(0, onset - before)
        end = hits[k + 1][0] - before if k + 1 < len(hits) else min(frames, onset + int(0.25 * rate))
        end = min(end, len(gain))
        if end <= start:
            continue
        peak_at = max(range(start, end), key=gain.__getitem__)
        rows.append((amp, gain[peak_at], (peak_at - onset) / rate * 1000.0))
    return rows


def summarise(rows):
    amps = [r[0] for r in rows]
    peaks = [r[1] for r in rows]
    delays = [r[2] for r in rows]
    return {
        "hits": len(rows),
        "r": pearson(amps, peaks),
        "median": statistics.median(delays),
        "sd": statistics.pstdev(delays),
        "min": min(delays),
        "max": max(delays),
        "spread": max(delays) - min(delays),
        "peak_lo": min(peaks),
        "peak_hi": max(peaks),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--render", required=True, help="the pulsetide-render executable")
    ap.add_argument("--module", help="the Pulsetide.clap to load (default: the tool's own)")
    ap.add_argument("--blocks", default="64,256,1024,2048",
                    help="block sizes, comma-separated (both instances, unless --receiver-blocks)")
    ap.add_argument("--receiver-blocks",
                    help="the Receiver's block size, comma-separated; each is paired with every "
                         "Sender size of --blocks (needs a tool with --receiver-block-size)")
    ap.add_argument("--orders", default="sender-first",
                    help="sender-first, receiver-first or both, comma-separated (receiver-first "
                         "needs a tool with --receiver-first)")
    ap.add_argument("--seconds", type=float, default=30.0, help="length of the tracks (30)")
    ap.add_argument("--seed", type=int, default=12, help="random seed of the drum track (12)")
    ap.add_argument("--sensitivity", type=float, default=0.5,
                    help="the Receiver's sensitivity (0.5; 7 x strength x sensitivity stays under "
                         "the cap of 4 for these hits)")
    ap.add_argument("--keep", help="keep the tracks and renders in this directory")
    ap.add_argument("--rows", action="store_true", help="print every hit's figures too")
    args = ap.parse_args()

    blocks = [int(b) for b in args.blocks.split(",") if b]
    receiver_blocks = ([int(b) for b in args.receiver_blocks.split(",") if b]
                       if args.receiver_blocks else [None])
    orders = [o for o in args.orders.split(",") if o]
    for o in orders:
        if o not in ("sender-first", "receiver-first"):
            ap.error(f"unknown order {o}")

    workdir = args.keep or tempfile.mkdtemp(prefix="pt-measure-")
    os.makedirs(workdir, exist_ok=True)
    left, right, receiver, hits = make_tracks(args.seconds, args.seed)
    drums = os.path.join(workdir, "drums.wav")
    level = os.path.join(workdir, "level.wav")
    write_wav(drums, left, right)
    write_wav(level, receiver, receiver)
    registry = f"pt_measure_{os.getpid()}"

    print(f"{len(hits)} hits over {args.seconds:g} s at {RATE} Hz, amplitudes "
          f"{min(a for _, a in hits):.2f} to {max(a for _, a in hits):.2f}; "
          f"Receiver sensitivity {args.sensitivity:g}; first {SETTLE_HITS} hits left out")
    print()
    print("| order          | sender | receiver | hits |   r    | delay median | sd     | "
          "min .. max        | spread  | peak gain    |")
    print("|----------------|-------:|---------:|-----:|-------:|-------------:|-------:|"
          "-------------------|--------:|--------------|")
    failures = 0
    try:
        for order in orders:
            for rb in receiver_blocks:
                for b in blocks:
                    tag = f"{order}-{b}" + (f"-r{rb}" if rb else "")
                    out_wav = os.path.join(workdir, f"out-{tag}.wav")
                    out_png = os.path.join(workdir, f"out-{tag}.png")
                    cmd = [args.render, drums, level, "--block-size", str(b), "--registry",
                           registry, "--out-wav", out_wav, "--out-png", out_png, "-q",
                           "--receiver", f"sensitivity={args.sensitivity}"]
                    if rb:
                        cmd += ["--receiver-block-size", str(rb)]
                    if order == "receiver-first":
                        cmd += ["--receiver-first"]
                    if args.module:
                        cmd += ["--module", args.module]
                    run = subprocess.run(cmd, capture_output=True, text=True)
                    if run.returncode != 0:
                        print(f"| {order:14} | {b:6} | {rb or b:8} | render failed: "
                              f"{run.stderr.strip()} |")
                        failures += 1
                        continue
                    rows = analyse(out_wav, hits, len(receiver))
                    s = summarise(rows)
                    print(f"| {order:14} | {b:6} | {rb or b:8} | {s['hits']:4} | {s['r']:6.3f} | "
                          f"{s['median']:9.2f} ms | {s['sd']:6.2f} | "
                          f"{s['min']:6.2f} .. {s['max']:6.2f} | {s['spread']:7.2f} | "
                          f"{s['peak_lo']:.2f}..{s['peak_hi']:.2f}x |")
                    if args.rows:
                        for amp, peak, delay in rows:
                            print(f"    amplitude {amp:.3f}  peak {peak:.3f}x  delay {delay:+.2f} ms")
    finally:
        try:
            os.unlink(os.path.join("/dev/shm", registry))
        except OSError:
            pass
    print()
    print("r: correlation between hit strength and peak gain; delay: onset to peak gain, in ms.")
    if not args.keep:
        for name in os.listdir(workdir):
            os.unlink(os.path.join(workdir, name))
        os.rmdir(workdir)
    else:
        print(f"Tracks and renders kept in {workdir}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
