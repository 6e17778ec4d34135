// The kept spectra of Gaussian kernels, and the KernelReuse in force.
#include "kernelreuse.h"

#include <list>
#include <mutex>
#include <utility>

#include "gausskernels.h"

namespace {

// Sigmas are compared exactly, so widths differing in the last bit count as two kernels.
struct KernelKey {
    glm::ivec3 dims;
    glm::dvec3 sigma;
    glm::ivec3 order;

    bool operator==(const KernelKey& other) const {
        return dims == other.dims && sigma == other.sigma && order == other.order;
    }
};

}  // namespace

struct KernelReuse::Store {
    std::mutex mutex;
    // The most recently used first.
    std::list<std::pair<KernelKey, std::shared_ptr<const KernelSpectrum>>> kept;
};

namespace {

// Guards inForce alone and is released before a store's own mutex is taken, so a long transform
// does not hold up a KernelReuse starting or ending.
std::mutex inForceMutex;
// Weak, so that the spectra are not kept alive beyond their KernelReuse.
std::weak_ptr<KernelReuse::Store> inForce;

std::shared_ptr<KernelReuse::Store> storeInForce() {
    const std::lock_guard<std::mutex> lock(inForceMutex);
    return inForce.lock();
}

}  // namespace

KernelReuse::KernelReuse() : store_(std::make_shared<Store>()) {
    const std::lock_guard<std::mutex> lock(inForceMutex);
    outer_ = inForce;
    inForce = store_;
}

// Puts back what the constructor found, possibly nothing, so nested ones must end in reverse
// order.
KernelReuse::~KernelReuse() {
    const std::lock_guard<std::mutex> lock(inForceMutex);
    inForce = outer_;
}

std::shared_ptr<const KernelSpectrum> keptGaussianSpectrum(glm::ivec3 dims, glm::dvec3 sigma,
                                                           glm::ivec3 order) {
    // Shared ownership keeps the store alive until this request returns, even if its KernelReuse
    // ends meanwhile.
    const std::shared_ptr<KernelReuse::Store> store = storeInForce();
    if (!store) {
        return nullptr;
    }
    const KernelKey key{dims, sigma, order};
    // Held while a missing spectrum is made, so that two smoothings of the
    // same kernel at once transform it once.
    const std::lock_guard<std::mutex> lock(store->mutex);
    for (auto entry = store->kept.begin(); entry != store->kept.end(); ++entry) {
        if (entry->first == key) {
            // Relinks the entry at the front without copying it.
            store->kept.splice(store->kept.begin(), store->kept, entry);
            return store->kept.front().second;
        }
    }
    // If this throws, the list is still unchanged.
    auto spectrum = std::make_shared<const KernelSpectrum>(
        createGaussianKernel3D<float>(dims, sigma, order, true));
    store->kept.emplace_front(key, spectrum);
    // After requests A, B, C, D, A, a new E drops B. A caller still holding the dropped spectrum
    // keeps it alive.
    if (store->kept.size() > static_cast<std::size_t>(kMostKeptKernels)) {
        store->kept.pop_back();
    }
    return spectrum;
}
