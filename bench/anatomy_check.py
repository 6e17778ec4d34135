#!/usr/bin/python3
"""Map and motion accuracy of `pendra estimate` on pairs made from real EPI anatomy.

The object is a real EPI head: volume 0 (and, for the two-volume case, volume
1) of the example 4-D EPI image that Debian's python3-nibabel installs with its
tests (128 x 96 x 24 voxels of 2 x 2 x 2.2 mm; y runs posterior to anterior).
It is read from the installed package at run time; without it the check says
so and exits with status 0. Every pair is simulated here with numpy alone,
independently of the plug-in's code:

  - The object is cropped to 96 voxels along x and padded with 16 empty voxels
    at both ends of y (the phase-encoding axis), giving 96 x 128 x 24 voxels,
    so that the displaced head stays inside the field of view. Between the
    samples it is the cubic convolution interpolant of the voxels, continued
    beyond the first and last slices by the edge slices (a head does not end
    at the slab).
  - The field, in voxels of displacement, is a smooth function of the head's
    position: a Gaussian bump at the frontal sinus (anterior, low), two at the
    ear canals (lateral, low), and a linear and quadratic shim term, scaled to
    the case's peak inside the head; the sinus bump's width along y sets the
    largest slope d' (change per voxel along y), kept below 1 everywhere.
  - AP shows the signal of the head point at y at y + d(y), PA at y - d(y).
    Each column is formed from the cumulative signal of the object sampled 8
    times per voxel: the signal that falls between two voxel borders of the
    image is the object's signal between the borders' preimages, so the
    intensity changes by the Jacobian (1 + d') and no signal is made or lost.
    Rician noise of 3 % of the head's mean intensity is added to both.
  - Head motion: in the PA scan the head point r of the AP scan lies at
    R (r - c) + c + t (millimetres along the grid axes, c the grid centre,
    R = Rz Ry Rx: about x first, then y, then z; right-handed), and the field
    moves with the head. PA is the distortion, along the PA grid's own y, of
    the moved head by the moved field, d(T^-1(s)).

Each pair is written as NIfTI images with BIDS sidecars (AP j-, PA j, a total
readout time of 0.05 s) and run through these routes (--routes):

  default     pendra estimate ap.nii.gz pa.nii.gz --out DIR: the command's
              defaults (every volume, head motion, the transport estimate);
  one         the same with --no-motion --volume-ap 0 --volume-pa 0: one volume
              of each, no motion, the yardstick of default;
  plugin      pendra --plugin LIB estimate ap.fmr pa.fmr --full, on FMR projects
              made by pendra convert: the plug-in in the stand-in host with
              use_motion and all_volumes set, the full estimate with the
              Jacobian started from the transport estimate;
  plugin-one  the same with --no-motion --volume-ap 0 --volume-pa 0;
  bare        the plug-in with use_motion and all_volumes set and every other
              parameter absent (--full --start columns --no-jacobian);
  bare-one    the same with --no-motion --volume-ap 0 --volume-pa 0.

The first four run unless --routes says otherwise.

The AP map (ap_vdm) is compared with the known map inside the head (the
object above 12 % of its largest value, 104,000 voxels). Columns of the table:
RMSE and p95, the root mean square and the 95th percentile of |error| in
voxels; cRMSE, the RMSE after removing the error's mean inside the head (a
head moved along y cannot be told from a constant field by one pair, so the
estimate holds that translation at 0 and its map is offset by half of it);
low3, the RMS error of the three lowest slices over that of the others; dt_xz,
the largest error of the translations across y (mm); dt_y, the error of the
translation along y (mm); drot, the largest error of the rotations (degrees),
all from the motion file beside the maps against the true motion; s, the wall
time of the estimate; st, its exit status (3: the map was found unreliable).

Cases are marked "choosing" or "held-out" by a rule fixed before the first
run: the cases are numbered from 1 in the order of the table; odd numbers are
held-out. The summary gives each accuracy target, pass or fail, per route
(but the yardsticks), over all cases and over the held-out ones: with head motion of up to 2 mm and
2 degrees, map RMSE at most 0.15 (cRMSE for a move along y) and at most 1.5
times that of the same pair without motion, the motion within 0.2 mm and 0.2
degrees; peaks of 10-15 voxels, RMSE at most 0.15 and p95 at most 0.3; a
field peaking at the first slice, low3 at most 1.5; motion-free pairs at most
5 % worse than the route's yardstick.

  /usr/bin/python3 bench/anatomy_check.py [--pendra build/bin/pendra]
      [--plugin build/plugin/libpendra.so] [--threads 8]
      [--routes default,one,plugin,plugin-one] [--cases NAME,...]
      [--keep DIR] [--json FILE]

Needs Debian's python3-numpy and python3-nibabel; about a minute on 8 threads.
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import nibabel
import numpy

VOLUME_NAME = "example4d.nii.gz"
PAD_Y = 16  # empty voxels added at each end of y
CROP_X = (16, 112)  # voxels of x kept
SUPERSAMPLE = 8  # object samples per voxel along y
NOISE_FRACTION = 0.03  # Rician noise, of the head's mean intensity
MASK_FRACTION = 0.12  # the head: the object above this fraction of its maximum
READOUT_SECONDS = 0.05
MOST_SLOPE = 0.93  # no field may have |d'| above this anywhere


# ---------------------------------------------------------------- the cases


class Case:
    def __init__(self, name, kind, seed, peak=None, slope=None, sinus_slice=None,
                 translation=(0.0, 0.0, 0.0), rotation=(0.0, 0.0, 0.0), volumes=1, twin=None):
        self.name = name
        self.kind = kind  # still, motion, strong, slab, volumes
        self.seed = seed  # of the field and the noise
        self.peak = peak  # voxels; None: drawn from 2-7 by the seed
        self.slope = slope  # the largest |d'| wanted; None: what the sinus width gives
        self.sinus_slice = sinus_slice  # None: drawn inside the slab's lower half
        self.translation = numpy.array(translation, dtype=float)  # mm
        self.rotation = numpy.array(rotation, dtype=float)  # degrees about x, y, z
        self.volumes = volumes
        self.twin = twin  # the same pair without motion, for the ratio of errors
        self.number = 0
        self.held_out = False

    @property
    def moved(self):
        return bool(numpy.any(self.translation) or numpy.any(self.rotation))


def make_cases():
    cases = [Case(f"still-{seed}", "still", seed) for seed in range(1, 7)]
    motions = [
        ("x 2 mm", (2, 0, 0), (0, 0, 0)),
        ("z 2 mm", (0, 0, 2), (0, 0, 0)),
        ("z 1.1 mm", (0, 0, 1.1), (0, 0, 0)),
        ("y 2 mm", (0, 2, 0), (0, 0, 0)),
        ("pitch 2 deg", (0, 0, 0), (2, 0, 0)),
        ("roll 2 deg", (0, 0, 0), (0, 2, 0)),
        ("yaw 2 deg", (0, 0, 0), (0, 0, 2)),
        ("pitch 1.5 deg", (0, 0, 0), (1.5, 0, 0)),
        ("x 2 mm z 1.1 mm", (2, 0, 1.1), (0, 0, 0)),
        ("x 1 mm pitch 2 deg", (1, 0, 0), (2, 0, 0)),
        ("all six", (1.2, -0.8, 1.0), (-1.5, 1.0, 1.8)),
    ]
    for index, (label, translation, rotation) in enumerate(motions):
        seed = 1 + index % 6
        cases.append(Case(f"{label} (still-{seed})", "motion", seed, translation=translation,
                          rotation=rotation, twin=f"still-{seed}"))
    for seed, peak, slope in ((11, 10, 0.85), (12, 12, 0.88), (13, 15, 0.9)):
        cases.append(Case(f"strong-{peak}", "strong", seed, peak=peak, slope=slope))
    cases.append(Case("strong-12 x 1 mm yaw 1 deg", "motion", 12, peak=12, slope=0.88,
                      translation=(1, 0, 0), rotation=(0, 0, 1), twin="strong-12"))
    cases.append(Case("slab-0", "slab", 21, peak=6, sinus_slice=0.0))
    cases.append(Case("slab-below", "slab", 22, peak=5, sinus_slice=-1.5))
    cases.append(Case("slab-strong", "slab", 23, peak=10, slope=0.85, sinus_slice=-1.0))
    cases.append(Case("two volumes", "volumes", 31, volumes=2))
    for number, case in enumerate(cases, start=1):
        case.number = number
        case.held_out = number % 2 == 1
    return cases


# ---------------------------------------------------------------- the object


def example_epi_path():
    path = os.path.join(os.path.dirname(nibabel.__file__), "tests", "data", VOLUME_NAME)
    return path if os.path.exists(path) else None


def load_objects(path):
    """The objects (one per volume), their affine and voxel size."""
    image = nibabel.load(path)
    data = numpy.asarray(image.dataobj, dtype=numpy.float64)
    cropped = data[CROP_X[0]:CROP_X[1]]
    objects = numpy.pad(cropped, ((0, 0), (PAD_Y, PAD_Y), (0, 0), (0, 0)))
    shift = numpy.eye(4)
    shift[:3, 3] = [CROP_X[0], -PAD_Y, 0]
    affine = image.affine @ shift
    voxel = numpy.array(image.header.get_zooms()[:3], dtype=float)
    return [objects[..., v] for v in range(objects.shape[3])], affine, voxel


def cubic_weights(fraction):
    """Cubic convolution (a = -0.5) weights of the samples at -1, 0, 1, 2."""
    t = fraction
    return (((-0.5 * t + 1.0) * t - 0.5) * t, (1.5 * t - 2.5) * t * t + 1.0,
            ((-1.5 * t + 2.0) * t + 0.5) * t, (0.5 * t - 0.5) * t * t)


def interpolate(volume, points):
    """The volume's cubic convolution interpolant at points (..., 3) in voxels;
    beyond the grid the edge samples continue."""
    dims = volume.shape
    flat = volume.reshape(-1)
    axes = []
    for axis in range(3):
        position = points[..., axis]
        base = numpy.floor(position)
        fraction = position - base
        base = base.astype(numpy.int64)
        if not fraction.any():
            axes.append([(numpy.clip(base, 0, dims[axis] - 1), None)])
            continue
        weights = cubic_weights(fraction)
        axes.append([(numpy.clip(base + offset, 0, dims[axis] - 1), weights[offset + 1])
                     for offset in range(-1, 3)])
    result = numpy.zeros(points.shape[:-1])
    for ix, wx in axes[0]:
        for iy, wy in axes[1]:
            for iz, wz in axes[2]:
                values = flat[(ix * dims[1] + iy) * dims[2] + iz]
                for weight in (wx, wy, wz):
                    if weight is not None:
                        values = values * weight
                result += values
    return result


# ---------------------------------------------------------------- the motion


def rotation_matrix(degrees):
    """R = Rz Ry Rx, angles in degrees, right-handed."""
    a, b, c = numpy.radians(degrees)
    rx = numpy.array([[1, 0, 0], [0, math.cos(a), -math.sin(a)], [0, math.sin(a), math.cos(a)]])
    ry = numpy.array([[math.cos(b), 0, math.sin(b)], [0, 1, 0], [-math.sin(b), 0, math.cos(b)]])
    rz = numpy.array([[math.cos(c), -math.sin(c), 0], [math.sin(c), math.cos(c), 0], [0, 0, 1]])
    return rz @ ry @ rx


def rotation_angles(matrix):
    """The angles (degrees) of R = Rz Ry Rx, the one about y within +-90."""
    b = math.asin(max(-1.0, min(1.0, -matrix[2, 0])))
    a = math.atan2(matrix[2, 1], matrix[2, 2])
    c = math.atan2(matrix[1, 0], matrix[0, 0])
    return numpy.degrees([a, b, c])


def inverse_motion(translation, rotation):
    """The motion of the first scan relative to the second."""
    matrix = rotation_matrix(rotation)
    return -matrix.T @ translation, rotation_angles(matrix.T)


class Placement:
    """Where the head points of the reference (AP) scan lie in a scan."""

    def __init__(self, translation, rotation, voxel, dims):
        self.matrix = rotation_matrix(rotation)
        self.translation = numpy.asarray(translation, dtype=float)
        self.voxel = voxel
        self.centre = (numpy.array(dims, dtype=float) - 1.0) / 2.0 * voxel
        self.identity = not (numpy.any(self.translation) or numpy.any(rotation))

    def head_points(self, scan_points):
        """Voxel positions in the reference scan of the scan's voxel positions."""
        if self.identity:
            return scan_points
        mm = scan_points * self.voxel - self.centre - self.translation
        return (mm @ self.matrix + self.centre) / self.voxel  # R^T applied to rows


# ---------------------------------------------------------------- the field


class Field:
    """A field in voxels of displacement along y, a function of the head's
    position in the reference scan (voxel coordinates): the bumps, times the
    scale, and the shim term."""

    def __init__(self, bumps, shim, scale=1.0):
        self.bumps = bumps  # (amplitude, centre (3), widths (3)) in voxels
        self.shim = shim  # (centre (3), half extents (3), coefficients (9))
        self.scale = scale

    def __call__(self, points):
        bumps = numpy.zeros(points.shape[:-1])
        for amplitude, centre, widths in self.bumps:
            exponent = numpy.zeros_like(bumps)
            for axis in range(3):
                exponent += ((points[..., axis] - centre[axis]) / widths[axis]) ** 2
            bumps += amplitude * numpy.exp(-0.5 * exponent)
        centre, half, k = self.shim
        u = [(points[..., axis] - centre[axis]) / half[axis] for axis in range(3)]
        shim = (k[0] + k[1] * u[0] + k[2] * u[1] + k[3] * u[2] + k[4] * u[0] * u[0] +
                k[5] * u[1] * u[1] + k[6] * u[2] * u[2] + k[7] * u[0] * u[1] + k[8] * u[1] * u[2])
        return self.scale * bumps + shim


def grid_points(dims, y_positions=None):
    """Voxel positions (nx, ny', nz, 3) of the grid, with y at y_positions."""
    x = numpy.arange(dims[0], dtype=float)
    y = numpy.arange(dims[1], dtype=float) if y_positions is None else y_positions
    z = numpy.arange(dims[2], dtype=float)
    return numpy.stack(numpy.meshgrid(x, y, z, indexing="ij"), axis=-1)


def largest_slope(field, dims, placements):
    """The largest |d'| along each scan's y, at quarter-voxel steps."""
    edges = numpy.arange(-0.5, dims[1] - 0.5 + 1e-9, 0.25)
    most = 0.0
    for placement in placements:
        values = field(placement.head_points(grid_points(dims, edges)))
        most = max(most, float(numpy.abs(numpy.diff(values, axis=1)).max() / 0.25))
    return most


def head_landmarks(mask):
    """The head's centre across x, its anterior edge and its extents, in voxels."""
    xs = numpy.nonzero(mask.any(axis=(1, 2)))[0]
    ys = numpy.nonzero(mask.any(axis=(0, 2)))[0]
    low = mask[:, :, :6].any(axis=2)
    low_ys = numpy.nonzero(low.any(axis=0))[0]
    return {"x_centre": 0.5 * (xs[0] + xs[-1]), "x_half": 0.5 * (xs[-1] - xs[0]),
            "y_low": float(ys[0]), "y_front": float(low_ys[-1]), "y_back": float(low_ys[0])}


def make_field(case, mask, dims, placements):
    rng = numpy.random.default_rng(1000 + case.seed)
    marks = head_landmarks(mask)
    peak = case.peak if case.peak is not None else rng.uniform(2.0, 7.0)
    sinus_slice = case.sinus_slice if case.sinus_slice is not None else rng.uniform(2.0, 8.0)
    sinus_centre = (marks["x_centre"] + rng.normal(0, 2), marks["y_front"] - rng.uniform(6, 12),
                    sinus_slice)
    sinus_widths = [rng.uniform(8, 12), rng.uniform(6, 9), rng.uniform(3.5, 5.5)]
    ear_y = marks["y_back"] + rng.uniform(0.42, 0.52) * (marks["y_front"] - marks["y_back"])
    ear_slice = rng.uniform(-2.0, 4.0)
    ears = []
    for side in (-1, 1):
        amplitude = rng.uniform(0.25, 0.5) * (1 if rng.uniform() < 0.7 else -1)
        centre = (marks["x_centre"] + side * (marks["x_half"] - rng.uniform(2, 6)),
                  ear_y + rng.normal(0, 2), ear_slice + rng.normal(0, 1))
        ears.append((amplitude, centre, [rng.uniform(5, 8), rng.uniform(5, 8), rng.uniform(3, 5)]))
    shim = ((marks["x_centre"], 0.5 * (marks["y_front"] + marks["y_back"]), 0.5 * (dims[2] - 1)),
            (marks["x_half"], 0.5 * (marks["y_front"] - marks["y_back"]), 0.5 * (dims[2] - 1)),
            rng.normal(0, 1, 9) * numpy.array([0.4, 0.3, 0.3, 0.2, 0.15, 0.15, 0.15, 0.1, 0.1]))
    inside = grid_points(dims)[mask]

    def scaled(width_y):
        # The ear bumps widen along y with the sinus bump, so that a wider
        # bump lowers the slope wherever it is largest.
        stretch = width_y / sinus_widths[1]
        bumps = [(1.0, sinus_centre, [sinus_widths[0], width_y, sinus_widths[2]])]
        bumps += [(a, c, [w[0], w[1] * stretch, w[2]]) for a, c, w in ears]
        field = Field(bumps, shim)
        low, high = 0.0, 4.0 * peak
        for _ in range(40):
            field.scale = 0.5 * (low + high)
            low, high = ((field.scale, high) if numpy.abs(field(inside)).max() < peak else
                         (low, field.scale))
        return field

    width_y = sinus_widths[1]
    field = scaled(width_y)
    wanted = case.slope if case.slope is not None else 0.7
    slope = largest_slope(field, dims, placements)
    if case.slope is not None or slope > wanted:
        # The slope falls as the bump widens: bisect the width for the slope wanted.
        narrow, wide = 2.0, 60.0
        for _ in range(30):
            width_y = 0.5 * (narrow + wide)
            field = scaled(width_y)
            slope = largest_slope(field, dims, placements)
            narrow, wide = (width_y, wide) if slope > wanted else (narrow, width_y)
    if slope >= MOST_SLOPE:
        raise RuntimeError(f"{case.name}: the field folds (|d'| {slope:.3f})")
    return field, peak, slope


# ---------------------------------------------------------------- the images


def distorted(volume, field, placement, sign, dims):
    """The scan at placement of the object volume, its signal displaced by
    sign * field along y and its intensity changed by the Jacobian."""
    ny = dims[1]
    edges = -0.5 + numpy.arange(ny * SUPERSAMPLE + 1) / SUPERSAMPLE
    centres = 0.5 * (edges[:-1] + edges[1:])
    density = interpolate(volume, placement.head_points(grid_points(dims, centres)))
    mass = numpy.concatenate([numpy.zeros(dims[0:1] + (1,) + dims[2:3]),
                              numpy.cumsum(density, axis=1) / SUPERSAMPLE], axis=1)
    landed = edges[None, :, None] + sign * field(placement.head_points(grid_points(dims, edges)))
    if (numpy.diff(landed, axis=1) <= 0).any():
        raise RuntimeError("the distortion folds")
    borders = numpy.arange(ny + 1) - 0.5
    image = numpy.empty(dims)
    for i in range(dims[0]):
        for k in range(dims[2]):
            cumulative = numpy.interp(borders, landed[i, :, k], mass[i, :, k], left=0.0,
                                      right=mass[i, -1, k])
            image[i, :, k] = numpy.diff(cumulative)
    return image


def with_noise(image, sigma, rng):
    return numpy.hypot(image + rng.normal(0, sigma, image.shape), rng.normal(0, sigma, image.shape))


def write_image(path, volumes, affine, encoding):
    data = numpy.stack(volumes, axis=-1).astype(numpy.float32)
    if data.shape[-1] == 1:
        data = data[..., 0]
    image = nibabel.Nifti1Image(data, affine)
    image.header.set_xyzt_units("mm", "sec")
    image.header.set_dim_info(freq=0, phase=1, slice=2)
    image.set_qform(affine, code=1)
    image.set_sform(affine, code=1)
    nibabel.save(image, path)
    with open(path.replace(".nii.gz", ".json"), "w") as sidecar:
        json.dump({"PhaseEncodingDirection": encoding, "TotalReadoutTime": READOUT_SECONDS},
                  sidecar, indent=2)


def simulate(case, objects, affine, voxel, mask, folder):
    dims = objects[0].shape
    reference = Placement((0, 0, 0), (0, 0, 0), voxel, dims)
    moved = Placement(case.translation, case.rotation, voxel, dims)
    field, peak, slope = make_field(case, mask, dims, [reference, moved])
    rng = numpy.random.default_rng(case.seed)
    sigma = NOISE_FRACTION * float(objects[0][mask].mean())
    ap, pa = [], []
    for volume in objects[:case.volumes]:
        ap.append(with_noise(distorted(volume, field, reference, +1.0, dims), sigma, rng))
        pa.append(with_noise(distorted(volume, field, moved, -1.0, dims), sigma, rng))
    write_image(os.path.join(folder, "ap.nii.gz"), ap, affine, "j-")
    write_image(os.path.join(folder, "pa.nii.gz"), pa, affine, "j")
    truth = field(grid_points(dims))
    return truth, peak, slope


# ---------------------------------------------------------------- the routes


def read_motion(path):
    """The motion of the head in PA relative to AP, from a motion file."""
    if not os.path.exists(path):
        return None
    with open(path) as file:
        motion = json.load(file)
    translation = numpy.array(motion["TranslationMillimetres"], dtype=float)
    rotation = numpy.array(motion["RotationDegrees"], dtype=float)
    if os.path.basename(motion["MovedImage"]).startswith("ap."):
        translation, rotation = inverse_motion(translation, rotation)
    return translation, rotation


ONE_VOLUME_NO_MOTION = ("--no-motion", "--volume-ap", "0", "--volume-pa", "0")
BARE = ("--full", "--start", "columns", "--no-jacobian")


class Route:
    """One way of running the estimate: on the NIfTI pair in pendra itself,
    or on FMR projects of it through the plug-in, with these options."""

    def __init__(self, through_plugin, options, yardstick=None):
        self.through_plugin = through_plugin
        self.options = list(options)
        self.yardstick = yardstick  # the same route on one volume without motion


ROUTES = {
    "default": Route(False, (), "one"),
    "one": Route(False, ONE_VOLUME_NO_MOTION),
    "plugin": Route(True, ("--full",), "plugin-one"),
    "plugin-one": Route(True, ("--full",) + ONE_VOLUME_NO_MOTION),
    "bare": Route(True, BARE, "bare-one"),
    "bare-one": Route(True, BARE + ONE_VOLUME_NO_MOTION),
}


def run_route(name, arguments, folder):
    """Exit status, wall seconds, the AP map and the motion file of a route."""
    route = ROUTES[name]
    out = os.path.join(folder, name)
    os.makedirs(out)
    if route.through_plugin:
        for side in ("ap", "pa"):
            subprocess.run([arguments.pendra, "convert", os.path.join(folder, side + ".nii.gz"),
                            os.path.join(out, side + ".fmr")], check=True,
                           stdout=subprocess.DEVNULL)
        command = [arguments.pendra, "--plugin", arguments.plugin, "--threads",
                   str(arguments.threads), "estimate", os.path.join(out, "ap.fmr"),
                   os.path.join(out, "pa.fmr")]
    else:
        command = [arguments.pendra, "--threads", str(arguments.threads), "estimate",
                   os.path.join(folder, "ap.nii.gz"), os.path.join(folder, "pa.nii.gz"), "--out",
                   out]
    start = time.monotonic()
    with open(out + ".log", "w") as log:
        status = subprocess.run(command + route.options, stdout=log,
                                stderr=subprocess.STDOUT).returncode
    seconds = time.monotonic() - start
    map_path = os.path.join(out, "ap_vdm.nii.gz")
    motion_path = os.path.join(out, "ap_motion.json")
    if route.through_plugin:
        motion_path = os.path.join(out, "pa_motion.json")
        if os.path.exists(os.path.join(out, "ap_vdm.map")):
            subprocess.run([arguments.pendra, "convert", os.path.join(out, "ap_vdm.map"), map_path,
                            "--reference", os.path.join(folder, "ap.nii.gz")], check=True,
                           stdout=subprocess.DEVNULL)
    return status, seconds, map_path, motion_path


# ---------------------------------------------------------------- the figures


def measure(case, truth, mask, map_path, motion_path):
    figures = {}
    if not os.path.exists(map_path):
        return figures
    estimate = numpy.asarray(nibabel.load(map_path).dataobj, dtype=float)
    error = (estimate - truth)[mask]
    figures["rmse"] = float(numpy.sqrt(numpy.mean(error ** 2)))
    figures["p95"] = float(numpy.percentile(numpy.abs(error), 95))
    centred = error - error.mean()
    figures["rmse_centred"] = float(numpy.sqrt(numpy.mean(centred ** 2)))
    slices = numpy.nonzero(mask)[2]
    low = slices < 3
    figures["lowest3_ratio"] = float(numpy.sqrt(numpy.mean(error[low] ** 2)) /
                                     numpy.sqrt(numpy.mean(error[~low] ** 2)))
    motion = read_motion(motion_path)
    if motion is not None:
        translation, rotation = motion
        figures["motion"] = [list(translation), list(rotation)]
        figures["across_y_mm"] = float(max(abs(translation[0] - case.translation[0]),
                                           abs(translation[2] - case.translation[2])))
        figures["along_y_mm"] = float(translation[1] - case.translation[1])
        figures["rotation_deg"] = float(numpy.abs(rotation - case.rotation).max())
    return figures


def run_case(case, objects, affine, voxel, mask, arguments, scratch):
    folder = os.path.join(scratch, f"case{case.number:02d}")
    shutil.rmtree(folder, ignore_errors=True)  # a kept folder of an earlier run
    os.makedirs(folder)
    start = time.monotonic()
    truth, peak, slope = simulate(case, objects, affine, voxel, mask, folder)
    result = {"case": case.name, "number": case.number, "kind": case.kind,
              "held_out": case.held_out, "peak": peak, "slope": slope,
              "translation": list(case.translation), "rotation": list(case.rotation),
              "moved": case.moved, "twin": case.twin,
              "simulation_seconds": time.monotonic() - start, "routes": {}}
    for route in arguments.routes:
        status, seconds, map_path, motion_path = run_route(route, arguments, folder)
        figures = measure(case, truth, mask, map_path, motion_path)
        figures.update({"status": status, "seconds": seconds})
        result["routes"][route] = figures
    return result


# ---------------------------------------------------------------- the report


def number(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}"


def print_table(results, routes):
    print(f"{'#':>2} {'case':<28} {'set':<8} {'peak':>5} {'dmax':>5}  route      "
          f"{'RMSE':>6} {'p95':>6} {'cRMSE':>6} {'low3':>5} {'dt_xz':>6} {'dt_y':>6} "
          f"{'drot':>6} {'s':>6} st")
    for result in results:
        for index, route in enumerate(routes):
            f = result["routes"][route]
            head = (f"{result['number']:>2} {result['case']:<28} "
                    f"{'held-out' if result['held_out'] else 'choosing':<8} "
                    f"{result['peak']:>5.1f} {result['slope']:>5.2f}") if index == 0 else " " * 53
            print(f"{head}  {route:<10} {number(f.get('rmse')):>6} {number(f.get('p95')):>6} "
                  f"{number(f.get('rmse_centred')):>6} {number(f.get('lowest3_ratio'), 2):>5} "
                  f"{number(f.get('across_y_mm')):>6} {number(f.get('along_y_mm')):>6} "
                  f"{number(f.get('rotation_deg')):>6} {f['seconds']:>6.2f} {f['status']:>2}")


def figure(result, route, key):
    return result["routes"].get(route, {}).get(key, math.inf)


def map_error(result, route):
    """The map's RMSE, without the offset that a translation along y leaves."""
    return figure(result, route, "rmse_centred" if result["translation"][1] != 0 else "rmse")


def within_issue_motion(result):
    return (numpy.abs(result["translation"]).max() <= 2.0 and
            numpy.abs(result["rotation"]).max() <= 2.0)


def verdicts(results, route, by_name):
    """(passed, target, detail) of each target of the issue on these results."""
    lines = []

    def add(target, rows, value, bound, digits=3):
        """The target holds when value(row) <= bound for every row."""
        if not rows:
            return
        values = [value(r) for r in rows]
        failed = [r["case"] for r, v in zip(rows, values) if not v <= bound]
        detail = f"worst {max(values):.{digits}f} (bound {bound})"
        if failed:
            detail += "; over it: " + ", ".join(failed)
        lines.append((not failed, target, detail))

    motion = [r for r in results if r["kind"] == "motion" and within_issue_motion(r)]
    add("motion: map RMSE (y moves: after the mean offset)", motion,
        lambda r: map_error(r, route), 0.15)
    twinned = [r for r in motion if r["twin"] in by_name]
    add("motion: map RMSE over that of the pair without motion", twinned,
        lambda r: map_error(r, route) / map_error(by_name[r["twin"]], route), 1.5, 2)
    if any("rotation_deg" in r["routes"][route] for r in motion):
        add("motion recovered: translation across y, mm", motion,
            lambda r: figure(r, route, "across_y_mm"), 0.2)
        add("motion recovered: rotation, degrees", motion,
            lambda r: figure(r, route, "rotation_deg"), 0.2)
    strong = [r for r in results if r["kind"] == "strong"]
    add("strong fields: map RMSE", strong, lambda r: figure(r, route, "rmse"), 0.15)
    add("strong fields: map p95", strong, lambda r: figure(r, route, "p95"), 0.3)
    slab = [r for r in results if r["kind"] == "slab"]
    add("slab edge: RMS of the 3 lowest slices over the others'", slab,
        lambda r: figure(r, route, "lowest3_ratio"), 1.5, 2)
    yardstick = ROUTES[route].yardstick
    still = [r for r in results if not r["moved"] and yardstick in r["routes"]]
    add(f"motion-free: map RMSE over that of {yardstick}", still,
        lambda r: figure(r, route, "rmse") / figure(r, yardstick, "rmse"), 1.05, 2)
    flagged = [f"{r['case']}: {r['routes'][route]['status']}" for r in results
               if r["routes"][route]["status"] != 0]
    lines.append((not flagged, "exit status 0", ", ".join(flagged) or "everywhere"))
    return lines


def print_summary(results, routes):
    by_name = {r["case"]: r for r in results}
    yardsticks = {ROUTES[route].yardstick for route in routes}
    # A yardstick's own verdicts say nothing new beside its route's.
    for route in [r for r in routes if r not in yardsticks]:
        held_out = [r for r in results if r["held_out"]]
        for label, subset in (("all", results), ("held-out", held_out)):
            print(f"\n{route}, {label} cases:")
            for passed, target, detail in verdicts(subset, route, by_name):
                print(f"  {'PASS' if passed else 'FAIL'}  {target}: {detail}")
        seconds = [r["routes"][route]["seconds"] for r in results]
        line = (f"  wall time per pair: median {numpy.median(seconds):.2f} s, "
                f"largest {max(seconds):.2f} s")
        yardstick = ROUTES[route].yardstick
        if yardstick in routes:
            ratios = [r["routes"][route]["seconds"] / r["routes"][yardstick]["seconds"]
                      for r in results if not r["moved"]]
            if ratios:
                line += (f"; over {yardstick} on the motion-free pairs: "
                         f"median {numpy.median(ratios):.2f}x")
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pendra", default="build/bin/pendra")
    parser.add_argument("--plugin", default="build/plugin/libpendra.so")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--routes", default="default,one,plugin,plugin-one",
                        help="comma-separated, of: " + ", ".join(ROUTES))
    parser.add_argument("--cases", help="comma-separated case names (default: all)")
    parser.add_argument("--keep", help="folder for the pairs and results (kept)")
    parser.add_argument("--json", help="also write every figure to this file")
    arguments = parser.parse_args()
    arguments.routes = arguments.routes.split(",")
    unknown = [r for r in arguments.routes if r not in ROUTES]
    if unknown:
        parser.error(f"unknown route {unknown[0]}")
    arguments.pendra = os.path.abspath(arguments.pendra)
    arguments.plugin = os.path.abspath(arguments.plugin)
    if not os.path.exists(arguments.pendra):
        parser.error(f"{arguments.pendra} does not exist: build pendra or give --pendra")
    if {"plugin", "bare"} & set(arguments.routes) and not os.path.exists(arguments.plugin):
        parser.error(f"{arguments.plugin} does not exist: build the plug-in or give --plugin")

    path = example_epi_path()
    if path is None:
        print(f"Skipped: nibabel's test image {VOLUME_NAME} is not installed "
              "(Debian package python3-nibabel).")
        return 0
    objects, affine, voxel = load_objects(path)
    mask = objects[0] > MASK_FRACTION * objects[0].max()
    cases = make_cases()
    if arguments.cases:
        wanted = arguments.cases.split(",")
        cases = [c for c in cases if c.name in wanted or c.name.split(" (")[0] in wanted]
    print(f"{path}: {objects[0].shape[0]} x {objects[0].shape[1]} x {objects[0].shape[2]} "
          f"voxels of {voxel[0]:.1f} x {voxel[1]:.1f} x {voxel[2]:.1f} mm, "
          f"{int(mask.sum())} in the head; {len(cases)} cases; "
          f"routes {', '.join(arguments.routes)}")
    scratch_holder = None if arguments.keep else tempfile.TemporaryDirectory(prefix="anatomy-")
    scratch = arguments.keep or scratch_holder.name
    os.makedirs(scratch, exist_ok=True)
    results = []
    for case in cases:
        result = run_case(case, objects, affine, voxel, mask, arguments, scratch)
        results.append(result)
        print(f"  {case.number:>2} {case.name}: " + ", ".join(
            f"{route} {number(result['routes'][route].get('rmse'))}" for route in arguments.routes),
            flush=True)
    print()
    print_table(results, arguments.routes)
    print_summary(results, arguments.routes)
    if arguments.json:
        with open(arguments.json, "w") as file:
            json.dump(results, file, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
