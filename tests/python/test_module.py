"""pendra.estimate and pendra.apply against the pendra command: the same bytes
for paths, nibabel images and arrays, and every failure as pendra.Error with
the command's message."""

import json
import re
import shutil
import sys
import threading
import time

import nibabel
import numpy
import pytest

import pendra
import phantom
from conftest import run_pendra


def raw(image):
    """The header's bytes and the stored data of an image, as a file holds them."""
    data = numpy.asanyarray(image.dataobj.get_unscaled() if nibabel.is_proxy(image.dataobj)
                            else image.dataobj)
    return image.header.binaryblock, data.dtype.str, data.tobytes(order="F")


def same_bytes(image, path):
    assert raw(image) == raw(nibabel.load(str(path)))


OPTIONS = [
    ([], {}),
    (["--full", "--measure", "ssd"], {"algorithm": "full", "measure": "ssd"}),
    (["--full", "--no-jacobian"], {"algorithm": "full", "jacobian": False}),
    (["--full"], {"algorithm": "full"}),
    (["--fast"], {"algorithm": "fast"}),
    (["--no-motion"], {"motion": False}),
]


@pytest.mark.parametrize("arguments, options", OPTIONS)
def test_estimate_on_paths_gives_the_command_s_maps_and_field(tmp_path, pair, arguments, options):
    ap, pa = pair
    run_pendra("estimate", ap, pa, "--out", tmp_path / "command", *arguments)
    result = pendra.estimate(ap, pa, **options)
    same_bytes(result.vdm_ap, tmp_path / "command/ap_vdm.nii.gz")
    same_bytes(result.vdm_pa, tmp_path / "command/pa_vdm.nii.gz")
    same_bytes(result.fieldmap, tmp_path / "command/ap_fieldmap.nii.gz")


def test_apply_on_paths_gives_the_command_s_corrected_image(tmp_path, pair):
    ap, pa = pair
    run_pendra("estimate", ap, pa, "--out", tmp_path / "command")
    map_path = tmp_path / "command/ap_vdm.nii.gz"
    for arguments, options in (([], {}), (["--no-jacobian"], {"jacobian": False})):
        folder = tmp_path / f"apply{len(arguments)}"
        run_pendra("apply", map_path, ap, "--out", folder, *arguments)
        same_bytes(pendra.apply(map_path, ap, **options), folder / "ap_undist.nii.gz")


def test_a_field_corrects_each_series_at_its_own_phase_encoding(tmp_path, pair):
    ap, pa = pair
    run_pendra("estimate", ap, pa, "--out", tmp_path / "command")
    field = tmp_path / "command/ap_fieldmap.nii.gz"
    run_pendra("apply", field, pa, "--out", tmp_path / "pa")
    bare = tmp_path / "bare.nii.gz"
    bare.write_bytes(pa.read_bytes())  # without its sidecar
    run_pendra("apply", field, bare, "--pe", "j-", "--readout-time", "0.05", "--out",
               tmp_path / "bare")
    result = pendra.estimate(ap, pa)
    for correction in (field, result.fieldmap):
        same_bytes(pendra.apply(correction, pa), tmp_path / "pa/pa_undist.nii.gz")
        corrected = pendra.apply(correction, load(bare), pe="j-", readout_time=0.05)
        assert numpy.asanyarray(corrected.dataobj).tobytes() == \
            numpy.asanyarray(load(tmp_path / "bare/bare_undist.nii.gz").dataobj).tobytes()


def test_the_log_and_figures_are_the_command_s(tmp_path, pair):
    ap, pa = pair
    printed = run_pendra("estimate", ap, pa, "--out", tmp_path)
    result = pendra.estimate(ap, pa)
    logged = [re.sub(r"^\[ *[0-9.]+ s\] ", "", line) for line in printed.splitlines()
              if line.startswith("[")]
    timeless = [line for line in logged if not line.startswith("Time taken")]
    assert [line for line in result.log if not line.startswith("Time taken")] == timeless
    # The default transport estimate: its SSD, no levels and no measure. The
    # log prints the figure with six significant digits.
    last = [line for line in logged if line.startswith("SSD after applying transport VDM: ")][-1]
    assert f'{result.figures["transport_ssd"]:g}' == last.split(": ")[1]
    assert result.figures["levels"] == []
    assert result.figures["measure"] is None
    assert result.reliable is True
    # The motion and the agreement as the log prints them.
    motion = result.motion
    assert (f"Head motion of {pa} relative to {ap}: translation "
            + " ".join(f"{value:.3f}" for value in motion["translation_mm"]) + " mm, rotation "
            + " ".join(f"{value:.3f}" for value in motion["rotation_degrees"]) + " degrees"
            ) in logged
    agreement = result.reliability
    assert (f"Agreement of the corrected pair: NCC {agreement['ncc']:.4f}, "
            f"{100 * agreement['disagreement']:.1f} % of the head disagreeing") in logged


@pytest.mark.parametrize("arguments, options", OPTIONS[:2])
def test_the_report_is_the_command_s(tmp_path, pair, arguments, options):
    ap, pa = pair
    run_pendra("estimate", ap, pa, "--out", tmp_path, "--report", tmp_path / "report.html",
               *arguments)
    page = pendra.estimate(ap, pa, **options).report_html()
    # The times (the task's wall clock, the processor time the log gives) differ.
    seconds = re.compile(r"(</th><td>)[0-9.]+ s(</td>)")
    assert seconds.sub(r"\1\2", page) == \
        seconds.sub(r"\1\2", (tmp_path / "report.html").read_text())


def load(path):
    return nibabel.load(str(path))


def array(path):
    return numpy.asanyarray(load(path).dataobj), load(path).affine


# The pair in every form the module takes besides paths, from the files.
IN_MEMORY = {
    "nibabel images read from files": lambda ap, pa: (load(ap), load(pa)),
    "nibabel images made in memory": lambda ap, pa: (
        nibabel.Nifti1Image(*array(ap)), nibabel.Nifti1Image(*array(pa))),
    "NIfTI-2 images": lambda ap, pa: (nibabel.Nifti2Image(*array(ap)),
                                      nibabel.Nifti2Image(*array(pa))),
    "big-endian images": lambda ap, pa: tuple(
        nibabel.Nifti1Image(data.astype(">f4"), affine, nibabel.Nifti1Header(endianness=">"))
        for data, affine in (array(ap), array(pa))),
    "arrays with an affine": lambda ap, pa: (array(ap), array(pa)),
    "a path and an array": lambda ap, pa: (ap, array(pa)),
}


@pytest.mark.parametrize("kind", list(IN_MEMORY))
def test_images_in_memory_give_the_maps_of_their_files(tmp_path, pair, kind):
    ap, pa = pair
    run_pendra("estimate", ap, pa, "--out", tmp_path / "command")
    command = nibabel.load(str(tmp_path / "command/ap_vdm.nii.gz"))
    first, second = IN_MEMORY[kind](ap, pa)
    result = pendra.estimate(first, second, pe="j", readout_time=phantom.READOUT_TIME)
    assert numpy.asanyarray(result.vdm_ap.dataobj).tobytes() == \
        numpy.asanyarray(command.dataobj).tobytes()
    assert numpy.array_equal(result.vdm_ap.affine, command.affine)
    # The map knows the phase encoding it corrects, as its sidecar would
    # say; a series in memory has none of its own.
    assert result.vdm_ap.extra["bids_sidecar"] == {
        "PhaseEncodingDirection": "j", "TotalReadoutTime": phantom.READOUT_TIME}
    corrected = pendra.apply(result.vdm_ap, first, pe="j")
    expected = pendra.apply(tmp_path / "command/ap_vdm.nii.gz", ap)
    assert numpy.asanyarray(corrected.dataobj).tobytes() == \
        numpy.asanyarray(expected.dataobj).tobytes()


def test_integer_images_keep_their_type_and_scaling(tmp_path, pair):
    ap, pa = pair
    for path in (ap, pa):
        image = nibabel.load(str(path))
        scaled = nibabel.Nifti1Image(numpy.asanyarray(image.dataobj), image.affine)
        scaled.set_data_dtype(numpy.int16)
        scaled.to_filename(str(path).replace(".nii.gz", "_int16.nii.gz"))
    ap16, pa16 = (str(path).replace(".nii.gz", "_int16.nii.gz") for path in (ap, pa))
    # The map of the full estimate from the column-wise start: resampled only
    # with it, the values stay in the range that the scaling covers (the spline
    # overshoots that range at the head's edge under other maps, and the type
    # then becomes float).
    run_pendra("estimate", ap16, pa16, "--pe", "j", "--full", "--start", "columns", "--out",
               tmp_path / "command")
    # The images have no sidecars: the map's (PhaseEncodingDirection j) needs
    # the series' phase encoding stated.
    run_pendra("apply", tmp_path / "command/ap_int16_vdm.nii.gz", ap16, "--no-jacobian",
               "--pe", "j", "--out", tmp_path / "command")
    image = nibabel.load(ap16)
    corrected = pendra.apply(tmp_path / "command/ap_int16_vdm.nii.gz", image, pe="j",
                             jacobian=False)
    assert corrected.get_data_dtype() == numpy.int16
    same_bytes(corrected, tmp_path / "command/ap_int16_undist.nii.gz")


def test_a_volume_of_a_series_and_the_thread_count(tmp_path, pair):
    ap, pa = pair
    series = nibabel.load(str(ap))
    data = numpy.asanyarray(series.dataobj)
    four = nibabel.Nifti1Image(numpy.stack([data[::-1], data], axis=-1), series.affine)
    four.to_filename(str(tmp_path / "ap4.nii.gz"))
    (tmp_path / "ap4.json").write_text((tmp_path / "ap.json").read_text())
    run_pendra("estimate", tmp_path / "ap4.nii.gz", pa, "--volume-ap", "1", "--out",
               tmp_path / "command")
    for threads in (None, 1, 3):
        result = pendra.estimate(tmp_path / "ap4.nii.gz", pa, volumes=(1, 0), threads=threads)
        same_bytes(result.vdm_ap, tmp_path / "command/ap4_vdm.nii.gz")
    corrected = pendra.apply(result.vdm_ap, [four, ap], pe="j")
    assert [image.shape for image in corrected] == [four.shape, series.shape]


def test_calls_from_several_threads_give_the_same_maps(pair):
    ap, pa = pair
    expected = raw(pendra.estimate(ap, pa).vdm_ap)
    results = []

    def work():
        results.append(raw(pendra.estimate(ap, pa, threads=2).vdm_ap))

    workers = [threading.Thread(target=work) for _ in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert results == [expected] * 4


def test_projects_give_the_command_s_maps_and_corrected_copies(tmp_path):
    run_pendra("phantom", tmp_path / "command", "--size", "20", "24", "8",
               "--max-displacement", "2")
    run_pendra("phantom", tmp_path / "module", "--size", "20", "24", "8",
               "--max-displacement", "2")
    run_pendra("estimate", tmp_path / "command/ap.fmr", tmp_path / "command/pa.fmr")
    run_pendra("apply", tmp_path / "command/ap_vdm.map", tmp_path / "command/ap.fmr")
    before = sorted(path.name for path in (tmp_path / "module").iterdir())

    result = pendra.estimate(tmp_path / "module/ap.fmr", tmp_path / "module/pa.fmr")
    for name, image in (("ap", result.vdm_ap), ("pa", result.vdm_pa)):
        values, voxel = pendra._pendra._read_map_file(str(tmp_path / f"command/{name}_vdm.map"))
        assert numpy.asanyarray(image.dataobj).tobytes() == values.tobytes()
        assert image.shape == (20, 24, 8)
    corrected = pendra.apply(tmp_path / "command/ap_vdm.map", tmp_path / "module/ap.fmr")
    values, voxel = pendra._pendra._read_project(str(tmp_path / "command/ap_undist.fmr"))
    assert numpy.asanyarray(corrected.dataobj).tobytes() == values.tobytes()
    assert numpy.allclose(numpy.diag(corrected.affine)[:3], voxel)
    assert result.fieldmap is None and result.reliable is True
    assert "<html" in result.report_html()
    assert sorted(path.name for path in (tmp_path / "module").iterdir()) == before


def test_the_work_lets_other_threads_run():
    """A thread that sleeps in steps of a millisecond counts on while the
    extension estimates, which it cannot while the estimating thread holds the
    interpreter: with a switch interval of 100 s that thread only lets go of
    it itself. The images are made ready before, so that nothing but the
    extension's call (repeated for at least 0.2 s) runs while counting."""
    ap, pa = (pendra._image_input((data, phantom.affine()), name)
              for data, name in zip(phantom.pair((48, 48, 16)), ("ap", "pa")))
    ticks = 0
    started = threading.Event()
    done = threading.Event()

    def tick():
        nonlocal ticks
        started.set()
        while not done.is_set():
            ticks += 1
            time.sleep(0.001)

    interval = sys.getswitchinterval()
    ticker = threading.Thread(target=tick)
    ticker.start()
    started.wait()
    sys.setswitchinterval(100)
    try:
        before = ticks
        start = time.monotonic()
        while time.monotonic() - start < 0.2:
            pendra._pendra.estimate(ap, pa, pe="j", threads=1)
        during = ticks - before
    finally:
        sys.setswitchinterval(interval)
        done.set()
        ticker.join()
    assert during > 0


def test_a_field_in_memory_corrects_a_series_of_another_readout_time(tmp_path, pair):
    """result.fieldmap corrects a series of the other polarity at twice the pair's
    readout time as the command does with the field map file, byte for byte."""
    ap, pa = pair
    run_pendra("estimate", ap, pa, "--out", tmp_path / "command")
    bold = tmp_path / "bold.nii.gz"
    shutil.copy(pa, bold)
    (tmp_path / "bold.json").write_text(json.dumps(
        {"PhaseEncodingDirection": "j-", "TotalReadoutTime": 2 * phantom.READOUT_TIME}))
    run_pendra("apply", tmp_path / "command/ap_fieldmap.nii.gz", bold, "--out", tmp_path / "bold")
    same_bytes(pendra.apply(pendra.estimate(ap, pa).fieldmap, bold),
               tmp_path / "bold/bold_undist.nii.gz")
