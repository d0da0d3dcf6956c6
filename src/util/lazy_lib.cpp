/*
 * Resolves symbols from libraries opened on demand, caching each library's handle behind one mutex
 * so that concurrent callers share a single load.
 */
#include "util/lazy_lib.hpp"

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>

#include "util/log.hpp"

namespace vl::lazy_lib {

void* symbol(const char* soname, const char* name) {
    static std::mutex m;
    static std::map<std::string, void*> handles; // nullptr: failed, reported once
    std::lock_guard hold(m);
    auto it = handles.find(soname);
    if (it == handles.end()) {
        void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            const char* why = ::dlerror();
            LOG_ERROR("vorlune::lazy_lib", "load {}: {}", soname, why ? why : "unknown error");
        }
        // A failed load is cached as nullptr as well, so dlopen is not tried again and the failure
        // is logged only once per library.
        it = handles.emplace(soname, h).first;
    }
    if (it->second == nullptr) {
        return nullptr;
    }
    void* p = ::dlsym(it->second, name);
    if (p == nullptr) {
        LOG_ERROR("vorlune::lazy_lib", "load {} from {}: symbol not found", name, soname);
    }
    return p;
}

} // namespace vl::lazy_lib
