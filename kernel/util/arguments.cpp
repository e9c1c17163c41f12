#include "arguments.hpp"

#include <cstdio>
#include <cstdlib>

#include "kivf.h"

namespace kivf::detail {

void refuse_argument(const char *entry, const char *argument, const char *problem) {
    // On the stack: a refusal must not depend on the allocator.
    char message[160];
    std::snprintf(message, sizeof message, "%s: %s %s\n", entry, argument, problem);
    kivf_die(message);
    std::abort(); // kivf_die does not return
}

} // namespace kivf::detail
