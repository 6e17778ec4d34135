"""Pendra in Python: the distortion correction of the ``pendra`` command.

``estimate`` turns an AP/PA pair into voxel displacement maps (and the field
in Hz when the total readout time is known); ``apply`` corrects series with a
map. Images are paths (NIfTI with their BIDS sidecars, or FMR and DMR
projects), nibabel images, or ``(array, affine)`` pairs of a numpy array and
its 4 x 4 voxel-to-world affine. The results are the command's, byte for
byte, as nibabel images (those of projects on the projects' grid, with their
voxel size); nothing is written beside the inputs. The work runs with the
global interpreter lock released.

    import pendra
    result = pendra.estimate("sub-01_dir-AP_epi.nii.gz", "sub-01_dir-PA_epi.nii.gz")
    corrected = pendra.apply(result.vdm_ap, "sub-01_dir-AP_bold.nii.gz")

Failures raise ``pendra.Error`` (a ``RuntimeError``) with the command's
message; the subclasses say what a caller can do about them:

- ``UsageError``: arguments that cannot be used (also a ``ValueError``);
- ``PhaseEncodingError`` (a ``UsageError``): nothing gives the phase
  encoding: pass ``pe``;
- ``InputError``: an image that cannot be read, or images that do not fit
  together (different grids, a volume that is not there, a phase encoding
  that contradicts a sidecar);
- ``TaskError``: the estimate or the correction itself failed.
"""

import os
import sys

import nibabel
import numpy

# The engine finds the stand-in host's FFT service by name in the process's
# global scope, so the extension that holds it is loaded into that scope.
_flags = sys.getdlopenflags()
sys.setdlopenflags(_flags | os.RTLD_GLOBAL)
try:
    from . import _pendra
finally:
    sys.setdlopenflags(_flags)

__version__ = _pendra.__version__


class Error(RuntimeError):
    """A failure of pendra, with the command's message."""


class UsageError(Error, ValueError):
    """Arguments that cannot be used."""


class PhaseEncodingError(UsageError):
    """Nothing gives the phase encoding: pass ``pe``."""


class InputError(Error):
    """An image that cannot be read, or images that do not fit together."""


class TaskError(Error):
    """The estimate or the correction itself failed."""


__all__ = [
    "estimate",
    "apply",
    "EstimateResult",
    "Error",
    "UsageError",
    "PhaseEncodingError",
    "InputError",
    "TaskError",
]


def _image_input(image, name):
    """A path for the extension, or the bytes of a .nii file of an image in memory."""
    if isinstance(image, (str, os.PathLike)):
        return os.fspath(image)
    if isinstance(image, tuple) and len(image) == 2:
        array, affine = image
        image = nibabel.Nifti1Image(numpy.asarray(array), numpy.asarray(affine, dtype=float))
    if isinstance(image, (nibabel.Nifti1Image, nibabel.Nifti2Image)):
        return image.to_bytes()
    if isinstance(image, nibabel.spatialimages.SpatialImage):
        return nibabel.Nifti1Image.from_image(image).to_bytes()
    raise UsageError(
        f"{name} is a path, a nibabel image or an (array, affine) pair, not {type(image).__name__}"
    )


def _image_of(result):
    """The nibabel image of a result: the bytes of a .nii file (its data in
    memory), or the volumes of a project with its voxel size."""
    if isinstance(result, tuple):
        values, voxel_size = result
        return nibabel.Nifti1Image(values, numpy.diag([*voxel_size, 1.0]))
    header_size = int.from_bytes(result[:4], sys.byteorder)
    kind = nibabel.Nifti2Image if header_size == 540 else nibabel.Nifti1Image
    return kind.from_bytes(result)


# The key under which an image's extra holds what its sidecar would say.
_SIDECAR = "bids_sidecar"


def _sidecar_of(image):
    extra = getattr(image, "extra", None)
    return extra.get(_SIDECAR) if isinstance(extra, dict) else None


def _volumes(volumes):
    # None: every usable volume of each image, as the command without
    # --volume-ap and --volume-pa.
    if volumes is None:
        return None, None
    if isinstance(volumes, int):
        return volumes, volumes
    first, second = volumes
    return int(first), int(second)


class EstimateResult:
    """The maps of an estimate, with what the estimate measured.

    ``vdm_ap`` and ``vdm_pa`` are the maps in voxels that correct ``ap`` and
    ``pa`` (nibabel images on their grids); ``fieldmap`` is the field in Hz,
    or None without a total readout time; ``figures`` holds the figures of
    the estimate per level; ``motion`` the head motion of the reverse-encoded
    image relative to the other (``translation_mm`` and ``rotation_degrees``,
    about x, y and z of the image's axes), or None when it was not
    estimated. ``reliability`` says how well the corrected pair agrees
    (``ncc`` over the head, the ``disagreement`` as a fraction of the head,
    ``reliable`` and, when it is not, the ``reason``), and ``reliable`` is
    its flag (without it: whether the map passed the inverse consistency
    check). ``log`` holds the estimate's log messages, and ``report_html()``
    draws the command's visual report as one HTML page.
    """

    def __init__(self, outcome):
        self._outcome = outcome
        self.vdm_ap = _image_of(outcome.vdm_ap)
        self.vdm_pa = _image_of(outcome.vdm_pa)
        fieldmap = outcome.fieldmap
        self.fieldmap = None if fieldmap is None else _image_of(fieldmap)
        # What the command's sidecars say of each, for apply.
        for name, sidecar in outcome.sidecars.items():
            if sidecar is not None:
                getattr(self, name).extra[_SIDECAR] = sidecar
        self.figures = outcome.figures
        self.log = list(outcome.log)
        self._files = dict(outcome.files)
        self.motion = outcome.motion
        self.reliability = outcome.reliability
        if self.reliability is not None:
            self.reliable = self.reliability["reliable"]
        else:
            verdict = self.figures.get("verdict")
            self.reliable = None if verdict is None else verdict == "PASSED"

    def report_html(self):
        """The command's visual quality report of the estimate, as the text of one HTML page."""
        return self._outcome.report_html()


def estimate(
    ap,
    pa,
    *,
    pe=None,
    readout_time=None,
    measure="ncc",
    jacobian=True,
    motion=True,
    volumes=None,
    threads=None,
    algorithm=None,
):
    """Estimates the maps of an AP/PA pair, as ``pendra estimate`` does; an ``EstimateResult``.

    ap, pa: the pair (paths, nibabel images or ``(array, affine)`` pairs).
    pe: the phase-encoding direction of ``ap`` (``"i"``, ``"i-"``, ``"j"`` or
        ``"j-"``); ``pa`` has the opposite. Needed when no sidecar gives it.
    readout_time: the total readout time in seconds, for the field in Hz
        when the sidecars do not give it.
    measure: ``"ncc"`` or ``"ssd"``. jacobian: compare the images multiplied
        by the Jacobian of their correction. motion: estimate the head
        motion between the pair with the map. volumes: the volume of each
        image to use, ``(ap, pa)`` or one index for both (default: every
        usable volume, averaged around volume 0).
    threads: the number of threads (default: all, or ``PENDRA_THREADS``).
    algorithm: ``"full"``, ``"transport"`` or ``"fast"`` (column-wise), as
        the command's options choose it; default: the command's default.
    """
    return _estimate(
        ap,
        pa,
        pe=pe,
        readout_time=readout_time,
        measure=measure,
        jacobian=jacobian,
        motion=motion,
        volumes=volumes,
        threads=threads,
        algorithm=algorithm,
    )


def apply(map_or_field, series, *, pe=None, readout_time=None, jacobian=True, threads=None):
    """Corrects series with a map, as ``pendra apply`` does; the corrected nibabel image.

    map_or_field: the map in voxels or the field in Hz: a path (its sidecar
        says which), or an image such as ``EstimateResult.vdm_ap`` or
        ``EstimateResult.fieldmap``, which carry what the command's sidecars
        say of them (in their ``extra``; another field in memory is one whose
        header has the description of Pendra's field maps). series: the image to
        correct (a path, a nibabel image or an ``(array, affine)`` pair), or
        a list of them; a list gives a list of corrected images. A field
        corrects every series at its own phase encoding and readout time.
    pe, readout_time: the phase-encoding direction and the total readout
        time in seconds of the series, where their sidecars do not give them.
    jacobian: multiply the corrected volumes by the Jacobian of the map.
    threads: the number of threads (default: all, or ``PENDRA_THREADS``).
    """
    corrected, _ = _apply(
        map_or_field, series, pe=pe, readout_time=readout_time, jacobian=jacobian, threads=threads
    )
    return corrected


# The two calls with the command's files written into a folder of the
# caller's (for the nipype interfaces).


def _estimate(ap, pa, *, motion, volumes, output_folder=None, **options):
    if ap is pa and not isinstance(ap, (str, os.PathLike)):
        raise UsageError(
            "ap and pa are the same image: give the two images of opposite phase encoding"
        )
    volume_ap, volume_pa = _volumes(volumes)
    outcome = _pendra.estimate(
        _image_input(ap, "ap"),
        _image_input(pa, "pa"),
        volume_ap=volume_ap,
        volume_pa=volume_pa,
        motion=bool(motion),
        output_folder=None if output_folder is None else os.fspath(output_folder),
        **options,
    )
    return EstimateResult(outcome)


def _apply(map_or_field, series, *, output_folder=None, **options):
    """The corrected image (or list of them) and the files of the corrected images."""
    several = isinstance(series, list) or (
        isinstance(series, tuple) and not isinstance(series[0], numpy.ndarray)
    )
    images = list(series) if several else [series]
    for index, image in enumerate(images):
        if isinstance(image, (str, os.PathLike)):
            continue  # files given twice are compared as files
        if image is map_or_field:
            raise UsageError(
                "the map is also given as a series to correct: give the map that the estimate made"
            )
        if any(image is other for other in images[:index]):
            raise UsageError(f"series {index} is given twice: give each series once")
    is_file = isinstance(map_or_field, (str, os.PathLike))
    map_sidecar = None if is_file else _sidecar_of(map_or_field)
    corrected, written = _pendra.apply(
        _image_input(map_or_field, "map"),
        [_image_input(image, f"series {index}") for index, image in enumerate(images)],
        map_sidecar=map_sidecar,
        output_folder=None if output_folder is None else os.fspath(output_folder),
        **options,
    )
    results = [_image_of(data) for data in corrected]
    return (results if several else results[0]), list(written)
