"""Fixtures of the module's tests: the pendra command of the same build, and a
small phantom pair on disk."""

import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import phantom  # noqa: E402


def run_pendra(*arguments):
    """Runs the pendra command of the build (PENDRA_EXE); its standard output."""
    completed = subprocess.run(
        [os.environ["PENDRA_EXE"], *map(str, arguments)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


def run_pendra_failing(*arguments, status=None):
    """Runs the pendra command, which fails (or ends with status); its standard error."""
    completed = subprocess.run(
        [os.environ["PENDRA_EXE"], *map(str, arguments)],
        capture_output=True,
        text=True,
        check=False,
    )
    if status is None:
        assert completed.returncode != 0, completed.stdout
    else:
        assert completed.returncode == status, completed.stderr
    return completed.stderr


@pytest.fixture
def pair(tmp_path):
    """ap.nii.gz and pa.nii.gz with sidecars (phase encoding j and j-, readout time)."""
    return phantom.write_pair(tmp_path)
