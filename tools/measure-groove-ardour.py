#!/usr/bin/env python3
"""The figures of tools/measure-groove-ardour.sh from what its ardour sessions wrote.

  measure-groove-ardour.py check-export <prefix> <wav> <seconds>
      Whether an export of the session measured into <prefix> is whole: a readable 32-bit float
      stereo WAV of <seconds> at the session's rate whose left channel (the drums, which no
      plug-in changes and which the DSP script plays the same in every run) equals the mix
      recorded while rolling, sample for sample, and whose right channel (the Receiver's
      output) holds finite samples of a possible gain. Prints "good" or "bad: <reason>", exits
      0 or 1. Ardour's headless export crashes or corrupts some samples in about a quarter of
      runs, with or without the plug-in: a bad export is made again.
  measure-groove-ardour.py report <work> <rows> <sensitivity> <tag>...
      The table of the measured sessions <work>/<tag>.*, each tag
      <buffer>_<order>_<threads>_<timing>; every hit's figures too when <rows> is 1; per tag
      with exports
      (<work>/<tag>.export-N.wav), the export against the recording and against the other
      exports; the Sender's points against the frames it processed.

Standard library only; a measurement, not a test.
"""

import array
import importlib.util
import json
import math
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("measure_groove",
                                              os.path.join(here, "measure-groove.py"))
mg = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mg)

ENVELOPE_RATE = 4000  # envelope points per second of audio
MAX_GAIN = 8.0  # no Receiver gain reaches this; a larger sample is not the Receiver's


def read_info(path):
    with open(path) as f:
        return dict(line.split(" ", 1) for line in f.read().splitlines() if " " in line)


def read_floats(path):
    out = array.array("f")
    with open(path, "rb") as f:
        out.frombytes(f.read())
    if sys.byteorder != "little":
        out.byteswap()
    return out


def read_hits(path):
    with open(path) as f:
        return [(int(a), float(b)) for a, b in (line.split() for line in f if line.strip())]


def read_mix(prefix):
    """The master bus's input while rolling: the drums (left) and the Receiver (right)."""
    mix = read_floats(prefix + ".mix")
    return mix[0::2], mix[1::2]


def drums_shift(left, hits):
    """Where the drums sound in `left` against where the DSP script listed them, in frames,
    and how many hits do not start there (silence before, sound at the onset)."""
    first = next((i for i, v in enumerate(left) if v != 0.0), None)
    if first is None:
        return None, len(hits)
    shift = first - hits[0][0]
    off = 0
    for onset, _ in hits:
        at = onset + shift
        if at + 1 > len(left):
            break
        if left[at] == 0.0 or (at > 0 and left[at - 1] != 0.0):
            off += 1
    return shift, off


def delays(gain, hits, rate, shift=0):
    """Peak gain after each hit and its delay from the onset, as measure-groove.py finds them;
    the onsets moved by `shift` frames."""
    before = int(mg.WINDOW_BEFORE * rate)
    result = []
    for k in range(mg.SETTLE_HITS, len(hits)):
        onset, amp = hits[k][0] + shift, hits[k][1]
        start = onset - before
        end = hits[k + 1][0] + shift - before if k + 1 < len(hits) else onset + int(0.25 * rate)
        if end > len(gain):
            break
        peak_at = max(range(start, end), key=gain.__getitem__)
        result.append((amp, gain[peak_at], (peak_at - onset) / rate * 1000.0))
    return result


def read_export(wav, frames):
    """The export's channels, or None and the reason it cannot be used."""
    try:
        channels, rate = mg.read_wav_float(wav)
    except (OSError, ValueError, IndexError) as e:
        return None, f"unreadable ({e})"
    if len(channels) != 2:
        return None, f"{len(channels)} channels"
    if len(channels[0]) != frames:
        return None, f"{len(channels[0])} frames, not {frames}"
    return channels, rate


def check_export(prefix, wav, seconds):
    info = read_info(prefix + ".info")
    rate, level = int(info["rate"]), float(info["level"])
    frames = int(round(float(seconds) * rate))
    channels, why = read_export(wav, frames)
    if channels is None:
        return why
    if why != rate:
        return f"rate {why}"
    left, right = channels
    captured, _ = read_mix(prefix)
    if len(captured) < frames:
        return f"the recording has {len(captured)} frames, fewer than the export"
    wrong = [i for i in range(frames) if left[i] != captured[i]]
    if wrong:
        return (f"{len(wrong)} drum samples differ from the recording (first at frame "
                f"{wrong[0]}): ardour's export corrupted them")
    odd = [i for i, v in enumerate(right) if not (math.isfinite(v) and 0.0 <= v <= MAX_GAIN * level)]
    if odd:
        return f"{len(odd)} Receiver samples are no gain of the level (first at frame {odd[0]})"
    return None


def compare(a, b):
    """Max absolute difference, differing samples, and the first differing frame."""
    n = min(len(a), len(b))
    diff = [i for i in range(n) if a[i] != b[i]]
    if not diff:
        return 0.0, 0, None
    return max(abs(a[i] - b[i]) for i in diff), len(diff), diff[0]


def sender_points(prefix, info):
    """The Sender's writeCount in the registry after the engine stopped, and the points its
    frames make."""
    try:
        with open(prefix + ".registry") as f:
            registry = json.load(f)
    except (OSError, ValueError):
        return None
    for slot in registry.get("slots", []):
        if slot.get("roleText") == "Sender":
            frames = int(info["sender_frames"])
            return slot["writeCount"], frames, frames * ENVELOPE_RATE / int(info["rate"])
    return None


def report(work, rows, sensitivity, tags):
    print(f"Receiver sensitivity {sensitivity}; first {mg.SETTLE_HITS} hits left out; "
          f"{os.cpu_count()} cores")
    print()
    print("| buffer | order          | threads | timing  | latency | hits |   r    | "
          "delay median | sd     | min .. max        | spread  | drums at |")
    print("|-------:|----------------|--------:|---------|--------:|-----:|-------:|"
          "-------------:|-------:|-------------------|--------:|---------:|")
    notes = []
    exports = []
    for tag in tags:
        prefix = f"{work}/{tag}"
        buffer, order, threads, timing = tag.split("_")
        info = read_info(prefix + ".info")
        rate = int(info["rate"])
        hits = read_hits(prefix + ".hits")
        left, right = read_mix(prefix)
        level = float(info["level"])
        shift, off = drums_shift(left, hits)
        result = delays([v / level for v in right], hits, rate, shift or 0)
        s = mg.summarise(result)
        print(f"| {buffer:>6} | {order:14} | {threads:>7} | {timing:7} | "
              f"{info['receiver_latency']:>7} | {s['hits']:4} | {s['r']:6.3f} | "
              f"{s['median']:9.2f} ms | {s['sd']:6.2f} | "
              f"{s['min']:6.2f} .. {s['max']:6.2f} | {s['spread']:7.2f} | {shift:>+8} |")
        if (timing == "aligned") != (info["receiver_latency"] != "0"):
            notes.append(f"{tag}: the Receiver's latency ({info['receiver_latency']}) does not "
                         f"match its Timing")
        if off:
            notes.append(f"{tag}: {off} hits do not start where the drums' first one says")
        if any(info[k] != "0" for k in ("probe_discontinuities", "mix_discontinuities",
                                         "hits_discontinuities")):
            notes.append(f"{tag}: the transport did not run on steadily ({info})")
        if rows:
            for amp, peak, delay in result:
                notes.append(f"{tag}: amplitude {amp:.3f}  peak {peak:.3f}x  delay {delay:+.2f} ms")
        points = sender_points(prefix, info)
        if points:
            written, frames, made = points
            notes.append(f"{tag}: Sender points: writeCount {written}, frames processed {frames} "
                         f"= {made:.2f} points; missing {made - written:+.2f}")
        wavs = sorted(f for f in os.listdir(work)
                      if f.startswith(tag + ".export-") and f.endswith(".wav"))
        if wavs:
            exports.append((tag, prefix, right, wavs, rate))
    print()
    print("delay: from a hit's onset to the Receiver's peak gain after it, both as the master "
          "bus gets them (what a listener hears); drums at: where the hits sound against the "
          "frames they were played at.")
    for note in notes:
        print(note)
    for tag, prefix, right, wavs, rate in exports:
        print()
        print(f"{tag}: exports against the recording while rolling and against each other "
              f"(the Receiver's channel)")
        loaded = []
        for wav in wavs:
            channels, _ = mg.read_wav_float(f"{work}/{wav}")
            loaded.append((wav, channels[1]))
        for wav, ch in loaded:
            worst, count, first = compare(ch, right)
            where = f", first at {first / rate:.4f} s" if first is not None else ""
            print(f"  {wav} vs recording: max |difference| {worst:.3g}, "
                  f"{count} of {len(ch)} samples differ{where}")
        for i in range(len(loaded)):
            for j in range(i + 1, len(loaded)):
                worst, count, first = compare(loaded[i][1], loaded[j][1])
                where = f", first at {first / rate:.4f} s" if first is not None else ""
                print(f"  {loaded[i][0]} vs {loaded[j][0]}: max |difference| {worst:.3g}, "
                      f"{count} samples differ{where}")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "check-export":
        why = check_export(sys.argv[2], sys.argv[3], sys.argv[4])
        print("good" if why is None else f"bad: {why}")
        return 0 if why is None else 1
    if len(sys.argv) >= 5 and sys.argv[1] == "report":
        report(sys.argv[2], sys.argv[3] == "1", sys.argv[4], sys.argv[5:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
