// Opens a module with thread-local storage (`ThreadStorageModule.cpp`) and exits under the leak
// check of a sanitized build, its thread-local block placed at a chosen point of the heap.
//   inkvault_leak_check_process MODULE PADDING [leak]
// Before the block is allocated (on the first use of the module's storage), PADDING allocations of
// the block's own size move it on by one place each, so a run over enough paddings puts it at every
// offset within a page. With "leak" it also drops 4321 bytes, which the leak check must report.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/// The size of the thread-local block of the loaded object whose name ends with `name`; 0 when
/// there is none.
std::size_t threadStorageSize(const std::string& name) {
    struct Search {
        std::string name;
        std::size_t size = 0;
    } search{name};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& found = *static_cast<Search*>(data);
            const std::string object = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (!object.ends_with(found.name)) {
                return 0;
            }
            for (int k = 0; k < info->dlpi_phnum; ++k) {
                if (info->dlpi_phdr[k].p_type == PT_TLS) {
                    found.size = info->dlpi_phdr[k].p_memsz;
                }
            }
            return 1;
        },
        &search);
    return search.size;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODULE PADDING [leak]\n", argv[0]);
        return 2;
    }
    const std::string module = argv[1];
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 2;
    }
    const auto hold = reinterpret_cast<void (*)()>(::dlsym(handle, "holdOnThisThread"));
    const std::size_t blockSize = threadStorageSize(module.substr(module.rfind('/') + 1));
    if (hold == nullptr || blockSize == 0) {
        std::fprintf(stderr, "%s has no thread-local storage to hold with\n", module.c_str());
        return 2;
    }
    std::vector<void*> padding(std::strtoul(argv[2], nullptr, 10));
    for (auto& block : padding) {
        block = std::malloc(blockSize);
    }
    hold();
    for (void* block : padding) {
        std::free(block);
    }
    if (argc > 3 && std::strcmp(argv[3], "leak") == 0) {
        void* volatile dropped = std::malloc(4321);
        dropped = nullptr;
        (void)dropped;
    }
    return 0;
}
