# Installs the build into a scratch prefix and runs the installed package with
# the interpreter it was built for: it imports from the prefix's
# dist-packages, uses the installed plug-in, and estimates a small pair.
# Run with -DBUILD_DIR=<build tree> -DSCRATCH=<empty directory> -DPYTHON=<python>
# -DPYTHONDIR=<the package's folder under the prefix>.
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${SCRATCH}/prefix"
    RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()
set(script [=[
import os, sys
import numpy
import pendra
prefix = os.path.realpath(sys.argv[1])
assert os.path.realpath(pendra.__file__).startswith(prefix), pendra.__file__
plugin = os.path.realpath(pendra._pendra._plugin_path())
assert plugin.startswith(prefix) and os.path.isfile(plugin), plugin
shape = (16, 16, 4)
base = numpy.fromfunction(lambda i, j, k: numpy.exp(-((i - 8) ** 2 + (j - 8) ** 2) / 20.0), shape)
shifted = numpy.roll(base, 1, axis=1)
result = pendra.estimate((base.astype("f4"), numpy.eye(4)), (shifted.astype("f4"), numpy.eye(4)),
                         pe="j")
assert result.vdm_ap.shape == shape
]=])
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${SCRATCH}/prefix/${PYTHONDIR}"
        "${PYTHON}" -c "${script}" "${SCRATCH}/prefix"
    RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the installed package failed: ${err}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
