// Loading a plug-in library and driving one plug-in object, as the host does:
// the seven entry points by name, then createPlugin, initPlugin, execute and
// deletion through the virtual destructor.
#include <dlfcn.h>

#include <stdexcept>
#include <utility>

#include "standin_host.h"

namespace talvern {
namespace {

// dlerror returns null when no error is pending and clears the error it reports. The text is
// copied because a later loader call may overwrite it.
std::string loader_error() {
    const char* error = dlerror();
    return error == nullptr ? std::string("unknown loader error") : std::string(error);
}

// The function type is deduced from the member passed in, so the cast always matches the pointer
// that receives the address.
template <typename Function>
void bind_entry_point(void* handle, const std::string& path, const char* name, Function& function) {
    // Clears an older error, so that the text fetched after a failed lookup belongs to this
    // lookup.
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        // The text is taken before dlclose, which could replace it. The handle has to be closed
        // here because the destructor does not run for a constructor that throws.
        const std::string error = loader_error();
        dlclose(handle);
        throw std::runtime_error("plug-in library \"" + path + "\" has no entry point \"" + name +
                                 "\": " + error);
    }
    function = reinterpret_cast<Function>(address);
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    // RTLD_NOW resolves the undefined symbols at once, so a plug-in that needs a missing host
    // function fails here and not in the middle of a call. RTLD_LOCAL keeps its symbols from being
    // used to resolve libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error("cannot load plug-in library \"" + path + "\": " + loader_error());
    }
    bind_entry_point(handle, path, "createPlugin", createPlugin_);
    bind_entry_point(handle, path, "getPluginName", getPluginName_);
    bind_entry_point(handle, path, "getPluginDescription", getPluginDescription_);
    bind_entry_point(handle, path, "getAuthor", getAuthor_);
    bind_entry_point(handle, path, "getHelpFile", getHelpFile_);
    bind_entry_point(handle, path, "getPluginVersion", getPluginVersion_);
    bind_entry_point(handle, path, "getGUIScript", getGUIScript_);
    // Stored last, once all seven names are bound, so a constructed library has every entry point.
    handle_ = handle;
}

// Closing may unload the code, so objects created by the library must be deleted first. A
// PluginInstance does not keep its library open; the caller has to let the library outlive it.
PluginLibrary::~PluginLibrary() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

// The null handle left in the source marks it as moved from: its destructor then closes nothing,
// and require_open refuses its calls although the function pointers are still set.
PluginLibrary::PluginLibrary(PluginLibrary&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      createPlugin_(other.createPlugin_),
      getPluginName_(other.getPluginName_),
      getPluginDescription_(other.getPluginDescription_),
      getAuthor_(other.getAuthor_),
      getHelpFile_(other.getHelpFile_),
      getPluginVersion_(other.getPluginVersion_),
      getGUIScript_(other.getGUIScript_) {}

PluginLibrary& PluginLibrary::operator=(PluginLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            // The library held so far is closed before the new one is taken over, so instances
            // made from it must be gone by then.
            dlclose(handle_);
        }
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        createPlugin_ = other.createPlugin_;
        getPluginName_ = other.getPluginName_;
        getPluginDescription_ = other.getPluginDescription_;
        getAuthor_ = other.getAuthor_;
        getHelpFile_ = other.getHelpFile_;
        getPluginVersion_ = other.getPluginVersion_;
        getGUIScript_ = other.getGUIScript_;
    }
    return *this;
}

namespace {
void require_open(void* handle) {
    if (handle == nullptr) {
        throw std::logic_error("the plug-in library has been moved from");
    }
}
}  // namespace

// Ownership of the object passes to the caller, normally a PluginInstance, which also handles a
// null result.
TNKTPluginInterface* PluginLibrary::createPlugin() const {
    require_open(handle_);
    return createPlugin_();
}
// The pointer from the plug-in is passed on without a copy or a null check; the same holds for the
// other text getters.
const char* PluginLibrary::getPluginName() const {
    require_open(handle_);
    return getPluginName_();
}
const char* PluginLibrary::getPluginDescription() const {
    require_open(handle_);
    return getPluginDescription_();
}
const char* PluginLibrary::getAuthor() const {
    require_open(handle_);
    return getAuthor_();
}
const char* PluginLibrary::getHelpFile() const {
    require_open(handle_);
    return getHelpFile_();
}
const char* PluginLibrary::getPluginVersion() const {
    require_open(handle_);
    return getPluginVersion_();
}
const char* PluginLibrary::getGUIScript() const {
    require_open(handle_);
    return getGUIScript_();
}

PluginInstance::PluginInstance(const PluginLibrary& library) : plugin_(library.createPlugin()) {
    if (plugin_ == nullptr) {
        throw std::runtime_error("createPlugin of \"" + library.path() + "\" returned no object");
    }
}

PluginInstance::~PluginInstance() {
    destroy();
}

PluginInstance::PluginInstance(PluginInstance&& other) noexcept
    : plugin_(std::exchange(other.plugin_, nullptr)) {}

// The old object is deleted before the new one is taken. Without the self-test, assigning an
// instance to itself would delete its only object.
PluginInstance& PluginInstance::operator=(PluginInstance&& other) noexcept {
    if (this != &other) {
        destroy();
        plugin_ = std::exchange(other.plugin_, nullptr);
    }
    return *this;
}

namespace {
// The pointer is null after destroy() or after a move, and both cases end in this exception
// instead of a call through null.
TNKTPluginInterface& require_alive(TNKTPluginInterface* plugin) {
    if (plugin == nullptr) {
        throw std::logic_error("the plug-in object has been deleted");
    }
    return *plugin;
}
}  // namespace

// The plug-in implements the interface from its own copy of the class, so
// the types match by layout only, as with any separately built host. The
// sanitizer's dynamic type check would take that for a different class.
#define TALVERN_CALLS_PLUGIN __attribute__((no_sanitize("vptr")))

// The result is the plug-in's own. The order of initPlugin before execute is not checked here, so
// the caller has to keep it.
TALVERN_CALLS_PLUGIN bool PluginInstance::initPlugin() {
    return require_alive(plugin_).initPlugin();
}

TALVERN_CALLS_PLUGIN bool PluginInstance::execute() {
    return require_alive(plugin_).execute();
}

bool PluginInstance::execute(const std::string& task) {
    // The plug-in can read the task through ktGetStringParameter. The parameter keeps this value
    // after the call, so a later execute() without an argument still sees it.
    setStringParameter("task", task);
    return execute();
}

TALVERN_CALLS_PLUGIN void PluginInstance::destroy() {
    // The member is null before the plug-in's destructor starts, and deleting null does nothing,
    // so calling destroy() and then letting the instance go out of scope deletes the object once.
    delete std::exchange(plugin_, nullptr);
}

}  // namespace talvern
