// The blockwise adjoint: each thread owns a slab of consecutive rows of
// dimension 0 and visits exactly the nodes whose windows reach it, so every
// grid point is written by one thread in key order, without atomics.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <omp.h>

#include "kivf.h"

namespace kivf::detail {

struct key_range {
    int64_t first;
    int64_t last;
    bool empty() const { return first == -1; }
};

struct grid_block {
    int64_t first_row; // -1 when the thread owns no block
    int64_t last_row;
    key_range keys_a;
    key_range keys_b; // the window starts that wrap below row 0
    bool empty() const { return first_row == -1; }
};

// Thread `thread` of a team of `team` threads.  rows = n[0], row_size = the
// number of grid points in one row of dimension 0.
grid_block block_of_thread(int64_t thread, int64_t team, int64_t rows, int64_t row_size, int64_t m);

// The block of rows first_row .. last_row: its key ranges as above.
grid_block block_of_range(int64_t first_row, int64_t last_row, int64_t rows, int64_t row_size, int64_t m);

// The calling thread's block inside a parallel region.
grid_block my_block(int64_t d, const int64_t *n, int64_t m);

// First position of the sorted nodes whose key is not below `first`.
int64_t first_position_at_or_above(const node_sort_pair *nodes, int64_t count, int64_t first);

// Visits, in key order, the positions of the sorted nodes whose keys lie in
// the block's ranges: visit(first, end) once per range with the positions
// [first, end).
template <class Visit>
void for_each_run_in_block(const node_sort_pair *nodes, int64_t count, const grid_block &block, Visit visit) {
    if (count <= 0 || block.empty()) return;
    for (const key_range &range : {block.keys_a, block.keys_b}) {
        if (range.empty()) continue;
        const int64_t first = first_position_at_or_above(nodes, count, range.first);
        int64_t end = first;
        while (end < count && nodes[end].key >= range.first && nodes[end].key <= range.last) ++end;
        visit(first, end);
    }
}

// The blockwise adjoint with rows handed on.  Each thread starts on its
// block; a thread that has finished its rows takes part of the rows of the
// thread with the most left to do.  That thread keeps the lower part, and
// the taker the upper part for the nodes from the first position the owner
// has not visited yet.  The cores of a virtual machine need not run at one
// speed (on the 8-core machine this library is timed on, some cores spread
// half as fast as others), and blocks fixed in advance wait for the slowest;
// smaller blocks handed out in advance cost more than they save, since every
// block locates and weighs again each node whose window reaches it.  Every
// grid point still receives its terms in key order, from the thread that
// owns its row at the time: the result is the same whoever takes which rows.
// Nodes are visited in segments that end at the end of a grid line (where
// the batches of the window walk end), so the batches are those of a team of
// one.
class row_shares {
public:
    // `line` is the grid's last extent: segments end where key / line
    // changes.  Made on the calling thread for a team of `team` threads.
    // Without `hand_on` every share stays with its thread: in one dimension
    // the rows are the window's own points, and a window that a share's
    // end cuts is added by another loop than a whole one (other last bits),
    // so shares that moved from run to run would move the bits too.
    row_shares(const node_sort_pair *nodes, int64_t count, int team, int64_t rows, int64_t row_size, int64_t line,
               int64_t m, bool hand_on = true);
    ~row_shares();
    row_shares(const row_shares &) = delete;
    row_shares &operator=(const row_shares &) = delete;

    // On every thread of the team: visit(first, end, rows) for segments of
    // positions [first, end) of the node order, whose windows are to be
    // added into the rows rows.first .. rows.last of dimension 0 only.
    // A team smaller than planned shares out the absent threads' shares.
    template <class Visit>
    void run(Visit visit) {
        const int me = omp_get_thread_num(), members = omp_get_num_threads();
        const auto work_on = [&](int t) {
            int64_t first, end, first_row, last_row;
            while (next_segment(t, first, end, first_row, last_row)) {
                visit(first, end, first_row, last_row);
                finish_segment(t, end);
            }
        };
        for (int t = me; t < team_; t += members) work_on(t);
        while (take_rows(me)) work_on(me);
    }

private:
    struct share;
    // Under the share's lock, which it keeps until finish_segment: the
    // share's next segment, or false (lock released) when it has none.
    bool next_segment(int me, int64_t &first, int64_t &end, int64_t &first_row, int64_t &last_row);
    void finish_segment(int me, int64_t end);
    // Takes rows from another share into `me`'s; false when none is worth it.
    bool take_rows(int me);
    // visit(lo, hi) for the runs of positions, from `cursor` on, that the
    // block of rows first .. last visits, in order, until visit returns
    // true (then true).
    template <class Visit>
    bool for_runs_from(int64_t first_row, int64_t last_row, int64_t cursor, Visit visit) const;
    // The positions from `cursor` on that the block of rows first .. last visits.
    int64_t positions_left(int64_t first_row, int64_t last_row, int64_t cursor) const;

    const node_sort_pair *nodes_;
    int64_t count_, rows_, row_size_, line_, m_;
    int team_;
    bool hand_on_;
    share *shares_;
};

// The subgrid scatter: the sorted nodes are split by count over the team,
// one share a thread.  A share's windows cover the rows first_row ..
// last_row of dimension 0 (unwrapped: first_row in [0, rows), last_row <
// first_row + rows).  The rows own_first .. own_last that no other share
// covers it adds straight into the grid; the rows before and after them
// (its two pieces) it adds into rows of a private buffer, offset rows from
// the buffer's start, which are added into the grid afterwards, share by
// share in team order.  Every grid point thus receives its sums in an order
// fixed by the team size.
struct subgrid_share {
    int64_t first, end; // positions [first, end) of the node order
    int64_t first_row, last_row;
    int64_t own_first, own_last; // own_first > own_last: every row is in a piece
    int64_t offset;
    bool empty() const { return first == end; }
    int64_t rows_before() const { return own_first - first_row; }
    int64_t rows_after() const { return last_row - own_last; }
};

// Fills shares[0 .. team) for nodes whose keys rise in steps of 2^key_shift
// (key >> key_shift never falls; 0 for nodes sorted by key) on a grid of
// `rows` rows of `row_size` points, cut-off m.  Returns the rows of all
// pieces together, or -1 when a share's windows would cover some row twice
// (the share then spans the grid).
int64_t plan_subgrids(const node_sort_pair *nodes, int64_t count, int64_t key_shift, int64_t team, int64_t rows,
                      int64_t row_size, int64_t m, subgrid_share *shares);

} // namespace kivf::detail
