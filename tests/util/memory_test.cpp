// Plans made one after another must see the memory the ones before took.
// The system grants any block at once and commits its pages only when they
// are written, so a plan whose initialisation leaves its blocks unwritten
// (tables filled by the precomputation, grids by the first transform, the
// arrays the caller fills) took nothing as far as the next plan's memory
// check could tell: two plans that each needed 60% of the machine both
// passed, and their first use met the out-of-memory killer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kivf.h"
#include "kivf_fpt.h"
#include "kivf_mri.h"
#include "kivf_solver.h"
#include "kivh.h"
#include "kivk.h"
#include "counting_hooks.hpp"
#include "kivr.h"
#include "memory_refusal.hpp"
#include "util/memory.hpp"

namespace {

using kivf_test::GiB;
using kivf_test::MiB;

struct plan_in_a_row {
    const char *module;
    std::function<void()> make; // makes one plan and keeps it
};

double gaussian_width = 0.1;

// A solver over a one-dimensional core plan of 2^16 coefficients and 2^21
// samples without window table, grids or arrays of its own: CGNR's three
// sample vectors take 96 MiB, its three coefficient vectors 3 MiB.
void make_solver() {
    const int N = 1 << 16, n = 2 * N;
    auto *plan = new kivf_plan;
    kivf_init_guru(plan, 1, &N, 1 << 21, &n, 2, 0, FFTW_ESTIMATE);
    solver_init_complex(new solver_plan_complex, plan);
}

// The 2d1d and 3d MRI plans with an inner plan of the flags given.
void make_mri_2d1d(int M, unsigned flags) {
    const int N[3] = {1024, 1024, 4}, n[3] = {2048, 2048, 8};
    mri_inh_2d1d_init_guru(new mri_inh_2d1d_plan, N, M, n, 2, 2.0, flags, FFTW_ESTIMATE);
}
void make_mri_3d(int M, unsigned flags) {
    const int N[3] = {1024, 1024, 4}, n[3] = {2048, 2048, 8};
    mri_inh_3d_init_guru(new mri_inh_3d_plan, N, M, n, 2, 2.0, flags, FFTW_ESTIMATE);
}

// A two-dimensional cosine or sine plan of 1024^2 coefficients and the
// full tensor's table, in place.
template <class Plan>
void make_tensor_plan(void (*init_guru)(Plan *, int, const int *, int, const int *, int, unsigned, unsigned),
                      Plan *plan) {
    const int N[2] = {1024, 1024}, n[2] = {2049, 2049};
    init_guru(plan, 2, N, 160000, n, 2,
              PRE_PHI_HUT_INV | PRE_PSI_TENSOR | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS, FFTW_ESTIMATE);
}

// Each plan needs 95 to 140 MiB (all above the 64 MiB from which requests
// are checked) and writes all of it at its initialisation but the scratch
// of its calls (half the MRI plans' need), so under a cap of 160 MiB the
// first fits and the second, left with less than its need, does not.
// Under AddressSanitizer the written pages weigh an eighth more
// (their shadow), which only widens the gap.  Unwritten, the first plan
// would leave nearly the whole cap: the second would pass.  In the core,
// cosine, sine and kivn rows the window tables decide; in the others blocks
// that nothing reads before a transform or the caller fills them: the
// grids, the family records, the MRI plans' own arrays, the solver's
// vectors.
TEST(MemoryDeathTest, ASecondPlanThatDoesNotFitBesideTheFirstIsRefused) {
    const plan_in_a_row cases[] = {
        {"core", [] { kivf_init_2d(new kivf_plan, 64, 64, 300000); }},
        // The window tables decide, as in the core row.
        {"cosine", [] { kivc_init_2d(new kivc_plan, 64, 64, 300000); }},
        {"sine", [] { kivs_init_2d(new kivs_plan, 64, 64, 300000); }},
        // The grid (2049^2 values, 32 MiB) and the full tensor's table of
        // 160000 nodes (88 MiB) decide; an unfolded copy of the grid (33
        // MiB more, which a tensor plan never walks) made the first plan too
        // large for the cap.
        {"cosine, full tensor", [] { make_tensor_plan(kivc_init_guru, new kivc_plan); }},
        {"sine, full tensor", [] { make_tensor_plan(kivs_init_guru, new kivs_plan); }},
        // A million family records.
        {"polynomial transform set", [] { fpt_init(1000000, 4, 0); }},
        // Half the need is the inner plan's (its window table, grids and node
        // order), half the plan's own window table and arrays.
        {"nonequispaced frequencies",
         [] {
             const int N = 256;
             kivn_init(new kivn_plan, 1, 262144, 262144, &N);
         }},
        // At bandwidth 600 and a thousand points the default flags leave the
        // window table out: the inner grid (2400^2 values, 88 MiB) and the
        // coefficients (1202^2, 22 MiB) decide.
        {"sphere, grids", [] { kivh_init(new kivh_plan, 600, 1000); }},
        // Times, shifts, the slice's arrays and the deconvolution: 24 bytes a
        // sample and 32 a coefficient (36 + 32 MiB); the inner adjoint's node
        // orders, 48 bytes a sample (72 MiB).
        {"MRI 2d1d, own arrays", [] { make_mri_2d1d(3 << 19, 0); }},
        // Coefficients and shifts, 24 bytes each (24 MiB), and the deconvolved
        // samples, 16 bytes each (28 MiB); the inner adjoint's node orders, 48
        // bytes a sample (84 MiB).
        {"MRI 3d, own arrays", [] { make_mri_3d(7 << 18, 0); }},
        {"solver", make_solver},
    };
    for (const auto &c : cases) kivf_test::expect_second_refused(160 * MiB, c.make, c.module);
}

// Whether `body` runs to its end in a child process (kivf_die ends it).
// The calling process must not have run a parallel region: a child forked
// after one hangs in its own first region under GNU OpenMP.
bool runs_through(const std::function<void()> &body) {
    const pid_t child = fork();
    if (child == 0) {
        kivf_die_hook = [](const char *) { std::_Exit(1); };
        body();
        std::_Exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The initialisation's need is the whole of what a plan takes: the blocks
// its precomputation adds and the scratch of its calls included.  A kivn
// plan's deconvolution factors (8 bytes a node) were left out, and a core
// adjoint of several threads without a kept node order bins and sorts its
// nodes (48 bytes a node): at the least cap its init admitted, the plan's
// precomputation and calls took more than the cap, and in a container of
// that size were killed.  The least cap, to the MiB, is found by inits in
// children; there the plan's library blocks (counted through the hooks)
// must stay within it, give or take the few kilobytes of its window fits
// and per-thread rows.
TEST(MemoryTest, APlanItsInitAdmitsStaysWithinTheNeedThroughItsCalls) {
    struct plan_use {
        const char *name;
        std::function<void()> make; // makes the plan
        std::function<void()> use;  // fills, precomputes and transforms it
    };
    static kivn_plan frequencies;
    static kivf_plan core;
    const plan_use cases[] = {
        {"kivn 1-d, 2^20 nodes", [] { kivn_init_1d(&frequencies, 1000, 1 << 20); },
         [] {
             const double M = static_cast<double>(frequencies.M_total), N = static_cast<double>(frequencies.N_total);
             for (int64_t j = 0; j < frequencies.M_total; ++j) frequencies.x[j] = -0.5 + static_cast<double>(j) / M;
             for (int64_t k = 0; k < frequencies.N_total; ++k) frequencies.v[k] = -0.5 + static_cast<double>(k) / N;
             kivn_precompute_one_psi(&frequencies);
             kivn_trafo(&frequencies);
             kivn_adjoint(&frequencies);
         }},
        {"core 2-d adjoint without a node order, 4 threads",
         [] {
             const int N[2] = {64, 64}, n[2] = {128, 128};
             const unsigned flags = PRE_PHI_HUT_INV | ALLOC_X | ALLOC_F_HAT | ALLOC_F | CREATE_FFT_PLANS;
             kivf_init_guru(&core, 2, N, 1 << 20, n, 4, flags, FFTW_ESTIMATE);
         },
         [] {
             const int64_t M = core.M_total;
             for (int64_t j = 0; j < 2 * M; ++j)
                 core.x[j] = -0.5 + static_cast<double>((j * 7919) % M) / static_cast<double>(M);
             kivf_precompute_one_psi(&core);
             kivf_adjoint(&core);
             kivf_trafo(&core);
         }},
    };
    for (const plan_use &c : cases) {
        uint64_t refused = 0, admitted = 1024; // MiB
        ASSERT_TRUE(runs_through([&] {
            kivf::detail::cap_available_memory(admitted * MiB);
            c.make();
        })) << c.name;
        while (admitted - refused > 1) {
            const uint64_t middle = (refused + admitted) / 2;
            const bool passed = runs_through([&] {
                kivf::detail::cap_available_memory(middle * MiB);
                c.make();
            });
            (passed ? admitted : refused) = middle;
        }
        EXPECT_TRUE(runs_through([&] {
            kivf_set_num_threads(4);
            const kivf_test::counting_hooks hooks;
            c.make();
            c.use();
            if (static_cast<uint64_t>(hooks.peak_bytes()) > admitted * MiB + MiB / 4) {
                std::fprintf(stderr, "%s: %llu bytes live at most, the init admitted at %llu MiB\n", c.name,
                             static_cast<unsigned long long>(hooks.peak_bytes()),
                             static_cast<unsigned long long>(admitted));
                std::_Exit(3);
            }
        })) << c.name << ", admitted from " << admitted << " MiB";
    }
}

// A job limited by its memory cgroup meets the out-of-memory killer at its
// limit, however much the machine has free.  The reader of the cgroup files
// runs here on fixture trees laid out as the system's (proc/self/cgroup and
// the mounts below sys/fs/cgroup) in a fresh temporary directory.
struct fixture_file {
    const char *path;
    const char *contents; // null: a directory in its place, which no read gets through
};

class cgroup_tree {
public:
    explicit cgroup_tree(const std::vector<fixture_file> &files) {
        std::string pattern = testing::TempDir() + "kivf_cgroup_XXXXXX";
        if (mkdtemp(pattern.data())) root_ = pattern;
        for (const fixture_file &file : files) {
            const std::filesystem::path path = std::filesystem::path(root_) / file.path;
            if (!file.contents) {
                std::filesystem::create_directories(path);
                continue;
            }
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << file.contents;
        }
    }
    ~cgroup_tree() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    cgroup_tree(const cgroup_tree &) = delete;
    cgroup_tree &operator=(const cgroup_tree &) = delete;
    const char *root() const { return root_.c_str(); }

private:
    std::string root_;
};

constexpr uint64_t no_limit = UINT64_MAX;
// What cgroup v1 shows for "unlimited" with 4 KiB and with 64 KiB pages.
constexpr const char *v1_unlimited = "9223372036854771712\n";
constexpr const char *v1_unlimited_64k_pages = "9223372036854710272\n";

struct cgroup_case {
    const char *name;
    std::vector<fixture_file> files;
    uint64_t expected;
};

// A v1 membership file of many controllers with long paths, its memory
// line last and starting `memory_line_at` bytes in (so that it may straddle
// the reader's chunks), after a line of `overlong` bytes where not 0.
std::string long_membership(size_t memory_line_at, size_t overlong) {
    std::string text;
    if (overlong > 0) text = "99:perf_event:/" + std::string(overlong, 'p') + "\n";
    for (int hierarchy = 20; text.size() < memory_line_at; --hierarchy) {
        std::string line = std::to_string(hierarchy > 0 ? hierarchy : 1) + ":name=ctl" + std::to_string(hierarchy) + ":/";
        line += std::string(std::min<size_t>(200, memory_line_at - text.size()), 'x');
        text += line.substr(0, std::min(line.size(), memory_line_at - text.size() - 1)) + "\n";
    }
    return text + "4:memory:/batch/job\n";
}

TEST(MemoryCgroup, EveryLevelBoundsWhatTheProcessMayTake) {
    const cgroup_case cases[] = {
        {"v2, one level: limit less usage less inactive file cache",
         {{"proc/self/cgroup", "0::/job\n"},
          {"sys/fs/cgroup/job/memory.max", "2147483648\n"},
          {"sys/fs/cgroup/job/memory.current", "1073741824\n"},
          {"sys/fs/cgroup/job/memory.stat",
           "anon 805306368\nfile 268435456\nactive_anon 805306368\ninactive_file 268435456\nactive_file 0\n"}},
         1280 * MiB},
        {"v2, nested: the parent is the tighter, the root has no limit file",
         {{"proc/self/cgroup", "0::/batch/job/step\n"},
          {"sys/fs/cgroup/batch/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/batch/memory.current", "943718400\n"},
          {"sys/fs/cgroup/batch/memory.stat", "inactive_file 104857600\n"},
          {"sys/fs/cgroup/batch/job/memory.max", "max\n"},
          {"sys/fs/cgroup/batch/job/memory.current", "524288000\n"},
          {"sys/fs/cgroup/batch/job/step/memory.max", "4294967296\n"},
          {"sys/fs/cgroup/batch/job/step/memory.current", "524288000\n"},
          {"sys/fs/cgroup/batch/job/step/memory.stat", "inactive_file 0\n"}},
         224 * MiB},
        {"v2, max at every level",
         {{"proc/self/cgroup", "0::/a/b\n"},
          {"sys/fs/cgroup/a/memory.max", "max\n"},
          {"sys/fs/cgroup/a/memory.current", "123\n"},
          {"sys/fs/cgroup/a/b/memory.max", "max\n"},
          {"sys/fs/cgroup/a/b/memory.current", "123\n"}},
         no_limit},
        {"v2, the root cgroup itself; cache beyond the usage holds nothing",
         {{"proc/self/cgroup", "0::/"},
          {"sys/fs/cgroup/memory.max", "536870912\n"},
          {"sys/fs/cgroup/memory.current", "104857600\n"},
          {"sys/fs/cgroup/memory.stat", "inactive_file 209715200\n"}},
         512 * MiB},
        // The v2 files would leave 1 MiB: a hybrid system counts memory in v1.
        {"v1 beside a v2 line: the memory controller's, total_inactive_file first",
         {{"proc/self/cgroup", "12:pids:/docker/abc\n4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n0::/\n"},
          {"sys/fs/cgroup/memory.max", "1048576\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1_unlimited},
          {"sys/fs/cgroup/memory/docker/memory.limit_in_bytes", v1_unlimited},
          {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "3221225472\n"},
          {"sys/fs/cgroup/memory/docker/abc/memory.usage_in_bytes", "2147483648\n"},
          {"sys/fs/cgroup/memory/docker/abc/memory.stat",
           "cache 1073741824\ninactive_file 1073741824\nhierarchical_memory_limit 3221225472\n"
           "total_cache 1073741824\ntotal_inactive_file 536870912\n"}},
         1536 * MiB},
        {"v1, memory among other controllers, unlimited with 64 KiB pages, no stat file",
         {{"proc/self/cgroup", "5:cpu,memory,pids:/j\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "8589934592\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/j/memory.limit_in_bytes", v1_unlimited_64k_pages},
          {"sys/fs/cgroup/memory/j/memory.usage_in_bytes", "1073741824\n"}},
         7 * GiB},
        {"v1, without hierarchy counts: its own inactive_file",
         {{"proc/self/cgroup", "4:memory:/a\n"},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/a/memory.stat", "cache 0\ninactive_file 268435456\n"}},
         256 * MiB},
        {"v1, usage beyond the limit: nothing left",
         {{"proc/self/cgroup", "4:memory:/a\n"},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", "1610612736\n"},
          {"sys/fs/cgroup/memory/a/memory.stat", "total_inactive_file 104857600\n"}},
         0},
        // A container sees its own cgroup at the mount's root while /proc
        // names the host's path; a directory of the path's last name below
        // the mount is some other cgroup.
        {"v1, the path not found below the mount: the mount's root",
         {{"proc/self/cgroup", "4:memory:/kubepods/pod1/c1\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/memory.stat", "total_inactive_file 0\n"},
          {"sys/fs/cgroup/memory/c1/memory.limit_in_bytes", "1048576\n"}},
         1 * GiB},
        {"an unreadable limit sets none; its parent's holds",
         {{"proc/self/cgroup", "0::/a/b\n"},
          {"sys/fs/cgroup/a/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/a/memory.current", "0\n"},
          {"sys/fs/cgroup/a/b/memory.max", nullptr}},
         1 * GiB},
        {"an unreadable usage: the limit alone bounds",
         {{"proc/self/cgroup", "0::/a\n"},
          {"sys/fs/cgroup/a/memory.max", "805306368\n"},
          {"sys/fs/cgroup/a/memory.current", nullptr},
          {"sys/fs/cgroup/a/memory.stat", nullptr}},
         768 * MiB},
        // A process outside its cgroup namespace's root: "/.." leads out of
        // the tree the mount shows, whose root (here limited, and a directory
        // beside the mount) is no ancestor of its cgroup.
        {"a path that leaves the namespace's root: nothing read",
         {{"proc/self/cgroup", "0::/../sibling/job\n"},
          {"sys/fs/cgroup/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/memory.current", "0\n"},
          {"sys/fs/sibling/job/memory.max", "1048576\n"},
          {"sys/fs/sibling/job/memory.current", "0\n"}},
         no_limit},
        {"the namespace root's parent: nothing read",
         {{"proc/self/cgroup", "4:memory:/..\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "0\n"}},
         no_limit},
        {"a name that merely starts with two dots is followed",
         {{"proc/self/cgroup", "0::/..job\n"},
          {"sys/fs/cgroup/..job/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/..job/memory.current", "0\n"}},
         1 * GiB},
        {"no membership file", {}, no_limit},
        {"an unreadable membership file", {{"proc/self/cgroup", nullptr}}, no_limit},
        {"neither a memory controller nor a v2 line",
         {{"proc/self/cgroup", "3:cpu,cpuacct:/x\n2:memoryless:/x\n"},
          {"sys/fs/cgroup/memory.max", "1048576\n"}},
         no_limit},
    };
    for (const cgroup_case &c : cases) {
        const cgroup_tree tree(c.files);
        EXPECT_EQ(kivf::detail::memory_cgroup_available(tree.root()), c.expected) << c.name;
    }
}

// The membership file is read whole: a memory line past its first page (a
// v1 system of many controllers and long paths) was not found, and no
// limit applied.
TEST(MemoryCgroup, TheWholeMembershipFileIsRead) {
    const struct {
        const char *name;
        std::string membership;
    } cases[] = {
        {"memory line at 8 KiB", long_membership(8 * 1024, 0)},
        {"memory line across the reader's 8 KiB chunk", long_membership(8192 - 7, 0)},
        {"memory line after 20 KiB", long_membership(20 * 1024, 0)},
        {"a line longer than the reader's chunk before it", long_membership(9000, 10000)},
        {"memory line at 4 KiB", long_membership(4093, 0)},
    };
    for (const auto &c : cases) {
        const cgroup_tree tree({{"proc/self/cgroup", c.membership.c_str()},
                                {"sys/fs/cgroup/memory/batch/job/memory.limit_in_bytes", "2147483648\n"},
                                {"sys/fs/cgroup/memory/batch/job/memory.usage_in_bytes", "1073741824\n"}});
        EXPECT_EQ(kivf::detail::memory_cgroup_available(tree.root()), 1 * GiB)
            << c.name << " (" << c.membership.size() << " bytes)";
    }
}

// Requests of at most 64 MiB were never checked: small plans made one after
// another, each filled and used, passed a container's limit and met the
// out-of-memory killer, none refused.  Added up, they are checked once
// they pass a share of what the last look found, and refused once the
// memory is gone; within it they pass.
TEST(MemoryDeathTest, SmallRequestsAreRefusedOnceTheyAddUpBeyondTheAvailable) {
    const auto written_blocks = [](int count) {
        for (int i = 0; i < count; ++i) std::memset(kivf_malloc(32 * MiB), 1, 32 * MiB);
    };
    kivf_test::expect_refused(256 * MiB, [&] { written_blocks(16); }, "sixteen blocks of 32 MiB in 256 MiB");
    // Plans of about 17 MB, each made, filled, precomputed and transformed.
    kivf_test::expect_refused(
        128 * MiB,
        [] {
            for (int i = 0; i < 16; ++i) {
                auto *plan = new kivf_plan;
                kivf_init_1d(plan, 1024, 100000);
                for (int64_t j = 0; j < plan->M_total; ++j) plan->x[j] = -0.5 + static_cast<double>(j) / 100000.0;
                std::memset(plan->f_hat, 0, sizeof(kivf_complex) * 1024);
                kivf_precompute_one_psi(plan);
                kivf_trafo(plan);
            }
        },
        "sixteen core plans of 17 MB in 128 MiB");
    EXPECT_EXIT(
        {
            kivf::detail::cap_available_memory(256 * MiB);
            written_blocks(6);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "")
        << "six blocks of 32 MiB in 256 MiB";
}

// Under a cgroup limit of 256 MiB with nothing held, a request or a plan
// beyond it is refused at once through the usual path, while the machine's
// free memory would cover it; one within it passes.
TEST(MemoryCgroupDeathTest, ARequestBeyondTheLimitIsRefusedWhateverTheMachineHasFree) {
    const cgroup_tree tree({{"proc/self/cgroup", "0::/job\n"},
                            {"sys/fs/cgroup/job/memory.max", "268435456\n"},
                            {"sys/fs/cgroup/job/memory.current", "0\n"}});
    const char *root = tree.root();
    kivf_test::expect_refused(
        0,
        [root] {
            kivf::detail::read_memory_cgroup_under(root);
            kivf_malloc(300 * MiB);
        },
        "a block of 300 MiB");
    // About 1.2 GB of window table, grids and arrays.
    kivf_test::expect_refused(
        0,
        [root] {
            kivf::detail::read_memory_cgroup_under(root);
            kivf_init_1d(new kivf_plan, 1024, 6500000);
        },
        "a plan of 1.2 GB");
    kivf::detail::read_memory_cgroup_under(root);
    void *block = kivf_malloc(200 * MiB);
    kivf::detail::read_memory_cgroup_under(nullptr);
    EXPECT_NE(block, nullptr);
    kivf_free(block);
}

// Inits with an inner plan, and the solver's: the inner plan's arrays and
// the outer ones each fit within the cap but together do not.  Checked one
// after the other, the inner plan passed and was written, and the outer
// arrays were refused only after it (or, each below the 64 MiB from which
// requests are checked, not at all); checked together, the plan is refused
// before any of its arrays is allocated.  Within 320 MiB every row is made
// as usual (with the node orders of its inner adjoint, 48 bytes a node).
TEST(MemoryDeathTest, InnerAndOwnArraysThatFitAloneButNotTogetherAreRefusedFirst) {
    const struct {
        const char *name;
        uint64_t cap;
        std::function<void()> make;
    } cases[] = {
        // Inner: nodes and samples, 64 MiB; own arrays 80 MiB.
        {"MRI 2d1d", 128 * MiB, [] { make_mri_2d1d(1 << 21, ALLOC_X | ALLOC_F); }},
        // Inner: nodes and samples, 80 MiB; own arrays 56 MiB.
        {"MRI 3d", 128 * MiB, [] { make_mri_3d(1 << 21, ALLOC_X | ALLOC_F); }},
        // Inner grid 88 MiB; own coefficients 22 MiB.
        {"sphere", 96 * MiB, [] { kivh_init(new kivh_plan, 600, 1000); }},
        // Inner: nodes and samples, 80 MiB; own nodes and samples 80 MiB.
        {"rotation group", 128 * MiB,
         [] { kivr_init_guru(new kivr_plan, 4, 1 << 21, KIVR_ALLOC_X | KIVR_ALLOC_F, PRE_PHI_HUT_INV, 6, 1000); }},
        // Each embedded plan needs 87 MiB (its window table and node order),
        // each stage's own arrays 9 MiB.
        {"summation", 96 * MiB,
         [] {
             kivk_init_guru(new kivk_plan, 2, 300000, 300000, gaussian, &gaussian_width, 0, 64, 8, 4, 0.0, 0.0);
         }},
        // Six vectors of 32 and 1 MiB.
        {"solver", 80 * MiB, make_solver},
    };
    for (const auto &c : cases) {
        kivf_test::expect_refused_first(c.cap, c.make, c.name);
        EXPECT_EXIT(
            {
                kivf::detail::cap_available_memory(320 * MiB);
                c.make();
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "")
            << c.name;
    }
}

} // namespace
