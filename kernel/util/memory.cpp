#include "memory.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "kivf.h"
#include "team.hpp"

namespace kivf::detail {
namespace {

std::atomic<uint64_t> cap{0};
// The resident size when the cap was set.
std::atomic<uint64_t> resident_at_cap{0};
// Where the cgroup files are read (read_memory_cgroup_under).
std::atomic<const char *> cgroup_root{""};

// What requests of at most unchecked_request bytes may still take, process
// wide, without a look at the available memory: a share of what the last
// look left (see unchecked_request).  None before the first look.
std::atomic<uint64_t> unchecked_budget{0};

// The bytes of the calling thread's requests that a required_together in
// scope has covered and not yet seen allocated.
thread_local uint64_t covered = 0;

} // namespace

// Whether allocate_init_block writes the fresh pages of the calling
// thread's current initialisation.
enum class required_together::fresh_pages : unsigned char {
    // Outside every required_together: a block on its own, written.
    outside_initialisation,
    // Its arrays, or those of an enclosing one, are checked: written, so that
    // the next check counts them.
    written,
    // A plan nobody checks: left to their first use.
    left_to_first_use,
};

namespace {

thread_local required_together::fresh_pages pages = required_together::fresh_pages::outside_initialisation;

// The start of a small file of /proc or of a cgroup into `text`
// (null-terminated); false where it cannot be read.  Plain system calls: the
// check runs before allocations, where the C++ streams would allocate
// themselves.
template <size_t Size>
bool read_small_file(const char *path, char (&text)[Size]) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    size_t length = 0;
    ssize_t got = 0;
    while (length < Size - 1 && (got = read(file, text + length, Size - 1 - length)) > 0)
        length += static_cast<size_t>(got);
    close(file);
    if (got < 0 || length == 0) return false;
    text[length] = '\0';
    return true;
}

// visit(begin, end) for every line of the file at `path`, without its
// newline, until visit returns false; false where the file cannot be read.
// The whole file, whatever its length, through a buffer on the stack (as
// read_small_file, no allocation): /proc/self/cgroup of a v1 system with
// many controllers of long paths passes a page, and its memory line may be
// the last.  A line longer than the buffer is passed over: it holds no path
// that a path_buffer could take.
template <class Visit>
bool for_each_line(const char *path, Visit visit) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    char text[8192];
    size_t held = 0;
    bool any = false, overlong = false, going = true;
    ssize_t got = 0;
    while (going && (got = read(file, text + held, sizeof text - held)) > 0) {
        any = true;
        held += static_cast<size_t>(got);
        size_t start = 0;
        while (going) {
            const char *end = static_cast<const char *>(std::memchr(text + start, '\n', held - start));
            if (!end) break;
            if (!overlong) going = visit(text + start, end);
            overlong = false;
            start = static_cast<size_t>(end - text) + 1;
        }
        std::memmove(text, text + start, held - start);
        held -= start;
        if (held == sizeof text) { // no line end in a full buffer
            overlong = true;
            held = 0;
        }
    }
    close(file);
    if (got < 0 || !any) return false;
    if (going && held > 0 && !overlong) visit(text, text + held);
    return true;
}

// The decimal number at `text` (after blanks), or false where there is none
// or it exceeds 2^64.
bool parse_count(const char *text, uint64_t &value) {
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (errno == ERANGE) return false;
    value = static_cast<uint64_t>(number);
    return true;
}

// MemAvailable of /proc/meminfo in bytes, or 0 where it cannot be read.
uint64_t meminfo_available() {
    char text[4096];
    if (!read_small_file("/proc/meminfo", text)) return 0;
    const char *line = std::strstr(text, "MemAvailable:");
    uint64_t kilobytes = 0;
    if (!line || !parse_count(line + std::strlen("MemAvailable:"), kilobytes) || kilobytes > UINT64_MAX / 1024)
        return 0;
    return kilobytes * 1024;
}

// The resident size of this process in bytes (statm's second field), or 0
// where it cannot be read.
uint64_t resident_bytes() {
    char text[256];
    if (!read_small_file("/proc/self/statm", text)) return 0;
    char *end = nullptr;
    std::strtoull(text, &end, 10); // the size of the address space
    uint64_t pages_resident = 0;
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (!parse_count(end, pages_resident) || page_size <= 0) return 0;
    return pages_resident * static_cast<uint64_t>(page_size);
}

uint64_t physical_memory() {
    const long pages_total = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    if (pages_total <= 0 || page_size <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages_total) * static_cast<uint64_t>(page_size);
}

// What the system has for a request (MemAvailable, else the physical
// memory), within the tests' cap.
uint64_t system_available() {
    uint64_t bytes = meminfo_available();
    if (bytes == 0) bytes = physical_memory();
    uint64_t limit = cap.load(std::memory_order_relaxed);
    if (limit == 0) return bytes;
    const uint64_t resident = resident_bytes(), before = resident_at_cap.load(std::memory_order_relaxed);
    const uint64_t written = resident > before ? resident - before : 0;
    limit = written < limit ? limit - written : 0;
    return limit < bytes ? limit : bytes;
}

// The system's free memory less a margin, or 0.  The available memory is at
// least the free memory less the pages the kernel keeps in reserve (its
// watermarks and the lower zones' protection, about 1% of the memory), so a
// request within this needs no look at /proc/meminfo: sysinfo is one system
// call, the parse of /proc/meminfo costs five times as much.  It says
// nothing of a cgroup's limit, nor of the tests' cap (0 under one).
uint64_t surely_free() {
    if (cap.load(std::memory_order_relaxed) != 0) return 0;
    struct sysinfo info;
    if (sysinfo(&info) != 0) return 0;
    const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    const uint64_t free_bytes = static_cast<uint64_t>(info.freeram) * unit;
    const uint64_t margin = static_cast<uint64_t>(info.totalram) * unit / 16;
    return free_bytes > margin ? free_bytes - margin : 0;
}

// The files of one cgroup version, below its mount.
struct cgroup_layout {
    const char *mount;
    const char *limit;
    const char *usage;
    // The fields of memory.stat that count its reclaimable file cache, the
    // first present taken: v1 gives the whole subtree's as
    // total_inactive_file where the hierarchy is counted, its own
    // inactive_file otherwise.
    const char *inactive_file[2];
};
constexpr cgroup_layout cgroup_v1 = {"/sys/fs/cgroup/memory",
                                     "memory.limit_in_bytes",
                                     "memory.usage_in_bytes",
                                     {"total_inactive_file", "inactive_file"}};
constexpr cgroup_layout cgroup_v2 = {"/sys/fs/cgroup", "memory.max", "memory.current", {"inactive_file", nullptr}};

// Limits from this size on are none: v1 shows "unlimited" as 2^63 less a page.
constexpr uint64_t unlimited = uint64_t{1} << 62;

// Room for a cgroup's path below the root and mount, and a file name.
constexpr size_t path_room = 4096 + 256;

// A path built in place: appending what does not fit marks it too long.
struct path_buffer {
    char text[path_room];
    size_t length = 0;
    bool too_long = false;

    void append(const char *part, size_t count) {
        if (too_long || count >= path_room - length) {
            too_long = true;
            return;
        }
        std::memcpy(text + length, part, count);
        length += count;
        text[length] = '\0';
    }
    void append(const char *part) { append(part, std::strlen(part)); }
    // Back to a length it had.
    void cut(size_t to) {
        length = to;
        too_long = false;
        text[length] = '\0';
    }
};

// The value of the line of memory.stat that starts with `field`.
bool stat_field(const char *stat, const char *field, uint64_t &value) {
    const size_t name_length = std::strlen(field);
    for (const char *line = stat; line; line = std::strchr(line, '\n')) {
        if (*line == '\n') ++line;
        if (std::strncmp(line, field, name_length) == 0 && line[name_length] == ' ')
            return parse_count(line + name_length, value);
    }
    return false;
}

// What the level whose directory `path` names leaves the process, or
// UINT64_MAX where it sets no limit.
uint64_t level_available(path_buffer &path, const cgroup_layout &layout) {
    const size_t directory = path.length;
    char text[8192];
    uint64_t limit = 0;
    path.append("/");
    path.append(layout.limit);
    const bool limited = !path.too_long && read_small_file(path.text, text) && parse_count(text, limit) &&
                         limit < unlimited;
    path.cut(directory);
    if (!limited) return UINT64_MAX;
    uint64_t usage = 0, inactive = 0;
    path.append("/");
    path.append(layout.usage);
    if (!read_small_file(path.text, text) || !parse_count(text, usage)) usage = 0;
    path.cut(directory);
    path.append("/memory.stat");
    if (usage > 0 && read_small_file(path.text, text)) {
        for (const char *field : layout.inactive_file)
            if (field && stat_field(text, field, inactive)) break;
    }
    path.cut(directory);
    const uint64_t held = usage - (inactive < usage ? inactive : usage);
    return held < limit ? limit - held : 0;
}

// Whether `word` is one of the comma-separated names in [begin, end).
bool names_controller(const char *begin, const char *end, const char *word) {
    const size_t length = std::strlen(word);
    while (begin < end) {
        const char *comma = static_cast<const char *>(std::memchr(begin, ',', static_cast<size_t>(end - begin)));
        const char *stop = comma ? comma : end;
        if (static_cast<size_t>(stop - begin) == length && std::strncmp(begin, word, length) == 0) return true;
        begin = stop + 1;
    }
    return false;
}

} // namespace

uint64_t memory_cgroup_available(const char *root) {
    path_buffer path;
    path.append(root);
    path.append("/proc/self/cgroup");
    if (path.too_long) return UINT64_MAX;
    // Lines "hierarchy:controllers:path": v1's memory controller, else v2's
    // single hierarchy "0::path" (a hybrid system lists both, and only the
    // v1 hierarchy counts memory).  The path is kept as found (the line's
    // buffer is reused): a longer one than a path_buffer takes is marked so.
    const cgroup_layout *layout = nullptr;
    path_buffer cgroup;
    const bool read = for_each_line(path.text, [&](const char *line, const char *end) {
        const char *first = static_cast<const char *>(std::memchr(line, ':', static_cast<size_t>(end - line)));
        const char *second =
            first ? static_cast<const char *>(std::memchr(first + 1, ':', static_cast<size_t>(end - first - 1)))
                  : nullptr;
        const bool v1 = second && names_controller(first + 1, second, "memory");
        if (v1 || (second && second == first + 1 && first == line + 1 && *line == '0')) {
            layout = v1 ? &cgroup_v1 : &cgroup_v2;
            cgroup.cut(0);
            cgroup.append(second + 1, static_cast<size_t>(end - second - 1));
        }
        return !v1;
    });
    if (!read || !layout) return UINT64_MAX;

    // A process outside the root of its cgroup namespace sees its cgroup's
    // path start with "/..": it lies outside the tree this namespace shows,
    // and the mount's root is no ancestor of it.  Such a path is not
    // followed (below the mount it would name directories outside it), and
    // no level is read: no cgroup bound is known.
    for (size_t at = 0; at + 2 <= cgroup.length; ++at) {
        const bool component_start = at == 0 || cgroup.text[at - 1] == '/';
        const bool component_end = at + 2 == cgroup.length || cgroup.text[at + 2] == '/';
        if (component_start && component_end && cgroup.text[at] == '.' && cgroup.text[at + 1] == '.')
            return UINT64_MAX;
    }

    path.cut(0);
    path.append(root);
    path.append(layout->mount);
    if (path.too_long) return UINT64_MAX;
    const size_t mount = path.length;
    size_t cgroup_length = cgroup.too_long ? 0 : cgroup.length;
    while (cgroup_length > 0 && cgroup.text[cgroup_length - 1] == '/') --cgroup_length;
    path.append(cgroup.text, cgroup_length);
    if (cgroup.too_long || path.too_long || access(path.text, F_OK) != 0) path.cut(mount);
    uint64_t least = UINT64_MAX;
    for (;;) {
        const uint64_t level = level_available(path, *layout);
        if (level < least) least = level;
        if (path.length <= mount) break;
        size_t parent = path.length;
        while (parent > mount && path.text[parent - 1] != '/') --parent;
        while (parent > mount && path.text[parent - 1] == '/') --parent;
        path.cut(parent);
    }
    return least;
}

uint64_t available_memory() {
    const uint64_t system = system_available(), cgroup = memory_cgroup_available(cgroup_root.load());
    return cgroup < system ? cgroup : system;
}

void write_zeros(void *block, uint64_t bytes) {
    char *const start = static_cast<char *>(block);
    if (bytes < own_mapping_bytes) {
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

void *allocate_init_block(size_t bytes, init_block contents) {
    bool fresh = false;
    void *block = allocate_block(bytes, true, &fresh);
    const bool zeros_due = contents == init_block::zeros && !fresh;
    if (zeros_due || pages != required_together::fresh_pages::left_to_first_use) write_zeros(block, bytes);
    return block;
}

bool exceeds_available_memory(uint64_t bytes) {
    if (bytes <= covered) {
        covered -= bytes;
        return false;
    }
    if (bytes <= unchecked_request) {
        uint64_t left = unchecked_budget.load(std::memory_order_relaxed);
        while (bytes <= left)
            if (unchecked_budget.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed)) return false;
    }
    // The cgroup first: the system's free memory may cover a request that
    // the process's limit does not.
    const uint64_t cgroup = memory_cgroup_available(cgroup_root.load());
    if (bytes > cgroup) return true;
    uint64_t system = surely_free();
    if (bytes > system) system = system_available();
    if (bytes > system) return true;
    const uint64_t available = cgroup < system ? cgroup : system;
    unchecked_budget.store((available - bytes) / unchecked_share, std::memory_order_relaxed);
    return false;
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
    if (bytes() <= covered) return; // its arrays count against covered
    if (exceeds_available_memory(bytes())) refuse_allocation();
}

required_together::required_together(const memory_need &need) : saved_(covered), saved_pages_(pages) {
    need.require();
    covered = need.bytes();
    pages = saved_pages_ == fresh_pages::written || need.bytes() > unchecked_request ? fresh_pages::written
                                                                                     : fresh_pages::left_to_first_use;
}

required_together::~required_together() {
    covered = saved_;
    pages = saved_pages_;
}

void cap_available_memory(uint64_t bytes) {
    resident_at_cap.store(resident_bytes(), std::memory_order_relaxed);
    cap.store(bytes, std::memory_order_relaxed);
    unchecked_budget.store(0, std::memory_order_relaxed);
}

void read_memory_cgroup_under(const char *root) {
    cgroup_root.store(root ? root : "");
    unchecked_budget.store(0, std::memory_order_relaxed);
}

} // namespace kivf::detail
