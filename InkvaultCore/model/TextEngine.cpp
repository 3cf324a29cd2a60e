#include "InkvaultCore/model/TextEngine.hpp"

#include <stdexcept>
#include <string>

#include <dlfcn.h>

namespace inkvault {

std::filesystem::path textModulePath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&textModulePath), &info) == 0 || info.dli_fname == nullptr) {
        throw std::runtime_error("The text module cannot be found: the core library's own path is unknown.");
    }
    return std::filesystem::path(info.dli_fname).parent_path() / textModuleFileName;
}

const TextEngine& loadTextEngine(const std::filesystem::path& module) {
    // The module stays loaded until the process ends: its engine and compiled expressions live in it.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = handle != nullptr ? ::dlsym(handle, textModuleEntryName) : nullptr;
    const TextEngine* engine = entry != nullptr ? reinterpret_cast<TextModuleEntry>(entry)() : nullptr;
    if (engine == nullptr) {
        // The loader's message is its own until the next call into it: copied before closing.
        const char* error = ::dlerror();
        const std::string reason = error != nullptr ? error : module.string();
        if (handle != nullptr) {
            ::dlclose(handle);
        }
        throw std::runtime_error("The text module cannot be loaded: " + reason);
    }
    return *engine;
}

const TextEngine& textEngine() {
    // Thread-safe static initialisation: the first caller loads the module while the others wait;
    // when loading throws, the next caller tries again (and fails the same way).
    static const TextEngine& engine = loadTextEngine(textModulePath());
    return engine;
}

}  // namespace inkvault
