/*
 * Installs allocate and release as the library's malloc and free hooks and tracks every block they
 * hand out in a map from pointer to requested size, under one mutex. Release frees only pointers
 * found in that map and counts any other pointer as a foreign free, leaving it unfreed. The map
 * and counters are file-scope, so all instances share them; the constructor resets them and the
 * destructor uninstalls the hooks and then frees any blocks still recorded.
 */
#include "counting_hooks.hpp"

#include <cstdlib>

#include <omp.h>

namespace kivf_test {

namespace {
std::mutex lock;
std::unordered_map<void *, size_t> live;
int64_t allocations = 0;
int64_t foreign_frees = 0;
int64_t parallel_allocations = 0;
size_t last_bytes = 0;
int64_t bytes_live = 0;
int64_t bytes_peak = 0;
} // namespace

counting_hooks::counting_hooks() {
    std::lock_guard<std::mutex> guard(lock);
    live.clear();
    allocations = foreign_frees = parallel_allocations = 0;
    bytes_live = bytes_peak = 0;
    kivf_malloc_hook = &counting_hooks::allocate;
    kivf_free_hook = &counting_hooks::release;
}

counting_hooks::~counting_hooks() {
    kivf_malloc_hook = nullptr;
    kivf_free_hook = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    for (auto &block : live) std::free(block.first);
    live.clear();
}

void *counting_hooks::allocate(size_t n) {
    // A zero-byte request is rounded up to one byte so each call still gets a distinct pointer to
    // key the map, while the recorded size stays 0.
    void *p = std::malloc(n > 0 ? n : 1);
    std::lock_guard<std::mutex> guard(lock);
    live[p] = n;
    ++allocations;
    // Counts calls made while an OpenMP parallel region is active, which the hooks must never see.
    if (omp_in_parallel()) ++parallel_allocations;
    last_bytes = n;
    // A refused request (SIZE_MAX, say) holds nothing.
    if (p) bytes_live += static_cast<int64_t>(n);
    // Peak example: allocate 100, allocate 50, release the 100, allocate 30 gives live 80 and peak
    // 150.
    if (bytes_live > bytes_peak) bytes_peak = bytes_live;
    return p;
}

void counting_hooks::release(void *p) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = live.find(p);
    if (it == live.end()) {
        // The pointer is not freed, since these hooks did not hand it out.
        ++foreign_frees;
        return;
    }
    if (p) bytes_live -= static_cast<int64_t>(it->second);
    live.erase(it);
    std::free(p);
}

int64_t counting_hooks::live_blocks() const {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int64_t>(live.size());
}
int64_t counting_hooks::total_allocations() const {
    std::lock_guard<std::mutex> guard(lock);
    return allocations;
}
int64_t counting_hooks::bad_frees() const {
    std::lock_guard<std::mutex> guard(lock);
    return foreign_frees;
}
int64_t counting_hooks::allocations_in_parallel() const {
    std::lock_guard<std::mutex> guard(lock);
    return parallel_allocations;
}
size_t counting_hooks::last_request() const {
    std::lock_guard<std::mutex> guard(lock);
    return last_bytes;
}

int64_t counting_hooks::live_bytes() const {
    std::lock_guard<std::mutex> guard(lock);
    return bytes_live;
}
int64_t counting_hooks::peak_bytes() const {
    std::lock_guard<std::mutex> guard(lock);
    return bytes_peak;
}
// Lowers the peak to the current live bytes so a later phase can be measured alone.
void counting_hooks::reset_peak() {
    std::lock_guard<std::mutex> guard(lock);
    bytes_peak = bytes_live;
}

} // namespace kivf_test
