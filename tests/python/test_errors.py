"""Every failure of pendra.estimate and pendra.apply is a pendra.Error of the
kind a caller can act on, with the command's message where the command can
fail the same way."""

import nibabel
import numpy
import pytest

import pendra
import phantom
from conftest import run_pendra_failing


def moved(path, folder):
    """A copy of the image 5 mm further along x: another grid."""
    image = nibabel.load(str(path))
    affine = image.affine.copy()
    affine[0, 3] += 5
    copy = folder / "moved.nii.gz"
    nibabel.Nifti1Image(numpy.asanyarray(image.dataobj), affine).to_filename(str(copy))
    return copy


def not_an_image(folder):
    path = folder / "notes.nii"
    path.write_text("not an image")
    return path


def arrays(*paths):
    images = [nibabel.load(str(path)) for path in paths]
    return [(numpy.asanyarray(image.dataobj), image.affine) for image in images]


def array_of(path):
    image = nibabel.load(str(path))
    return numpy.asanyarray(image.dataobj), image.affine


def small_map(folder):
    """A map file of other extents than the pair's, from the command's phantom."""
    run_pendra_failing("phantom", folder / "small", "--size", "16", "16", "8",
                       "--max-displacement", "2", status=0)
    return folder / "small/ap_true_vdm.map"


def projects(folder, size):
    """A phantom pair of projects of the given size in folder/SIZE."""
    directory = folder / f"p{size}"
    run_pendra_failing("phantom", directory, "--size", str(size), str(size), "8",
                       "--max-displacement", "2", status=0)
    return directory


# name: (the call, given the folder and the pair; the command's arguments for
# the same failure, or None; the class; the message, when the command has none)
CASES = {
    "the same file twice": (
        lambda d, ap, pa: pendra.estimate(ap, ap), None, pendra.UsageError,
        "AP and PA are the same file ({ap}, {ap}): give the two images of opposite phase "
        "encoding"),
    "the same image twice": (
        lambda d, ap, pa: pendra.estimate(*[nibabel.load(str(ap))] * 2), None, pendra.UsageError,
        "ap and pa are the same image: give the two images of opposite phase encoding"),
    "no phase encoding": (
        lambda d, ap, pa: pendra.estimate(*arrays(ap, pa)), None, pendra.PhaseEncodingError,
        "the phase encoding of ap and pa is unknown: no BIDS sidecar (of ap in memory, of pa in "
        "memory) gives PhaseEncodingDirection; give pe (i, i-, j or j-) for ap"),
    "no phase encoding for files": (
        lambda d, ap, pa: pendra.estimate(*phantom.write_pair(d / "bare", sidecars=False)), None,
        pendra.PhaseEncodingError,
        "the phase encoding of {d}/bare/ap.nii.gz and {d}/bare/pa.nii.gz is unknown: no BIDS "
        "sidecar ({d}/bare/ap.json, {d}/bare/pa.json) gives PhaseEncodingDirection; give pe (i, "
        "i-, j or j-) for {d}/bare/ap.nii.gz"),
    "phase encoding along k": (
        lambda d, ap, pa: pendra.estimate(ap, pa, pe="k"), None, pendra.UsageError,
        "phase encoding along k (across the slices) cannot be corrected; Pendra corrects along "
        "i or j"),
    "a phase encoding that contradicts the sidecar": (
        lambda d, ap, pa: pendra.estimate(ap, pa, pe="j-"), ["estimate", "{ap}", "{pa}", "--pe",
                                                            "j-"], pendra.InputError, None),
    "an unknown measure": (
        lambda d, ap, pa: pendra.estimate(ap, pa, measure="mi"), None, pendra.UsageError,
        'measure is "ncc" or "ssd", not "mi"'),
    "an unknown algorithm": (
        lambda d, ap, pa: pendra.estimate(ap, pa, algorithm="best"), None, pendra.UsageError,
        'algorithm is "full", "transport" or "fast", not "best"'),
    "no threads": (
        lambda d, ap, pa: pendra.estimate(ap, pa, threads=0), None, pendra.UsageError,
        "threads is a whole number from 1 to 4096, not 0"),
    "too many threads": (
        lambda d, ap, pa: pendra.apply(d / "missing.map", ap, threads=5000), None,
        pendra.UsageError, "threads is a whole number from 1 to 4096, not 5000"),
    "not an image": (
        lambda d, ap, pa: pendra.estimate(42, pa), None, pendra.UsageError,
        "ap is a path, a nibabel image or an (array, affine) pair, not int"),
    "no such file": (
        lambda d, ap, pa: pendra.estimate(d / "missing.nii.gz", pa), ["estimate",
                                                                     "{d}/missing.nii.gz", "{pa}"],
        pendra.InputError, None),
    "a file that is no NIfTI image": (
        lambda d, ap, pa: pendra.estimate(not_an_image(d), pa), ["estimate", "{d}/notes.nii",
                                                                 "{pa}"], pendra.InputError, None),
    "images on different grids": (
        lambda d, ap, pa: pendra.estimate(ap, moved(pa, d)), ["estimate", "{ap}",
                                                              "{d}/moved.nii.gz"],
        pendra.InputError, None),
    "a volume that is not there": (
        lambda d, ap, pa: pendra.estimate(ap, pa, volumes=(0, 2)), ["estimate", "{ap}", "{pa}",
                                                                    "--volume-pa", "2"],
        pendra.InputError, None),
    "a map on another grid": (
        lambda d, ap, pa: pendra.apply(moved(ap, d), pa), ["apply", "{d}/moved.nii.gz", "{pa}"],
        pendra.InputError, None),
    "a map file of other extents": (
        lambda d, ap, pa: pendra.apply(small_map(d), ap), ["apply", "{d}/small/ap_true_vdm.map",
                                                          "{ap}", "--out", "{d}/out"],
        pendra.InputError, None),
    "projects of different extents": (
        lambda d, ap, pa: pendra.estimate(projects(d, 16) / "ap.fmr", projects(d, 20) / "pa.fmr"),
        ["estimate", "{d}/p16/ap.fmr", "{d}/p20/pa.fmr"], pendra.TaskError, None),
    "a project and a NIfTI image": (
        lambda d, ap, pa: pendra.estimate(projects(d, 16) / "ap.fmr", pa),
        ["estimate", "{d}/p16/ap.fmr", "{pa}"], pendra.UsageError, None),
    "a NIfTI map for a project": (
        lambda d, ap, pa: pendra.apply(ap, projects(d, 16) / "ap.fmr"),
        ["apply", "{ap}", "{d}/p16/ap.fmr"], pendra.UsageError, None),
    "a file that is neither an image nor a project": (
        lambda d, ap, pa: pendra.estimate(d / "notes.txt", pa), None, pendra.UsageError,
        "{d}/notes.txt: not a NIfTI image (.nii, .nii.gz) or a project (.fmr, .dmr)"),
    "a field for a series of unknown phase encoding": (
        lambda d, ap, pa: pendra.apply(pendra.estimate(ap, pa).fieldmap, array_of(ap)), None,
        pendra.InputError,
        "map is a field map in Hz and needs the phase encoding of series 0, which is unknown: it "
        "has no sidecar of series 0 in memory; give pe i, i-, j or j-"),
    "the map as the series": (
        lambda d, ap, pa: pendra.apply(ap, ap), None, pendra.UsageError,
        "the map {ap} is also given as a series to correct ({ap}): give the map that the "
        "estimate made"),
    "the image in memory as map and series": (
        lambda d, ap, pa: pendra.apply(*[nibabel.load(str(ap))] * 2), None, pendra.UsageError,
        "the map is also given as a series to correct: give the map that the estimate made"),
    "a series twice": (
        lambda d, ap, pa: pendra.apply(pendra.estimate(ap, pa).vdm_ap, [ap, pa, ap]), None,
        pendra.UsageError, "{ap} is given twice ({ap}, {ap}): give each series once"),
    "a map file that is not there": (
        lambda d, ap, pa: pendra.apply(d / "missing.map", ap), None, pendra.InputError,
        "{d}/missing.map: no such file"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_failures_are_pendra_errors_with_the_command_s_message(tmp_path, pair, name):
    call, command, kind, message = CASES[name]
    ap, pa = pair
    names = {"d": tmp_path, "ap": ap, "pa": pa}
    with pytest.raises(kind) as raised:
        call(tmp_path, ap, pa)
    assert isinstance(raised.value, pendra.Error)
    if command is not None:
        arguments = [argument.format(**names) for argument in command]
        # The command's lines without its name before them and the pointer
        # to its help after a usage error, its options named as the module's
        # keywords.
        command_name = f"pendra {arguments[0]}"
        lines = run_pendra_failing(*arguments).splitlines()
        message = "\n".join(line.removeprefix(f"{command_name}: ")
                            .removesuffix(f" (see '{command_name} --help')") for line in lines)
        message = message.replace("--pe", "pe").replace("--readout-time", "readout_time")
        assert str(raised.value) == message
    else:
        assert str(raised.value) == message.format(**names)


def test_usage_errors_are_value_errors():
    assert issubclass(pendra.UsageError, ValueError)
    assert issubclass(pendra.PhaseEncodingError, pendra.UsageError)
    assert all(issubclass(kind, RuntimeError) for kind in (pendra.Error, pendra.InputError,
                                                            pendra.TaskError))


def test_a_map_in_memory_refuses_a_series_of_another_readout_time_as_its_file_does(tmp_path, pair):
    ap, pa = pair
    run_pendra_failing("estimate", ap, pa, "--out", tmp_path / "out", status=0)
    bare = tmp_path / "bare.nii.gz"  # pa without its sidecar
    bare.write_bytes(pa.read_bytes())
    printed = run_pendra_failing("apply", tmp_path / "out/pa_vdm.nii.gz", bare, "--pe", "j-",
                                 "--readout-time", "0.08", "--out", tmp_path / "c")
    with pytest.raises(pendra.InputError) as raised:
        pendra.apply(pendra.estimate(ap, pa).vdm_pa, bare, pe="j-", readout_time=0.08)
    expected = printed.strip().removeprefix("pendra apply: ")
    expected = expected.replace(str(tmp_path / "out/pa_vdm.json"), "map (its sidecar)")
    expected = expected.replace(str(tmp_path / "out/pa_vdm.nii.gz"), "map")
    expected = expected.replace("--pe", "pe").replace("--readout-time", "readout_time")
    # The same refusal; only the file the command points to instead differs,
    # since a map in memory has no field map beside it.
    assert str(raised.value).split(" instead")[0] == expected.split(" instead")[0]
