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
// there are. Where FFTW's serial plan of the whole transform would treat a
// line otherwise than the parts do (it transforms batches of lines
// together), that plan runs instead, so the values are always those of the
// serial plan (tests/host/host_fft_test.cpp compares them byte for byte).
#include <fftw3.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

// Whether FFTW's plan transforms lines in batches whose size may change its
// arithmetic: a buffered step that copies lines into a buffer and transforms
// them there by a decomposition that spans the batch. FFTW sizes those
// batches by the number of lines, so a part and the whole could then differ.
// Buffering within the decomposition of one line (under a Cooley-Tukey
// step), and buffered batches that are transformed line by line, leave every
// line's arithmetic as it is. The plan's printed form nests each step's
// children in parentheses after its name.
bool buffersLines(fftwf_plan plan) {
    char* printed = fftwf_sprint_plan(plan);
    if (printed == nullptr) {
        return true;
    }
    const std::string text(printed);
    std::free(printed);
    struct Step {
        bool withinLine;        // under a Cooley-Tukey step of one line
        bool buffersOverLines;  // a buffered step over lines
        bool childSeen;
    };
    std::vector<Step> open;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ')') {
            if (!open.empty()) {
                open.pop_back();
            }
            continue;
        }
        if (text[i] != '(') {
            continue;
        }
        const std::size_t end = text.find_first_of(" \n()", i + 1);
        const std::string name = text.substr(i + 1, end == std::string::npos ? end : end - i - 1);
        Step* parent = open.empty() ? nullptr : &open.back();
        if (parent != nullptr && parent->buffersOverLines && !parent->childSeen) {
            // The buffered step's first child transforms the batch.
            parent->childSeen = true;
            if (name.find("vrank>=1") == std::string::npos) {
                return true;
            }
        }
        const bool withinLine =
            (parent != nullptr && parent->withinLine) || name.find("-ct-") != std::string::npos;
        open.push_back(
            Step{withinLine, !withinLine && name.find("buffered") != std::string::npos, false});
    }
    return false;
}

// A part's plan, and whether it buffers lines.
struct PartPlan {
    fftwf_plan plan = nullptr;
    bool buffered = false;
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
            fftwf_destroy_plan(entry.second.plan);
        }
    }

    // Planning is not thread-safe in FFTW; execution of a made plan is.
    PartPlan plan(const PassShape& shape, float* in, float* out, unsigned flags) {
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
        if (made == nullptr) {
            return PartPlan{};
        }
        const PartPlan planned{made, buffersLines(made)};
        plans_.emplace(key, planned);
        return planned;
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
    std::map<PartKey, PartPlan> plans_;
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
    bool buffered = false;  // whether any part's plan buffers lines
};

// Runs of about `length` of the indices [0, count), each but the last a
// multiple of kRunMultiple long and the last never a single index unless
// count is 1. A run then starts where the whole pass would have reached the
// same alignment and the same place in its groups of lines for the
// processor's vector instructions, and a lone line, which FFTW plans as a
// transform of its own with other arithmetic, only happens alone.
constexpr std::ptrdiff_t kRunMultiple = 8;

template <typename Run>
bool forRuns(std::ptrdiff_t count, std::ptrdiff_t length, Run run) {
    const std::ptrdiff_t step =
        std::max<std::ptrdiff_t>(1, (length + kRunMultiple - 1) / kRunMultiple) * kRunMultiple;
    for (std::ptrdiff_t first = 0; first < count;) {
        std::ptrdiff_t size = std::min(step, count - first);
        if (count - first - size == 1) {
            ++size;
        }
        if (!run(first, size)) {
            return false;
        }
        first += size;
    }
    return true;
}

// The pass in parts of whole lines, at least two of them a part when the
// pass has two: runs of outer indices when one outer index holds fewer
// points than a part should or only one line, else runs of inner indices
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
        const PartPlan planned = partPlans().plan(part, partIn, partOut, flags);
        if (planned.plan == nullptr) {
            return false;
        }
        pass.parts.push_back(Part{planned.plan, partIn, partOut});
        pass.buffered = pass.buffered || planned.buffered;
        return true;
    };
    const std::ptrdiff_t pointsPerOuter = shape.line.n * shape.inner.n;
    if (pointsPerOuter < kElementsPerPart || shape.inner.n == 1) {
        const std::ptrdiff_t outersPerPart = kElementsPerPart / pointsPerOuter;
        return forRuns(
            shape.outer.n,
            shape.inner.n == 1 ? std::max<std::ptrdiff_t>(2, outersPerPart) : outersPerPart,
            [&](std::ptrdiff_t first, std::ptrdiff_t size) {
                PassShape part = shape;
                part.outer.n = size;
                return addPart(part, first, 0);
            });
    }
    const std::ptrdiff_t linesPerPart =
        std::max<std::ptrdiff_t>(2, kElementsPerPart / shape.line.n);
    for (std::ptrdiff_t outer = 0; outer < shape.outer.n; ++outer) {
        const bool planned =
            forRuns(shape.inner.n, linesPerPart, [&](std::ptrdiff_t first, std::ptrdiff_t size) {
                PassShape part = shape;
                part.outer.n = 1;
                part.inner.n = size;
                return addPart(part, outer, first);
            });
        if (!planned) {
            return false;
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

// The plan handle given to the plug-in: the passes in the order they run,
// or FFTW's serial plan of the whole transform where the passes would not
// give its values.
struct Transform {
    Transform() = default;
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;
    ~Transform() {
        if (whole != nullptr) {
            fftwf_destroy_plan(whole);
        }
    }
    bool buffered() const {
        return std::any_of(passes.begin(), passes.end(),
                           [](const Pass& pass) { return pass.buffered; });
    }

    std::vector<Pass> passes;
    fftwf_plan whole = nullptr;
};

// Whether the passes stand in for FFTW's serial plan of a transform: only
// when neither that plan nor any part's plan buffers lines, since both then
// run every line through the same single-line arithmetic. Decided once for
// every shape, direction and alignment of the arrays.
using VerdictKey = std::tuple<bool, int, int, int, int, int, unsigned>;

class Verdicts {
  public:
    // 1: the passes, 0: the whole plan, -1: not decided yet.
    int find(const VerdictKey& key) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = verdicts_.find(key);
        return found == verdicts_.end() ? -1 : (found->second ? 1 : 0);
    }
    void add(const VerdictKey& key, bool passes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        verdicts_.emplace(key, passes);
    }

  private:
    std::mutex mutex_;
    std::map<VerdictKey, bool> verdicts_;
};

Verdicts& verdicts() {
    static Verdicts known;
    return known;
}

// Plans the passes with planPasses, or FFTW's whole plan with planWhole
// where the passes would not give the whole plan's values.
template <typename PlanPasses, typename PlanWhole>
void* planTransform(const VerdictKey& key, PlanPasses planPasses, PlanWhole planWhole) {
    auto transform = std::make_unique<Transform>();
    const int known = verdicts().find(key);
    if (known != 0) {
        if (!planPasses(*transform)) {
            return nullptr;
        }
        if (known == 1) {
            return transform.release();
        }
        const fftwf_plan whole = planWhole();
        if (whole == nullptr) {
            return nullptr;
        }
        const bool passes = !transform->buffered() && !buffersLines(whole);
        verdicts().add(key, passes);
        if (passes) {
            fftwf_destroy_plan(whole);
            return transform.release();
        }
        transform->passes.clear();
        transform->whole = whole;
        return transform.release();
    }
    transform->whole = planWhole();
    return transform->whole == nullptr ? nullptr : transform.release();
}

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

// A forward transform from real to complex, or an inverse one from complex
// to real: the rows between the two sides, and the columns and pillars in
// place on the complex side, before the rows for the inverse.
void* planThreeD(bool forward, int nz, int ny, int nx, float* real, float* complex,
                 unsigned flags) {
    if (nz < 1 || ny < 1 || nx < 1) {
        return nullptr;
    }
    const Passes passes = passesOf(nz, ny, nx, forward);
    float* in = forward ? real : complex;
    float* out = forward ? complex : real;
    return planTransform(
        VerdictKey{forward, nz, ny, nx, fftwf_alignment_of(in), fftwf_alignment_of(out), flags},
        [&](Transform& transform) {
            const auto complexPasses = [&] {
                return forward ? addPass(transform, passes.columns, complex, complex, flags) &&
                                     addPass(transform, passes.pillars, complex, complex, flags)
                               : addPass(transform, passes.pillars, complex, complex, flags) &&
                                     addPass(transform, passes.columns, complex, complex, flags);
            };
            return forward ? addPass(transform, passes.rows, in, out, flags) && complexPasses()
                           : complexPasses() && addPass(transform, passes.rows, in, out, flags);
        },
        [&] {
            auto* spectrum = reinterpret_cast<fftwf_complex*>(complex);
            return forward ? fftwf_plan_dft_r2c_3d(nz, ny, nx, real, spectrum, flags)
                           : fftwf_plan_dft_c2r_3d(nz, ny, nx, spectrum, real, flags);
        });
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
    return planThreeD(true, nz, ny, nx, in, out_complex, flags);
}

void* kt_fftwf_plan_dft_c2r_3d(int nz, int ny, int nx, float* in_complex, float* out,
                               unsigned flags) {
    return planThreeD(false, nz, ny, nx, out, in_complex, flags);
}

void kt_fftwf_execute(void* plan) {
    const Transform& transform = *static_cast<Transform*>(plan);
    if (transform.whole != nullptr) {
        fftwf_execute(transform.whole);
        return;
    }
    for (const Pass& pass : transform.passes) {
        runPass(pass);
    }
}

void kt_fftwf_destroy_plan(void* plan) {
    delete static_cast<Transform*>(plan);
}

}  // extern "C"
