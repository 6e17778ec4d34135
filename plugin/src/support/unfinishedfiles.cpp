// The process-wide list of unfinished files; see unfinishedfiles.h.
#include "unfinishedfiles.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

namespace unfinished {
namespace {

struct Listing {
    std::uint64_t number;
    std::string path;
    PathKind kind;
};

struct List {
    std::recursive_mutex lock;
    std::vector<Listing> listings;
    std::uint64_t lastNumber = 0;
};

// Never destroyed: a thread may reach for it while the program's statics
// are going away. It lies in static storage, and an empty list holds no heap
// memory (drop gives it back), so a plug-in unloaded between tasks leaves
// nothing allocated behind it.
List& theList() {
    alignas(List) static unsigned char storage[sizeof(List)];
    static List* const list = new (storage) List;
    return *list;
}

}  // namespace

std::unique_lock<std::recursive_mutex> hold() {
    return std::unique_lock<std::recursive_mutex>(theList().lock);
}

std::uint64_t add(const std::string& path, PathKind kind) {
    List& list = theList();
    const std::lock_guard<std::recursive_mutex> held(list.lock);
    list.listings.push_back({++list.lastNumber, path, kind});
    return list.lastNumber;
}

void drop(std::uint64_t listing) {
    if (listing == 0) {
        return;
    }
    List& list = theList();
    const std::lock_guard<std::recursive_mutex> held(list.lock);
    const auto found =
        std::find_if(list.listings.begin(), list.listings.end(),
                     [listing](const Listing& entry) { return entry.number == listing; });
    if (found != list.listings.end()) {
        list.listings.erase(found);
    }
    if (list.listings.empty()) {
        std::vector<Listing>().swap(list.listings);
    }
}

void removeAll() {
    List& list = theList();
    const std::lock_guard<std::recursive_mutex> held(list.lock);
    // The latest first: a file inside a folder listed before it goes before
    // the folder, and a staging root after the session folders in it.
    for (auto entry = list.listings.rbegin(); entry != list.listings.rend(); ++entry) {
        std::error_code ignored;
        switch (entry->kind) {
            case PathKind::File:
            case PathKind::EmptyFolder:
                std::filesystem::remove(entry->path, ignored);
                break;
            case PathKind::Tree:
                // Again while a file that another thread was making as the
                // folder went keeps it from going.
                for (int attempt = 0; attempt < 10; ++attempt) {
                    std::filesystem::remove_all(entry->path, ignored);
                    if (!std::filesystem::exists(entry->path, ignored)) {
                        break;
                    }
                }
                break;
        }
    }
    list.listings.clear();
}

}  // namespace unfinished
