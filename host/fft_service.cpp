// The stand-in host's FFT service: the six kt_fftwf_* entry points that the
// plug-in binds by name from the main program, on the single-precision FFTW3
// library. Complex arrays travel as float pointers (pairs of floats, real
// part first), which is FFTW's own fftwf_complex layout.
//
// A 3-D transform runs as the three passes of one-dimensional transforms
// that FFTW's own plan of it makes: the real transforms of the rows along x,
// then the complex transforms along y, then along z (the other way round
// for the inverse). Each pass is cut into parts of whole lines by the
// dimensions alone, and the parts run side by side on the calling thread's
// TBB arena, so a caller that limits its own threads limits these too. Every
// line takes the same arithmetic whichever thread runs it and however many
// there are, and the values are those of FFTW's serial plan of the whole
// transform (tests/host/host_fft_test.cpp compares them byte for byte).
#include <fftw3.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

static_assert(sizeof(fftwf_complex) == 2 * sizeof(float), "complex values are two floats");

namespace {

// Lines per part: enough elements to be worth a task, and the same cut for
// every call on the same dimensions.
constexpr std::ptrdiff_t kElementsPerPart = 1 << 13;

enum class PassKind { RealForward, RealInverse, ComplexForward, ComplexInverse };

// An axis of the index space: `n` indices, `in` and `out` elements apart on
// the input and the output side (floats on a real side, complex values on a
// complex one).
struct Axis {
    std::ptrdiff_t n;
    std::ptrdiff_t in;
    std::ptrdiff_t out;
};

// One pass: transforms of `line.n` points along `line`, one for each index
// of the outer and the inner vector axes.
struct PassShape {
    PassKind kind;
    Axis line;
    Axis outer;
    Axis inner;
};

// FFTW plans of the parts, kept for the life of the process: planning a part
// anew for every transform would cost more than the part's work. A part's
// plan depends on its shape and on the alignment of its arrays, which FFTW's
// new-array execution requires to be the planned one.
using PartKey = std::tuple<int, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t,
                           std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t,
                           std::ptrdiff_t, int, int, bool, unsigned>;

class PartPlans {
  public:
    PartPlans() = default;
    PartPlans(const PartPlans&) = delete;
    PartPlans& operator=(const PartPlans&) = delete;
    ~PartPlans() {
        for (auto& entry : plans_) {
            fftwf_destroy_plan(entry.second);
        }
    }

    // Planning is not thread-safe in FFTW; execution of a made plan is.
    fftwf_plan plan(const PassShape& shape, float* in, float* out, unsigned flags) {
        const PartKey key{static_cast<int>(shape.kind),
                          shape.line.n,
                          shape.line.in,
                          shape.line.out,
                          shape.outer.n,
                          shape.outer.in,
                          shape.outer.out,
                          shape.inner.n,
                          shape.inner.in,
                          shape.inner.out,
                          fftwf_alignment_of(in),
                          fftwf_alignment_of(out),
                          in == out,
                          flags};
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = plans_.find(key);
        if (found != plans_.end()) {
            return found->second;
        }
        const fftwf_plan made = make(shape, in, out, flags);
        if (made != nullptr) {
            plans_.emplace(key, made);
        }
        return made;
    }

  private:
    static fftwf_plan make(const PassShape& shape, float* in, float* out, unsigned flags) {
        const auto dim = [](const Axis& axis) { return fftwf_iodim64{axis.n, axis.in, axis.out}; };
        const fftwf_iodim64 line[1] = {dim(shape.line)};
        const fftwf_iodim64 vector[2] = {dim(shape.outer), dim(shape.inner)};
        auto* complexIn = reinterpret_cast<fftwf_complex*>(in);
        auto* complexOut = reinterpret_cast<fftwf_complex*>(out);
        switch (shape.kind) {
            case PassKind::RealForward:
                return fftwf_plan_guru64_dft_r2c(1, line, 2, vector, in, complexOut, flags);
            case PassKind::RealInverse:
                return fftwf_plan_guru64_dft_c2r(1, line, 2, vector, complexIn, out, flags);
            case PassKind::ComplexForward:
            case PassKind::ComplexInverse:
                return fftwf_plan_guru64_dft(
                    1, line, 2, vector, complexIn, complexOut,
                    shape.kind == PassKind::ComplexForward ? FFTW_FORWARD : FFTW_BACKWARD, flags);
        }
        return nullptr;
    }

    std::mutex mutex_;
    std::map<PartKey, fftwf_plan> plans_;
};

PartPlans& partPlans() {
    static PartPlans plans;
    return plans;
}

bool isReal(PassKind kind, bool inputSide) {
    return inputSide ? kind == PassKind::RealForward : kind == PassKind::RealInverse;
}

// A planned part: FFTW's plan for it and its arrays.
struct Part {
    fftwf_plan plan;
    float* in;
    float* out;
};

void executePart(PassKind kind, const Part& part) {
    switch (kind) {
        case PassKind::RealForward:
            fftwf_execute_dft_r2c(part.plan, part.in, reinterpret_cast<fftwf_complex*>(part.out));
            return;
        case PassKind::RealInverse:
            fftwf_execute_dft_c2r(part.plan, reinterpret_cast<fftwf_complex*>(part.in), part.out);
            return;
        case PassKind::ComplexForward:
        case PassKind::ComplexInverse:
            fftwf_execute_dft(part.plan, reinterpret_cast<fftwf_complex*>(part.in),
                              reinterpret_cast<fftwf_complex*>(part.out));
            return;
    }
}

struct Pass {
    PassKind kind;
    std::vector<Part> parts;
};

// The pass in parts of whole lines: runs of outer indices when one outer
// index holds fewer points than a part should, else runs of inner indices
// within each outer one.
bool planPass(Pass& pass, const PassShape& shape, float* in, float* out, unsigned flags) {
    pass.kind = shape.kind;
    // Floats per step along an axis, on each side.
    const std::ptrdiff_t inScale = isReal(shape.kind, true) ? 1 : 2;
    const std::ptrdiff_t outScale = isReal(shape.kind, false) ? 1 : 2;
    const auto addPart = [&](const PassShape& part, std::ptrdiff_t outerFirst,
                             std::ptrdiff_t innerFirst) {
        float* partIn = in + inScale * (outerFirst * shape.outer.in + innerFirst * shape.inner.in);
        float* partOut =
            out + outScale * (outerFirst * shape.outer.out + innerFirst * shape.inner.out);
        const fftwf_plan plan = partPlans().plan(part, partIn, partOut, flags);
        if (plan == nullptr) {
            return false;
        }
        pass.parts.push_back(Part{plan, partIn, partOut});
        return true;
    };
    const std::ptrdiff_t pointsPerOuter = shape.line.n * shape.inner.n;
    if (pointsPerOuter < kElementsPerPart) {
        const std::ptrdiff_t perPart =
            std::max<std::ptrdiff_t>(1, kElementsPerPart / pointsPerOuter);
        for (std::ptrdiff_t first = 0; first < shape.outer.n; first += perPart) {
            PassShape part = shape;
            part.outer.n = std::min(perPart, shape.outer.n - first);
            if (!addPart(part, first, 0)) {
                return false;
            }
        }
        return true;
    }
    const std::ptrdiff_t perPart = std::max<std::ptrdiff_t>(1, kElementsPerPart / shape.line.n);
    for (std::ptrdiff_t outer = 0; outer < shape.outer.n; ++outer) {
        for (std::ptrdiff_t first = 0; first < shape.inner.n; first += perPart) {
            PassShape part = shape;
            part.outer.n = 1;
            part.inner.n = std::min(perPart, shape.inner.n - first);
            if (!addPart(part, outer, first)) {
                return false;
            }
        }
    }
    return true;
}

void runPass(const Pass& pass) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pass.parts.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t p = range.begin(); p != range.end(); ++p) {
                              executePart(pass.kind, pass.parts[p]);
                          }
                      });
}

// The plan handle given to the plug-in: the passes in the order they run.
struct Transform {
    std::vector<Pass> passes;
};

bool addPass(Transform& transform, const PassShape& shape, float* in, float* out, unsigned flags) {
    // A pass along an axis of one point is the identity, and FFTW leaves it
    // out too; the real pass always runs, since it changes the layout.
    if (shape.line.n == 1 && !isReal(shape.kind, true) && !isReal(shape.kind, false)) {
        return true;
    }
    Pass pass;
    if (!planPass(pass, shape, in, out, flags)) {
        return false;
    }
    transform.passes.push_back(std::move(pass));
    return true;
}

// The passes of an nz x ny x nx transform whose complex side is nz x ny x nc.
struct Passes {
    PassShape rows;     // along x
    PassShape columns;  // along y, in place on the complex side
    PassShape pillars;  // along z, in place on the complex side
};

Passes passesOf(int nz, int ny, int nx, bool forward) {
    const std::ptrdiff_t nc = nx / 2 + 1;
    const std::ptrdiff_t plane = ny * nc;
    const PassKind complexKind = forward ? PassKind::ComplexForward : PassKind::ComplexInverse;
    const Axis none{1, 0, 0};
    const std::ptrdiff_t realRow = nx;
    Passes passes;
    passes.rows = forward
                      ? PassShape{PassKind::RealForward, Axis{nx, 1, 1},
                                  Axis{static_cast<std::ptrdiff_t>(nz) * ny, realRow, nc}, none}
                      : PassShape{PassKind::RealInverse, Axis{nx, 1, 1},
                                  Axis{static_cast<std::ptrdiff_t>(nz) * ny, nc, realRow}, none};
    passes.columns =
        PassShape{complexKind, Axis{ny, nc, nc}, Axis{nz, plane, plane}, Axis{nc, 1, 1}};
    passes.pillars = PassShape{complexKind, Axis{nz, plane, plane}, Axis{plane, 1, 1}, none};
    return passes;
}

void* finished(std::unique_ptr<Transform> transform, bool planned) {
    return planned ? transform.release() : nullptr;
}

}  // namespace

extern "C" {

void* kt_fftwf_malloc(std::size_t bytes) {
    return fftwf_malloc(bytes);
}

void kt_fftwf_free(void* memory) {
    fftwf_free(memory);
}

void* kt_fftwf_plan_dft_r2c_3d(int nz, int ny, int nx, float* in, float* out_complex,
                               unsigned flags) {
    if (nz < 1 || ny < 1 || nx < 1) {
        return nullptr;
    }
    const Passes passes = passesOf(nz, ny, nx, true);
    auto transform = std::make_unique<Transform>();
    const bool planned = addPass(*transform, passes.rows, in, out_complex, flags) &&
                         addPass(*transform, passes.columns, out_complex, out_complex, flags) &&
                         addPass(*transform, passes.pillars, out_complex, out_complex, flags);
    return finished(std::move(transform), planned);
}

void* kt_fftwf_plan_dft_c2r_3d(int nz, int ny, int nx, float* in_complex, float* out,
                               unsigned flags) {
    if (nz < 1 || ny < 1 || nx < 1) {
        return nullptr;
    }
    const Passes passes = passesOf(nz, ny, nx, false);
    auto transform = std::make_unique<Transform>();
    const bool planned = addPass(*transform, passes.pillars, in_complex, in_complex, flags) &&
                         addPass(*transform, passes.columns, in_complex, in_complex, flags) &&
                         addPass(*transform, passes.rows, in_complex, out, flags);
    return finished(std::move(transform), planned);
}

void kt_fftwf_execute(void* plan) {
    for (const Pass& pass : static_cast<Transform*>(plan)->passes) {
        runPass(pass);
    }
}

void kt_fftwf_destroy_plan(void* plan) {
    delete static_cast<Transform*>(plan);
}

}  // extern "C"
