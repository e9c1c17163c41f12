// Allocation hooks that count live blocks and catch double or foreign frees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "kivf.h"

namespace kivf_test {

class counting_hooks {
public:
    counting_hooks();
    ~counting_hooks();
    counting_hooks(const counting_hooks &) = delete;
    counting_hooks &operator=(const counting_hooks &) = delete;

    int64_t live_blocks() const;
    int64_t total_allocations() const;
    int64_t bad_frees() const;
    // Calls made from inside a parallel region (hooks of the plug-ins must
    // only be entered from the calling thread).
    int64_t allocations_in_parallel() const;
    // The byte count of the last request.
    size_t last_request() const;
    // The most bytes live at once since the hooks were installed.
    uint64_t peak_live_bytes() const;

private:
    static void *allocate(size_t n);
    static void release(void *p);
};

} // namespace kivf_test
