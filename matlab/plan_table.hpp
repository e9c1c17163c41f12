// The frame that every plug-in gateway runs around its command set: first-call
// start-up, reading and dispatching the command string, the table of plans
// with its integer handles, and the exit clean-up.
//
// A plug-in supplies a traits type
//
//     struct my_traits {
//         using plan_type = my_plan;                          // the plan record
//         static constexpr std::size_t command_buffer_length = 20;  // NUL included
//         static constexpr const char *table_full_message = "my: Too many plans already allocated.";
//         static constexpr const char *unknown_command_message = "my: Unknown command.\n";
//         static void release(plan_type *plan);   // frees what the record owns, not the record
//         // optional: print an unrecognised command's text before its message
//         static constexpr bool echo_unknown_command = true;
//     };
//
// and a command table, then defines its entry point as
//
//     using frame = kivf::mex::plan_table<my_traits>;
//     const kivf::mex::command my_commands[] = {
//         {"init_1d", 3, "Wrong number of arguments for init.", init_1d},
//         {"get_num_threads", kivf::mex::unchecked, nullptr, frame::get_num_threads},
//         ...
//     };
//     extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
//         frame::dispatch(my_commands, nlhs, plhs, nrhs, prhs);
//     }
//
// Commands find their plan with frame::lookup (or read_handle, then find),
// make one with frame::create(build, discard) and release one with
// frame::release(handle).  The build runs on a zeroed record; should it fail,
// the frame frees every block it allocated, `discard` frees the rest (FFTW
// plans), and the slot stays empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <type_traits>

#include <mex.h>

#include "gateway.hpp"
#include "kivf.h"

namespace kivf::mex {

// The host's error call does not return; this says so to the compiler.
[[noreturn]] inline void raise(const char *message) {
    mexErrMsgTxt(message);
    std::abort();
}

using command_handler = void (*)(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

// Argument count the frame does not test (the command tests it, or takes any).
inline constexpr int unchecked = -1;

// One command: its exact name, the exact argument count (the command string
// included) with the message raised otherwise, and its handler.
struct command {
    const char *name;
    int argument_count;
    const char *count_message;
    command_handler run;
};

inline void return_double(mxArray *plhs[], double value) { plhs[0] = mxCreateDoubleScalar(value); }

inline constexpr const char *invalid_plan_message = "Plan was not initialized or has already been finalized";

template <class Traits, class = void>
struct echoes_unknown_command : std::false_type {};
template <class Traits>
struct echoes_unknown_command<Traits, std::void_t<decltype(Traits::echo_unknown_command)>>
    : std::bool_constant<Traits::echo_unknown_command> {};

template <class Traits>
class plan_table {
public:
    using plan_type = typename Traits::plan_type;

    // The whole body of mexFunction: start-up, command reading, one command.
    template <std::size_t count>
    static void dispatch(const command (&commands)[count], int nlhs, mxArray *plhs[], int nrhs,
                         const mxArray *prhs[]) {
        enter_command();
        if (gflags & 1U) start_up();
        if (nrhs < 1) raise("At least one input required.");
        if (!mxIsChar(prhs[0])) raise("First argument must be a string.");
        char name[Traits::command_buffer_length];
        if (mxGetString(prhs[0], name, sizeof name) != 0) raise("Could not get command string.");
        // A NUL inside the string ends the copy early: the text before it is
        // no command name, so it matches none.
        if (!copied_whole(prhs[0], name)) raise(Traits::unknown_command_message);
        for (const command &c : commands) {
            if (std::strcmp(name, c.name) != 0) continue;
            if (c.argument_count != unchecked) kivf_mex_check_nargs(nrhs, c.argument_count, c.count_message);
            c.run(nlhs, plhs, nrhs, prhs);
            return;
        }
        // As plain text: the command may hold a percent sign.
        if constexpr (echoes_unknown_command<Traits>::value) mexPrintf("%s", name);
        raise(Traits::unknown_command_message);
    }

    // The handle argument, read but not yet validated.
    static int read_handle(const mxArray *argument, const char *scalar_message) {
        return kivf_mex_get_int(argument, scalar_message);
    }

    // The live plan of a handle; raises for a negative handle, one beyond the
    // table or an empty slot.
    static plan_type *find(int handle) {
        if (handle < 0 || static_cast<std::uint32_t>(handle) >= plans_num_allocated || !plans[handle])
            raise(invalid_plan_message);
        return static_cast<plan_type *>(plans[handle]);
    }

    static plan_type *lookup(const mxArray *argument, const char *scalar_message) {
        return find(read_handle(argument, scalar_message));
    }

    // Takes a slot and a zeroed record and lets `build` make the plan in it.
    // When the build fails (the host's error unwinds through it), every block
    // it allocated is released, `discard` frees what is not a block (FFTW
    // plans, say) from the partly built record, the record is freed and the
    // slot stays empty; then the error goes on to the host.  Returns the handle.
    template <class Build, class Discard>
    static int create(Build &&build, Discard &&discard) {
        const std::uint32_t slot = take_slot();
        auto *plan = static_cast<plan_type *>(kivf_malloc(sizeof(plan_type)));
        std::memset(static_cast<void *>(plan), 0, sizeof(plan_type));
        try {
            allocation_journal journal;
            build(plan);
            journal.commit();
        } catch (...) {
            discard(plan);
            kivf_free(plan);
            throw;
        }
        plans[slot] = plan;
        ++plans_alive;
        return static_cast<int>(slot);
    }

    // Releases the plan of a valid handle and empties its slot for reuse.
    static void release(int handle) {
        auto *plan = static_cast<plan_type *>(plans[handle]);
        Traits::release(plan);
        kivf_free(plan);
        plans[handle] = nullptr;
        // The allocator keeps freed pages for later requests; once the last
        // plan is gone nothing here will ask for them soon, so the host
        // process gets its resident size back.
        if (--plans_alive == 0) malloc_trim(0);
    }

    // Registered with the host's exit hook: releases every plan left, the
    // table and the shared tables; the next call starts up again.
    static void cleanup() {
        if (gflags & 1U) return;
        for (std::uint32_t slot = 0; slot < plans_num_allocated; ++slot)
            if (plans[slot]) release(static_cast<int>(slot));
        if (plans_num_allocated != 0) {
            kivf_free(plans);
            plans = nullptr;
            plans_num_allocated = 0;
        }
        release_shared_tables();
        gflags |= 1U;
    }

    // The thread commands every plug-in offers.
    static void get_num_threads(int, mxArray *plhs[], int, const mxArray *[]) {
        return_double(plhs, static_cast<double>(kivf_get_num_threads()));
    }

    static void set_num_threads(int, mxArray *[], int nrhs, const mxArray *prhs[]) {
        const int n = kivf_mex_set_num_threads_check(nrhs, prhs, plans, static_cast<int>(plans_num_allocated));
        kivf_set_num_threads(n);
    }

    static void has_threads_enabled(int, mxArray *plhs[], int, const mxArray *[]) {
        return_double(plhs, static_cast<double>(kivf_has_threads_enabled()));
    }

private:
    // Growth stops short of the largest 32-bit handle.
    static constexpr std::uint32_t capacity_limit = 2147483636U;
    static constexpr std::uint32_t growth = 10;

    static void start_up() {
        // Makes the host set up its FFTW (threads included) before the
        // library plans its first transform.
        mexEvalString("fft([1,2,3,4]);");
        kivf_mex_install_mem_hooks();
        keep_shared_tables();
        kivf_mex_lock_openmp_runtime();
        mexAtExit(cleanup);
        gflags &= static_cast<std::uint16_t>(~1U);
    }

    // The first empty slot, growing the table by ten when there is none.  A
    // failed growth leaves the old table in place.
    static std::uint32_t take_slot() {
        for (std::uint32_t slot = 0; slot < plans_num_allocated; ++slot)
            if (!plans[slot]) return slot;
        if (plans_num_allocated >= capacity_limit) raise(Traits::table_full_message);
        const std::uint32_t capacity = plans_num_allocated + growth;
        auto **table = static_cast<void **>(kivf_malloc(sizeof(void *) * capacity));
        for (std::uint32_t slot = 0; slot < capacity; ++slot)
            table[slot] = slot < plans_num_allocated ? plans[slot] : nullptr;
        kivf_free(plans);
        plans = table;
        const std::uint32_t first_new = plans_num_allocated;
        plans_num_allocated = capacity;
        return first_new;
    }

    static inline std::uint16_t gflags = 1;
    static inline void **plans = nullptr;
    static inline std::uint32_t plans_num_allocated = 0;
    static inline std::uint32_t plans_alive = 0;
};

// For plans whose partial build holds nothing but blocks.
inline constexpr auto nothing_to_discard = [](auto *) {};

} // namespace kivf::mex
