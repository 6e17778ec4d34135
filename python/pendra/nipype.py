"""nipype interfaces of Pendra: ``Estimate`` (an AP/PA pair into maps and the
field in Hz) and ``Apply`` (a series corrected with a map), for workflows.

Both write the command's files, under the command's names, into the node's
folder, and run on ``num_threads`` threads (which the scheduler counts)::

    from nipype import Node, Workflow
    from pendra.nipype import Apply, Estimate

    estimate = Node(Estimate(ap="sub-01_dir-AP_epi.nii.gz", pa="sub-01_dir-PA_epi.nii.gz"),
                    name="estimate")
    correct = Node(Apply(series="sub-01_dir-AP_bold.nii.gz"), name="correct")
    workflow = Workflow(name="sdc")
    workflow.connect(estimate, "vdm_ap", correct, "vdm")
    workflow.run()
"""

import os

from nipype.interfaces.base import (
    BaseInterfaceInputSpec,
    File,
    SimpleInterface,
    TraitedSpec,
    isdefined,
    traits,
)

import pendra

_PHASE_ENCODINGS = ("i", "i-", "j", "j-")


def _given(value):
    return value if isdefined(value) else None


class _EstimateInputSpec(BaseInterfaceInputSpec):
    ap = File(
        exists=True, mandatory=True, desc="first image of the pair (NIfTI, BIDS sidecar beside it)"
    )
    pa = File(exists=True, mandatory=True, desc="second image, of the opposite phase encoding")
    pe = traits.Enum(
        *_PHASE_ENCODINGS, desc="phase-encoding direction of ap, when no sidecar gives it"
    )
    readout_time = traits.Float(
        desc="total readout time in seconds, for the field in Hz when the sidecars do not give it"
    )
    measure = traits.Enum("ncc", "ssd", usedefault=True, desc="measure of the full estimate")
    jacobian = traits.Bool(
        True, usedefault=True, desc="compare the images multiplied by their Jacobian"
    )
    motion = traits.Bool(True, usedefault=True, desc="measure the motion between the pair")
    algorithm = traits.Enum(
        "full", "transport", "fast", desc="the estimate's algorithm (default: the command's)"
    )
    volumes = traits.Tuple(traits.Int, traits.Int, desc="the volume of ap and of pa to use")
    num_threads = traits.Int(1, usedefault=True, nohash=True, desc="threads to use")


class _EstimateOutputSpec(TraitedSpec):
    vdm_ap = File(exists=True, desc="map in voxels that corrects ap")
    vdm_pa = File(exists=True, desc="map in voxels that corrects pa")
    fieldmap = File(desc="the field in Hz (with its sidecar), when the readout time is known")
    motion = File(desc="the head motion between the pair (JSON), when it was estimated")
    report = File(exists=True, desc="the visual quality report, one HTML page")


class Estimate(SimpleInterface):
    """The maps of an AP/PA pair, as ``pendra estimate`` makes them."""

    input_spec = _EstimateInputSpec
    output_spec = _EstimateOutputSpec

    def _run_interface(self, runtime):
        inputs = self.inputs
        result = pendra._estimate(
            inputs.ap,
            inputs.pa,
            pe=_given(inputs.pe),
            readout_time=_given(inputs.readout_time),
            measure=inputs.measure,
            jacobian=inputs.jacobian,
            motion=inputs.motion,
            volumes=_given(inputs.volumes),
            algorithm=_given(inputs.algorithm),
            threads=inputs.num_threads,
            output_folder=runtime.cwd,
        )
        self._results.update(result._files)
        report = os.path.join(runtime.cwd, "report.html")
        with open(report, "w", encoding="utf-8") as page:
            page.write(result.report_html())
        self._results["report"] = report
        return runtime


class _ApplyInputSpec(BaseInterfaceInputSpec):
    vdm = File(exists=True, xor=["fieldmap"], desc="map in voxels (NIfTI or a map file)")
    fieldmap = File(exists=True, xor=["vdm"], desc="the field in Hz")
    series = File(exists=True, mandatory=True, desc="the series to correct (NIfTI)")
    pe = traits.Enum(
        *_PHASE_ENCODINGS, desc="phase-encoding direction of the series, when no sidecar gives it"
    )
    readout_time = traits.Float(desc="total readout time of the series in seconds")
    jacobian = traits.Bool(
        True, usedefault=True, desc="multiply the corrected volumes by the map's Jacobian"
    )
    num_threads = traits.Int(1, usedefault=True, nohash=True, desc="threads to use")


class _ApplyOutputSpec(TraitedSpec):
    corrected = File(exists=True, desc="the corrected series")


class Apply(SimpleInterface):
    """A series corrected with a map, as ``pendra apply`` corrects it."""

    input_spec = _ApplyInputSpec
    output_spec = _ApplyOutputSpec

    def _run_interface(self, runtime):
        inputs = self.inputs
        correction = inputs.vdm if isdefined(inputs.vdm) else inputs.fieldmap
        if not isdefined(correction):
            raise pendra.UsageError("give vdm or fieldmap")
        _, written = pendra._apply(
            correction,
            inputs.series,
            pe=_given(inputs.pe),
            readout_time=_given(inputs.readout_time),
            jacobian=inputs.jacobian,
            threads=inputs.num_threads,
            output_folder=runtime.cwd,
        )
        self._results["corrected"] = written[0]
        return runtime
