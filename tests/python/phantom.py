"""A small synthetic AP/PA pair as NIfTI images, for the module's tests."""

import json

import nibabel
import numpy

SHAPE = (24, 28, 6)
READOUT_TIME = 0.05


def _grid(shape):
    return numpy.meshgrid(*(numpy.arange(n, dtype=float) for n in shape), indexing="ij")


def _object(shape):
    x, y, z = _grid(shape)
    centre = [(n - 1) / 2 for n in shape]
    radii = [shape[0] * 9 / 24, shape[1] * 11 / 28, shape[2] * 4 / 6]
    radius = sum(((axis - middle) / r) ** 2 for axis, middle, r in zip((x, y, z), centre, radii))
    head = 1000.0 / (1.0 + numpy.exp((radius - 1.0) * 12.0))
    texture = 1.0 + 0.3 * numpy.sin(x * 0.9) * numpy.cos(y * 0.7) + 0.2 * numpy.sin(z + y * 0.4)
    return head * texture


def true_map(shape=SHAPE):
    """The displacement in voxels along j of the image with phase encoding j."""
    x, y, _ = _grid(shape)
    return 2.5 * numpy.exp(-(((x - shape[0] / 2) / 6) ** 2) - ((y - shape[1] * 0.57) / 7) ** 2)


def _moved(image, displacement):
    """The image whose signal moved by displacement voxels towards higher j."""
    result = numpy.empty_like(image)
    j = numpy.arange(image.shape[1], dtype=float)
    for i in range(image.shape[0]):
        for k in range(image.shape[2]):
            result[i, :, k] = numpy.interp(j - displacement[i, :, k], j, image[i, :, k])
    return result


def affine():
    matrix = numpy.diag([2.5, 2.5, 3.0, 1.0])
    matrix[:3, 3] = [-30.0, -35.0, -9.0]
    return matrix


def pair(shape=SHAPE, dtype=numpy.float32):
    """The arrays of the pair: phase encoding j (AP here) and j- (PA)."""
    obj = _object(shape)
    shift = true_map(shape)
    rng = numpy.random.default_rng(7)
    ap = _moved(obj, shift) + rng.normal(0, 5, shape)
    pa = _moved(obj, -shift) + rng.normal(0, 5, shape)
    return ap.astype(dtype), pa.astype(dtype)


def write_pair(folder, sidecars=True, readout_time=True):
    """Writes ap.nii.gz and pa.nii.gz (with BIDS sidecars) into folder; their paths."""
    ap, pa = pair()
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for name, data, direction in (("ap", ap, "j"), ("pa", pa, "j-")):
        path = folder / f"{name}.nii.gz"
        nibabel.Nifti1Image(data, affine()).to_filename(str(path))
        if sidecars:
            sidecar = {"PhaseEncodingDirection": direction}
            if readout_time:
                sidecar["TotalReadoutTime"] = READOUT_TIME
            (folder / f"{name}.json").write_text(json.dumps(sidecar))
        paths.append(path)
    return paths
