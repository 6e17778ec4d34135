"""The nipype interfaces in a workflow: Estimate into Apply, the command's files
in each node's folder."""

import os

import nibabel
import numpy
from nipype import Node, Workflow

import pendra
from pendra.nipype import Apply, Estimate


def test_a_workflow_estimates_and_corrects(tmp_path, pair):
    ap, pa = pair
    estimate = Node(Estimate(ap=str(ap), pa=str(pa), num_threads=2), name="estimate")
    correct = Node(Apply(series=str(ap)), name="correct")
    # The field corrects the other series at its own phase encoding.
    correct_pa = Node(Apply(series=str(pa)), name="correct_pa")
    workflow = Workflow(name="sdc", base_dir=str(tmp_path / "work"))
    workflow.connect(estimate, "vdm_ap", correct, "vdm")
    workflow.connect(estimate, "fieldmap", correct_pa, "fieldmap")
    # Outputs that no node takes are kept, to be checked.
    workflow.config["execution"] = {"remove_unnecessary_outputs": False}
    graph = workflow.run()

    results = {node.name: node.result.outputs for node in graph.nodes()}
    made = results["estimate"]
    assert made.vdm_ap == str(tmp_path / "work/sdc/estimate/ap_vdm.nii.gz")
    assert made.fieldmap == str(tmp_path / "work/sdc/estimate/ap_fieldmap.nii.gz")
    assert os.path.exists(made.report)
    assert made.motion == str(tmp_path / "work/sdc/estimate/pa_motion.json")
    corrected = results["correct"].corrected
    assert corrected == str(tmp_path / "work/sdc/correct/ap_undist.nii.gz")
    result = pendra.estimate(ap, pa)
    for written, expected in ((corrected, pendra.apply(result.vdm_ap, ap)),
                              (results["correct_pa"].corrected, pendra.apply(result.fieldmap, pa))):
        assert numpy.asanyarray(nibabel.load(written).dataobj).tobytes() == \
            numpy.asanyarray(expected.dataobj).tobytes()
    assert results["correct_pa"].corrected == str(tmp_path / "work/sdc/correct_pa/pa_undist.nii.gz")
