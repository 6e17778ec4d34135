# Installs the build into a scratch prefix and checks the layout: pendra in
# bin/, the plug-in folder with libpendra.so, the GUI script and the help page
# under the names the plug-in's entry points return, and an installed pendra
# that finds its plug-in there.
# Run with -DBUILD_DIR=<build tree> -DSCRATCH=<empty directory to use>, and
# -DPYTHON, -DPYTHONDIR for the Python package (below).
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${SCRATCH}/prefix"
    RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB_RECURSE plugin_files RELATIVE "${SCRATCH}/prefix" "${SCRATCH}/prefix/*/libpendra.so")
list(LENGTH plugin_files count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one installed libpendra.so, found: ${plugin_files}")
endif()
get_filename_component(plugin_dir "${SCRATCH}/prefix/${plugin_files}" DIRECTORY)
foreach(file bin/pendra)
    if(NOT EXISTS "${SCRATCH}/prefix/${file}")
        message(FATAL_ERROR "missing ${file}")
    endif()
endforeach()
foreach(file PENDRA_v05.js PendraPluginHelp/index.html)
    if(NOT EXISTS "${plugin_dir}/${file}")
        message(FATAL_ERROR "missing ${file} next to the installed plug-in")
    endif()
endforeach()
# The installed program, away from the build tree, finds the installed plug-in.
file(WRITE "${SCRATCH}/notes.txt" "")
execute_process(COMMAND "${SCRATCH}/prefix/bin/pendra" check "${SCRATCH}/notes.txt"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT err STREQUAL
        "${SCRATCH}/notes.txt: not an FMR or DMR project or a NIfTI image\npendra check: 1 of 1 file cannot be used\n")
    message(FATAL_ERROR "installed pendra check: status ${status}, stderr: ${err}")
endif()
# With -DPYTHON=<interpreter> -DPYTHONDIR=<the package's folder under the
# prefix>: the installed Python package imports from there and estimates a
# small pair.
if(PYTHON)
    set(script [=[
import os, sys
import numpy
import pendra
prefix = os.path.realpath(sys.argv[1])
assert os.path.realpath(pendra.__file__).startswith(prefix), pendra.__file__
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
endif()
file(REMOVE_RECURSE "${SCRATCH}")
