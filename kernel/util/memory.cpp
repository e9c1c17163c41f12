#include "memory.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "common.hpp"
#include "kivf.h"

namespace kivf::detail {
namespace {

std::atomic<uint64_t> cap{0};
// The resident size when the cap was set.
std::atomic<uint64_t> resident_at_cap{0};

// The bytes of the calling thread's requests that a required_together in
// scope has covered and not yet seen allocated.
thread_local uint64_t covered = 0;

// Whether allocate_written must write a fresh mapping of the calling
// thread's current initialisation: -1 outside every required_together
// (always), else 1 where its arrays, or those of an enclosing one, are
// checked, 0 where they are not.
thread_local int writing_fresh_pages = -1;

// The start of a small file of /proc into `text` (null-terminated); false
// where it cannot be read.  Plain system calls: the check runs before
// allocations, where the C++ streams would allocate themselves.
template <size_t Size>
bool read_proc_file(const char *path, char (&text)[Size]) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    const ssize_t length = read(file, text, Size - 1);
    close(file);
    if (length <= 0) return false;
    text[length] = '\0';
    return true;
}

// MemAvailable of /proc/meminfo in bytes, or 0 where it cannot be read.
uint64_t meminfo_available() {
    char text[4096];
    if (!read_proc_file("/proc/meminfo", text)) return 0;
    const char *line = std::strstr(text, "MemAvailable:");
    if (!line) return 0;
    char *end = nullptr;
    const unsigned long long kilobytes = std::strtoull(line + std::strlen("MemAvailable:"), &end, 10);
    if (end == line || kilobytes > UINT64_MAX / 1024) return 0;
    return static_cast<uint64_t>(kilobytes) * 1024;
}

// The resident size of this process in bytes (statm's second field), or 0
// where it cannot be read.
uint64_t resident_bytes() {
    char text[256];
    if (!read_proc_file("/proc/self/statm", text)) return 0;
    char *end = nullptr;
    std::strtoull(text, &end, 10); // the size of the address space
    const char *field = end;
    const unsigned long long pages = std::strtoull(field, &end, 10);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (end == field || page_size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// Whether the system's free memory alone, less a margin, covers `bytes`.
// The available memory is at least the free memory less the pages the
// kernel keeps in reserve (its watermarks and the lower zones' protection,
// about 1% of the memory), so a request that passes this needs no look at
// /proc/meminfo: sysinfo is one system call, the parse of /proc/meminfo
// costs five times as much, more than the rest of a small plan's set-up
// spends on its large blocks.
bool surely_free(uint64_t bytes) {
    if (cap.load(std::memory_order_relaxed) != 0) return false;
    struct sysinfo info;
    if (sysinfo(&info) != 0) return false;
    const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    const uint64_t free_bytes = static_cast<uint64_t>(info.freeram) * unit;
    const uint64_t margin = static_cast<uint64_t>(info.totalram) * unit / 16;
    return free_bytes > margin && bytes <= free_bytes - margin;
}

} // namespace

uint64_t available_memory() {
    uint64_t bytes = meminfo_available();
    if (bytes == 0) bytes = physical_memory();
    uint64_t limit = cap.load(std::memory_order_relaxed);
    if (limit == 0) return bytes;
    const uint64_t resident = resident_bytes(), before = resident_at_cap.load(std::memory_order_relaxed);
    const uint64_t written = resident > before ? resident - before : 0;
    limit = written < limit ? limit - written : 0;
    return limit < bytes ? limit : bytes;
}

void write_zeros(void *block, uint64_t bytes) {
    char *const start = static_cast<char *>(block);
    if (bytes < parallel_zeroing_bytes) {
        if (bytes > 0) std::memset(start, 0, static_cast<size_t>(bytes));
        return;
    }
    const int64_t size = static_cast<int64_t>(bytes);
#pragma omp parallel default(none) shared(start, size)
    {
        const index_range mine = my_static_slice(size);
        if (mine.end > mine.begin) std::memset(start + mine.begin, 0, static_cast<size_t>(mine.end - mine.begin));
    }
}

void *allocate_committed(size_t bytes) {
    void *block = allocate_block(bytes, true);
    if (writing_fresh_pages != 0) write_zeros(block, bytes);
    return block;
}

void *allocate_written(size_t bytes) {
    bool fresh = false;
    void *block = allocate_block(bytes, true, &fresh);
    if (!fresh || writing_fresh_pages != 0) write_zeros(block, bytes);
    return block;
}

bool exceeds_available_memory(uint64_t bytes) {
    if (bytes <= unchecked_request) return false;
    if (bytes <= covered) {
        covered -= bytes;
        return false;
    }
    return !surely_free(bytes) && bytes > available_memory();
}

void refuse_allocation() {
    if (kivf_malloc_hook) kivf_malloc_hook(SIZE_MAX);
    kivf_die("kivf_malloc: out of memory\n");
    std::abort(); // kivf_die does not return
}

memory_need &memory_need::add_bytes(int64_t count, uint64_t element_size) {
    if (count <= 0) return *this;
    const uint64_t n = static_cast<uint64_t>(count);
    uint64_t size = 0;
    if (__builtin_mul_overflow(n, element_size, &size) || __builtin_add_overflow(bytes_, size, &bytes_))
        overflow_ = true;
    return *this;
}

void memory_need::require() const {
    if (bytes() > unchecked_request && bytes() <= covered) return; // its arrays count against covered
    if (exceeds_available_memory(bytes())) refuse_allocation();
}

required_together::required_together(const memory_need &need)
    : saved_(covered), saved_writing_(writing_fresh_pages) {
    need.require();
    covered = need.bytes();
    writing_fresh_pages = saved_writing_ == 1 || need.bytes() > unchecked_request ? 1 : 0;
}

required_together::~required_together() {
    covered = saved_;
    writing_fresh_pages = saved_writing_;
}

void cap_available_memory(uint64_t bytes) {
    resident_at_cap.store(resident_bytes(), std::memory_order_relaxed);
    cap.store(bytes, std::memory_order_relaxed);
}

} // namespace kivf::detail
