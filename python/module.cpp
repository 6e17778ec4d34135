// pendra._pendra: the C++ side of the Python package. Takes images as paths
// or as the bytes of .nii files, runs the command's route with the global
// interpreter lock released, and raises the package's error classes with the
// command's messages.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include <cstring>

#include "calls.h"
#include "nifti_conversion.h"
#include "openproject.h"

namespace py = pybind11;
using namespace pendra::python;

namespace {

// A path (str or os.PathLike) or the bytes of a .nii file.
ImageInput imageInput(const py::object& image, const std::string& name) {
    // Which of path and bytes is filled decides the route later, since an empty path is what marks
    // an image as in memory.
    ImageInput input;
    if (py::isinstance<py::bytes>(image)) {
        // The view points into the Python object. The bytes are copied out of it, because the task
        // runs without the interpreter lock and must not depend on Python's memory.
        const std::string_view bytes = image.cast<py::bytes>();
        input.bytes.assign(bytes.begin(), bytes.end());
        input.name = name;
        return input;
    }
    // os.fspath raises TypeError for an object that is no path, so other types, such as an array,
    // are refused here.
    input.path = py::module_::import("os").attr("fspath")(image).cast<std::string>();
    input.name = input.path;
    return input;
}

// The thread count as the command takes it (--threads, 1 to 4096).
std::optional<int> checkedThreads(std::optional<int> threads) {
    // None passes and leaves the choice to the engine. An explicit 0 is refused, although 0 is how
    // the request itself writes "not chosen".
    if (threads && (*threads < 1 || *threads > 4096)) {
        throw UsageError("threads is a whole number from 1 to 4096, not " +
                         std::to_string(*threads));
    }
    return threads;
}

// The length is passed along because image data contains zero bytes, at which a plain C string
// would end.
py::bytes toPython(const std::vector<unsigned char>& bytes) {
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The bytes of a .nii file, or the volumes of a project as one array (x, y,
// z and, for several volumes, t) with the voxel size.
py::object toPython(const ResultImage& image) {
    // Non-empty NIfTI bytes win. Without them there must be at least one volume, as the first one
    // gives the extents.
    if (!image.nifti.empty()) {
        return toPython(image.nifti);
    }
    const glm::ivec3 extents = image.volumes.front().dimensions();
    // One volume of 64 x 64 x 30 gives the shape (64, 64, 30); ten of them give (64, 64, 30, 10).
    std::vector<py::ssize_t> shape = {extents.x, extents.y, extents.z};
    if (image.volumes.size() > 1) {
        shape.push_back(static_cast<py::ssize_t>(image.volumes.size()));
    }
    // In Fortran order x runs fastest and t slowest, so each volume is one unbroken stretch of the
    // array and can be copied whole.
    py::array_t<float, py::array::f_style> values(shape);
    float* destination = values.mutable_data();
    for (const Volume<float>& volume : image.volumes) {
        // The array was sized from the first volume, so the volumes must all have its extents. For
        // 64 x 64 x 30 the destination moves on by 122880 values a volume.
        std::memcpy(destination, volume.data(), sizeof(float) * volume.size());
        destination += volume.size();
    }
    return py::make_tuple(values,
                          py::make_tuple(image.voxelSize.x, image.voxelSize.y, image.voxelSize.z));
}

// A sidecar's facts under their BIDS keys, and back.
py::object toPython(const std::optional<pendra::Sidecar>& sidecar) {
    // No sidecar at all is None, while a sidecar that lacks a fact gives a dictionary without that
    // key. Callers can tell the two apart.
    if (!sidecar) {
        return py::none();
    }
    py::dict keys;
    if (sidecar->phaseEncoding) {
        keys["PhaseEncodingDirection"] = pendra::toString(*sidecar->phaseEncoding);
    }
    if (sidecar->phaseEncodingAxis) {
        // Made into a text of one character, the form that sidecarOf takes back.
        keys["PhaseEncodingAxis"] = std::string(1, *sidecar->phaseEncodingAxis);
    }
    if (sidecar->totalReadoutTime) {
        keys["TotalReadoutTime"] = *sidecar->totalReadoutTime;
    }
    if (sidecar->units) {
        keys["Units"] = *sidecar->units;
    }
    return keys;
}

// The inverse of the dictionary above, for a map in memory. Absent keys leave their facts unset,
// and keys other than these four are ignored.
pendra::Sidecar sidecarOf(const py::dict& keys, const std::string& name) {
    pendra::Sidecar sidecar;
    // Not a file that exists, but a label under which messages can speak of this sidecar.
    sidecar.path = name + " (its sidecar)";
    try {
        if (keys.contains("PhaseEncodingDirection")) {
            sidecar.phaseEncoding =
                pendra::parsePhaseEncoding(keys["PhaseEncodingDirection"].cast<std::string>());
        }
        if (keys.contains("PhaseEncodingAxis")) {
            const std::string axis = keys["PhaseEncodingAxis"].cast<std::string>();
            // A text of another length leaves the axis unset instead of failing.
            if (axis.size() == 1) {
                sidecar.phaseEncodingAxis = axis[0];
            }
        }
        if (keys.contains("TotalReadoutTime")) {
            sidecar.totalReadoutTime = keys["TotalReadoutTime"].cast<double>();
        }
        if (keys.contains("Units")) {
            sidecar.units = keys["Units"].cast<std::string>();
        }
    } catch (const std::exception& problem) {
        // A value of the wrong type, such as a list for the readout time, fails in its cast. The
        // caller gets it as a usage error that names the map.
        throw UsageError("the sidecar of " + name + " cannot be used: " + problem.what());
    }
    return sidecar;
}

// Both branches are wrapped as py::object because the conditional needs one common type.
py::object textOrNone(const std::string& text) {
    return text.empty() ? py::object(py::none()) : py::object(py::str(text));
}

// The keys are what Python callers look up, so renaming one changes the package's interface. An
// empty measure becomes None, while the numbers are passed on as they stand.
py::dict figuresOf(const report::LogSummary& summary) {
    py::dict figures;
    figures["original_ssd"] = summary.originalSsd;
    figures["column_wise_ssd"] = summary.columnWiseSsd;
    figures["transport_ssd"] = summary.transportSsd;
    figures["measure"] = textOrNone(summary.measure);
    figures["smoothed"] = summary.smoothed;
    // The levels keep the order they have in the summary.
    py::list levels;
    for (const report::LevelFigures& level : summary.levels) {
        py::dict entry;
        entry["sigma"] = level.sigma;
        entry["repairs"] = level.repairs;
        entry["after"] = level.after;
        levels.append(entry);
    }
    figures["levels"] = levels;
    figures["other_measure"] = textOrNone(summary.otherMeasure);
    figures["other_after"] = summary.otherAfter;
    figures["processor_seconds"] = summary.processorSeconds;
    figures["verdict"] = summary.verdict;
    return figures;
}

}  // namespace

PYBIND11_MODULE(_pendra, module) {
    module.doc() = "The estimate and apply of the pendra command, in process.";
    module.attr("__version__") = PENDRA_VERSION;

    // The classes are the package's (pendra/__init__.py), where they have
    // the standard classes they also are among their bases.
    py::register_exception_translator([](std::exception_ptr raised) {
        // Looks the class up when an error is raised, so the package's classes need not exist yet
        // while this module loads. Python copies the message, so the temporary text may go right
        // after the call.
        const auto raise = [](const char* kind, const std::exception& problem) {
            const py::object type = py::module_::import("pendra").attr(kind);
            PyErr_SetString(type.ptr(), keywordsFor(problem.what()).c_str());
        };
        try {
            // The handlers run from the derived class to its base: PhaseEncodingError is a
            // UsageError, and the four kinds are all runtime errors. In another order the more
            // general class would be raised. What no handler takes leaves this function, and
            // pybind11 offers it to the next translator.
            std::rethrow_exception(raised);
        } catch (const PhaseEncodingError& problem) {
            raise("PhaseEncodingError", problem);
        } catch (const UsageError& problem) {
            raise("UsageError", problem);
        } catch (const InputError& problem) {
            raise("InputError", problem);
        } catch (const TaskError& problem) {
            raise("TaskError", problem);
        } catch (const std::bad_alloc&) {
            // Handed on to pybind11, which raises Python's MemoryError.
            throw;
        } catch (const std::runtime_error& problem) {
            // The rest of the runtime errors, among them the startup failure that translated
            // passes on as a plain one.
            raise("Error", problem);
        }
    });

    // No constructor is bound, so Python gets these objects from estimate. The properties with a
    // function convert anew at each access: reading vdm_ap twice makes two copies of the image, so
    // a caller does well to keep the first. report_html releases the interpreter lock for its
    // whole run, because it may have to wait for another task, and the other Python threads would
    // stand still meanwhile.
    py::class_<EstimateOutcome>(module, "EstimateOutcome")
        .def_property_readonly(
            "vdm_ap", [](const EstimateOutcome& outcome) { return toPython(outcome.vdmAp); })
        .def_property_readonly(
            "vdm_pa", [](const EstimateOutcome& outcome) { return toPython(outcome.vdmPa); })
        .def_property_readonly("fieldmap",
                               [](const EstimateOutcome& outcome) -> py::object {
                                   // The return type is spelled out in this and the next optional
                                   // properties because the two returns have different types or
                                   // could come to have them.
                                   if (!outcome.fieldmap) {
                                       return py::none();
                                   }
                                   return toPython(*outcome.fieldmap);
                               })
        .def_readonly("log", &EstimateOutcome::log)
        .def_property_readonly(
            "figures", [](const EstimateOutcome& outcome) { return figuresOf(outcome.figures); })
        .def_property_readonly("sidecars",
                               [](const EstimateOutcome& outcome) {
                                   // The keys of the two maps are present even when their value is
                                   // None; the field's key appears only when there is a field.
                                   py::dict sidecars;
                                   sidecars["vdm_ap"] = toPython(outcome.vdmAp.sidecar);
                                   sidecars["vdm_pa"] = toPython(outcome.vdmPa.sidecar);
                                   if (outcome.fieldmap) {
                                       sidecars["fieldmap"] = toPython(outcome.fieldmap->sidecar);
                                   }
                                   return sidecars;
                               })
        .def_property_readonly("motion",
                               [](const EstimateOutcome& outcome) -> py::object {
                                   // None says that no motion was estimated, which differs from an
                                   // estimated motion of zero.
                                   if (!outcome.motion) {
                                       return py::none();
                                   }
                                   const RigidMotion& motion = *outcome.motion;
                                   py::dict values;
                                   values["translation_mm"] =
                                       py::make_tuple(motion.translation.x, motion.translation.y,
                                                      motion.translation.z);
                                   values["rotation_degrees"] = py::make_tuple(
                                       motion.rotation.x, motion.rotation.y, motion.rotation.z);
                                   return values;
                               })
        .def_property_readonly("reliability",
                               [](const EstimateOutcome& outcome) -> py::object {
                                   // None when the outcome holds no judgement, so Python code must
                                   // test for it before it reads "reliable".
                                   if (!outcome.reliability) {
                                       return py::none();
                                   }
                                   const Reliability& reliability = *outcome.reliability;
                                   py::dict values;
                                   values["reliable"] = reliability.reliable;
                                   values["ncc"] = reliability.ncc;
                                   values["disagreement"] = reliability.disagreement;
                                   values["reason"] = reliability.reason;
                                   return values;
                               })
        .def_readonly("seconds", &EstimateOutcome::seconds)
        .def_readonly("written", &EstimateOutcome::written)
        .def_property_readonly("files",
                               [](const EstimateOutcome& outcome) {
                                   // The paths of the two maps are listed even when empty, whereas
                                   // the field and the motion are left out if no file was written
                                   // for them.
                                   py::dict files;
                                   files["vdm_ap"] = outcome.vdmApFile;
                                   files["vdm_pa"] = outcome.vdmPaFile;
                                   if (!outcome.fieldmapFile.empty()) {
                                       files["fieldmap"] = outcome.fieldmapFile;
                                   }
                                   if (!outcome.motionFile.empty()) {
                                       files["motion"] = outcome.motionFile;
                                   }
                                   return files;
                               })
        .def("report_html", &EstimateOutcome::reportHtml, py::call_guard<py::gil_scoped_release>());

    // The command's files as the command reads them, for the tests.
    module.def("_read_map_file", [](const std::string& path) {
        // Wrapped as a result so that the conversion above can be reused. The voxel size is not
        // filled in, so the second part of the tuple reads (1.0, 1.0, 1.0) whatever the map.
        ResultImage image;
        image.volumes.push_back(pendra::readMapFile(path));
        return toPython(image);
    });
    module.def("_read_project", [](const std::string& path) {
        ResultImage image;
        image.volumes = pendra::readProjectVolumes(path);
        // The volumes come without a voxel size, so the project is opened once more for its header
        // alone.
        image.voxelSize = openProject(path, ProjectData::HeaderOnly).voxelSize();
        return toPython(image);
    });

    module.def(
        "estimate",
        [](const py::object& ap, const py::object& pa, std::optional<std::string> pe,
           std::optional<double> readoutTime, const std::string& measure, bool jacobian,
           std::optional<std::string> algorithm, std::optional<int> volumeAp,
           std::optional<int> volumePa, bool motion, std::optional<int> threads,
           std::optional<std::string> outputFolder) {
            // The whole call is filled from the Python arguments while the interpreter lock is
            // still held; nothing below the release may touch a Python object.
            EstimateCall call;
            call.ap = imageInput(ap, "ap");
            call.pa = imageInput(pa, "pa");
            call.phaseEncoding = std::move(pe);
            call.readoutTime = readoutTime;
            // Checked here because the call carries an enumeration, in which a wrong text could no
            // longer be seen. The algorithm stays a text and is checked in requestOf.
            if (measure != "ncc" && measure != "ssd") {
                throw UsageError("measure is \"ncc\" or \"ssd\", not \"" + measure + "\"");
            }
            call.measure = measure == "ncc" ? Measure::Ncc : Measure::Ssd;
            call.jacobian = jacobian;
            call.algorithm = std::move(algorithm);
            call.volumeAp = volumeAp.value_or(0);
            call.volumePa = volumePa.value_or(0);
            // Naming either volume, even volume 0, switches from all volumes to one. With
            // volume_pa=2 alone, AP uses volume 0 and PA volume 2; with neither given the zeros
            // are mere placeholders.
            call.oneVolume = volumeAp.has_value() || volumePa.has_value();
            call.motion = motion;
            call.threads = checkedThreads(threads);
            call.outputFolder = outputFolder.value_or(std::string());
            // Lets other Python threads run during the estimate. The lock is taken back when this
            // object goes, also when an exception passes, so the outcome's conversion and the
            // error translator both run with it held.
            py::gil_scoped_release released;
            return estimate(call);
        },
        py::arg("ap"), py::arg("pa"), py::kw_only(), py::arg("pe") = py::none(),
        py::arg("readout_time") = py::none(), py::arg("measure") = "ncc",
        py::arg("jacobian") = true, py::arg("algorithm") = py::none(),
        py::arg("volume_ap") = py::none(), py::arg("volume_pa") = py::none(),
        py::arg("motion") = true, py::arg("threads") = py::none(),
        py::arg("output_folder") = py::none());

    module.def(
        "apply",
        [](const py::object& map, const std::vector<py::object>& series,
           std::optional<std::string> pe, std::optional<double> readoutTime, bool jacobian,
           std::optional<int> threads, std::optional<std::string> outputFolder,
           std::optional<py::dict> mapSidecar) {
            ApplyCall call;
            call.map = imageInput(map, "map");
            // Read now, while the interpreter lock is held, into a plain structure that the task
            // can use without it.
            if (mapSidecar) {
                call.mapSidecar = sidecarOf(*mapSidecar, call.map.name);
            }
            for (std::size_t i = 0; i < series.size(); ++i) {
                // The number, counted from 0, names a series given as bytes in messages; a series
                // given as a path goes by that path.
                call.series.push_back(imageInput(series[i], "series " + std::to_string(i)));
            }
            call.phaseEncoding = std::move(pe);
            call.readoutTime = readoutTime;
            call.jacobian = jacobian;
            call.threads = checkedThreads(threads);
            call.outputFolder = outputFolder.value_or(std::string());
            // Declared outside the block so that it outlives the release. Unlike estimate, this
            // function builds Python objects from the outcome itself, and for that the interpreter
            // lock must be back.
            ApplyOutcome outcome;
            {
                py::gil_scoped_release released;
                outcome = apply(call);
            }
            // In the order of the series: bytes for each NIfTI image, or a tuple of array and
            // voxel size for each project.
            py::list images;
            for (const ResultImage& image : outcome.corrected) {
                images.append(toPython(image));
            }
            return py::make_tuple(images, outcome.correctedFiles);
        },
        py::arg("map"), py::arg("series"), py::kw_only(), py::arg("pe") = py::none(),
        py::arg("readout_time") = py::none(), py::arg("jacobian") = true,
        py::arg("threads") = py::none(), py::arg("output_folder") = py::none(),
        py::arg("map_sidecar") = py::none());
}
