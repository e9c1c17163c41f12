// Arguments that no plan can be made of: a null array an initialisation
// must read, a negative size where the module takes none as 0.  They end
// through kivf_die with a message that names the entry and the argument
// ("kivr_init: B is negative"), so that the caller fixes the call instead
// of looking for memory (the allocation failure's message) or meeting a
// null read.
#pragma once

#include <cstdint>

namespace kivf::detail {

// kivf_die("<entry>: <argument> <problem>\n").
[[noreturn]] void refuse_argument(const char *entry, const char *argument, const char *problem);

inline void require_array(const void *array, const char *entry, const char *argument) {
    if (!array) refuse_argument(entry, argument, "is null");
}

inline void require_non_negative(int64_t size, const char *entry, const char *argument) {
    if (size < 0) refuse_argument(entry, argument, "is negative");
}

} // namespace kivf::detail
