#!/usr/bin/python3
"""Long series corrected by `pendra apply`, against copying their data in the
same run (the two commands in turn, each RUNS times; medians and the median
of the pairwise ratios):

  - 128 x 96 x 24 int16 .nii.gz series of 300 and 600 volumes (a smooth head
    with noise, as a functional run): the apply against `zcat | gzip -1` of the
    same file, wall time, and the apply's peak memory (/usr/bin/time -v);
  - a 200-volume FMR project of the 96 x 96 x 64 float phantom: the apply
    against copying its data file with fsync (dd conv=fsync).

Needs Debian's python3-numpy and python3-nibabel (run with /usr/bin/python3).

  bench/series_apply_bench.py BUILD_DIR [--runs N] [--scratch DIR]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

import nibabel
import numpy


def write_series(path, volumes, map_path=None):
    nx, ny, nz = 128, 96, 24
    rng = numpy.random.default_rng(1)
    x, y, z = numpy.meshgrid(numpy.linspace(-1, 1, nx), numpy.linspace(-1, 1, ny),
                             numpy.linspace(-1, 1, nz), indexing="ij")
    head = ((x / 0.8) ** 2 + (y / 0.9) ** 2 + (z / 1.1) ** 2 < 1).astype(numpy.float32)
    base = head * (800 + 400 * numpy.cos(6 * x) * numpy.sin(5 * y)) + 20
    affine = numpy.diag([2.0, 2.0, 3.0, 1.0])
    affine[:3, 3] = [-128, -96, -36]
    data = numpy.empty((nx, ny, nz, volumes), dtype=numpy.int16)
    for t in range(volumes):
        noisy = base + rng.normal(0, 25, base.shape) * (0.3 + head)
        data[..., t] = numpy.clip(numpy.rint(noisy), 0, 32767)
    image = nibabel.Nifti1Image(data, affine)
    image.header.set_xyzt_units("mm", "sec")
    nibabel.save(image, path)
    if map_path:
        vdm = (3.0 * head * numpy.sin(3 * x) * numpy.cos(2 * z)).astype(numpy.float32)
        nibabel.save(nibabel.Nifti1Image(vdm, affine), map_path)


def timed(command):
    """Wall seconds and peak resident memory (MiB) of one run."""
    start = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    seconds = time.monotonic() - start
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr)
    return seconds, int(peak.group(1)) / 1024.0


def compare(name, command, baseline, runs):
    rows = []
    for _ in range(runs):
        a, peak = timed(command)
        b, _ = timed(baseline)
        rows.append((a, b, peak))
    a = statistics.median(r[0] for r in rows)
    b = statistics.median(r[1] for r in rows)
    ratio = statistics.median(r[0] / r[1] for r in rows)
    peak = max(r[2] for r in rows)
    print(f"{name}: apply {a:.2f} s, baseline {b:.2f} s, ratio {ratio:.2f} "
          f"(median of {runs} pairs), apply peak {peak:.0f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--scratch")
    arguments = parser.parse_args()
    pendra = os.path.join(os.path.abspath(arguments.build), "bin", "pendra")
    scratch = arguments.scratch or tempfile.mkdtemp(prefix="pendra-series-bench-")
    os.makedirs(scratch, exist_ok=True)
    try:
        os.chdir(scratch)
        for volumes in (300, 600):
            series = f"bold{volumes}.nii.gz"
            if not os.path.exists(series):
                write_series(series, volumes, "map.nii.gz")
            compare(f"NIfTI {volumes} volumes",
                    [pendra, "apply", "map.nii.gz", series, "--out", "out", "--force"],
                    ["sh", "-c", f"zcat {series} | gzip -1 > recompressed.gz"], arguments.runs)
        if not os.path.exists("fmr/ap.fmr"):
            subprocess.run([pendra, "phantom", "--volumes", "200", "fmr"], check=True,
                           stdout=subprocess.DEVNULL)
        compare("FMR 200 volumes", [pendra, "apply", "fmr/ap_true_vdm.map", "fmr/ap.fmr"],
                ["dd", "if=fmr/ap.stc", "of=fmr/copy.stc", "bs=1M", "conv=fsync"],
                arguments.runs)
    finally:
        if not arguments.scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
