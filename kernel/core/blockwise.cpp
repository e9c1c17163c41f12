#include "blockwise.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include <immintrin.h>

#include <omp.h>

#include "util/common.hpp"
#include "util/memory.hpp"

namespace kivf::detail {

grid_block block_of_thread(int64_t thread, int64_t team, int64_t rows, int64_t row_size, int64_t m) {
    grid_block block = {-1, -1, {-1, -1}, {-1, -1}};
    const int64_t T = std::min(rows, team);
    if (thread >= T) return block;
    const index_range mine = static_split(rows, thread, T);
    if (T == 1) {
        block = {mine.begin, mine.end - 1, {0, rows * row_size - 1}, {-1, -1}};
        return block;
    }
    return block_of_range(mine.begin, mine.end - 1, rows, row_size, m);
}

grid_block block_of_range(int64_t first_row, int64_t last_row, int64_t rows, int64_t row_size, int64_t m) {
    grid_block block = {first_row, last_row, {-1, -1}, {-1, -1}};
    const int64_t all_keys = rows * row_size - 1;
    // A window starting in row r covers rows r .. r+2m+1, so the windows that
    // reach the block start in first_row - 2m - 1 .. last_row (mod rows).
    block.keys_a = {row_size * (block.first_row - 2 * m - 1), row_size * (block.last_row + 1) - 1};
    if (block.keys_a.first < 0) {
        block.keys_b = {row_size * (rows + block.first_row - 2 * m - 1), all_keys};
        block.keys_a.first = 0;
        if (block.keys_b.first <= block.keys_a.last) {
            block.keys_a = {0, all_keys};
            block.keys_b = {-1, -1};
        }
    }
    return block;
}

grid_block my_block(int64_t d, const int64_t *n, int64_t m) {
    const int64_t row_size = d > 1 ? product(n + 1, d - 1) : 1;
    return block_of_thread(omp_get_thread_num(), omp_get_num_threads(), n[0], row_size, m);
}

int64_t first_position_at_or_above(const node_sort_pair *nodes, int64_t count, int64_t first) {
    if (count == 1) return 0;
    int64_t lo = 0, hi = count - 1;
    while (lo < hi - 1) {
        const int64_t mid = (lo + hi) / 2;
        if (nodes[mid].key < first)
            lo = mid;
        else
            hi = mid;
    }
    if (nodes[lo].key < first && lo != count - 1) ++lo;
    return lo;
}

// Positions a segment holds at least (it runs on to the end of its grid
// line): some hundred microseconds of spreading, the longest a taker waits
// for the owner to let go of its share.
constexpr int64_t segment_positions = 256;

struct row_shares::share {
    omp_lock_t lock;
    int64_t first_row = 0, last_row = -1; // first_row > last_row: no rows
    int64_t cursor = 0;                   // the positions before it are added for these rows
    std::atomic<int64_t> left{0};         // positions left times rows: which share to take from
    bool spent = false;                   // nothing left worth taking
    std::atomic<int> takers{0};           // threads waiting for the lock to take rows
    char apart[64];                       // keeps one thread's writes off the next share's line
};

row_shares::row_shares(const node_sort_pair *nodes, int64_t count, int team, int64_t rows, int64_t row_size,
                       int64_t line, int64_t m, bool hand_on)
    : nodes_(nodes), count_(count), rows_(rows), row_size_(row_size), line_(std::max<int64_t>(line, 1)), m_(m),
      team_(team), hand_on_(hand_on),
      shares_(static_cast<share *>(allocate_block(sizeof(share) * static_cast<size_t>(team), false))) {
    for (int t = 0; t < team; ++t) {
        share *s = new (shares_ + t) share;
        omp_init_lock(&s->lock);
        const grid_block block = block_of_thread(t, team, rows, row_size, m);
        if (!block.empty()) s->first_row = block.first_row, s->last_row = block.last_row;
        s->left = count * (s->last_row - s->first_row + 1);
    }
}

row_shares::~row_shares() {
    for (int t = 0; t < team_; ++t) {
        omp_destroy_lock(&shares_[t].lock);
        shares_[t].~share();
    }
    kivf_free(shares_);
}

template <class Visit>
bool row_shares::for_runs_from(int64_t first_row, int64_t last_row, int64_t cursor, Visit visit) const {
    if (first_row > last_row) return false;
    const grid_block block = block_of_range(first_row, last_row, rows_, row_size_, m_);
    const auto below = [](const node_sort_pair &pair, int64_t key) { return pair.key < key; };
    for (const key_range &range : {block.keys_a, block.keys_b}) {
        if (range.empty()) continue;
        const int64_t lo = std::lower_bound(nodes_, nodes_ + count_, range.first, below) - nodes_;
        const int64_t hi = std::lower_bound(nodes_ + lo, nodes_ + count_, range.last + 1, below) - nodes_;
        if (std::max(lo, cursor) < hi && visit(std::max(lo, cursor), hi)) return true;
    }
    return false;
}

int64_t row_shares::positions_left(int64_t first_row, int64_t last_row, int64_t cursor) const {
    int64_t left = 0;
    for_runs_from(first_row, last_row, cursor, [&](int64_t lo, int64_t hi) {
        left += hi - lo;
        return false;
    });
    return left;
}

bool row_shares::next_segment(int me, int64_t &first, int64_t &end, int64_t &first_row, int64_t &last_row) {
    share &s = shares_[me];
    // A taker waiting for the lock goes first: the owner would otherwise take
    // it again as soon as it let go, and the taker wait for every segment.
    // On a machine with fewer cores than threads the taker needs this core.
    for (int spins = 0; s.takers.load(std::memory_order_acquire) > 0; ++spins)
        if (spins < 64)
            _mm_pause();
        else
            std::this_thread::yield();
    omp_set_lock(&s.lock);
    const bool found = for_runs_from(s.first_row, s.last_row, s.cursor, [&](int64_t lo, int64_t hi) {
        end = std::min(hi, lo + segment_positions);
        while (end < hi && nodes_[end].key / line_ == nodes_[end - 1].key / line_) ++end;
        first = lo;
        return true;
    });
    if (found) {
        first_row = s.first_row, last_row = s.last_row;
        return true;
    }
    s.first_row = 0, s.last_row = -1, s.left = 0;
    omp_unset_lock(&s.lock);
    return false;
}

void row_shares::finish_segment(int me, int64_t end) {
    share &s = shares_[me];
    s.cursor = end;
    s.left = s.spent ? 0 : positions_left(s.first_row, s.last_row, end) * (s.last_row - s.first_row + 1);
    omp_unset_lock(&s.lock);
}

bool row_shares::take_rows(int me) {
    if (!hand_on_) return false;
    for (;;) {
        // The share with the most left; the loads need not agree, a stale
        // figure only picks a worse share.
        int from = -1;
        int64_t most = 0;
        for (int t = 0; t < team_; ++t) {
            const int64_t left = shares_[t].left.load(std::memory_order_relaxed);
            if (t != me && left > most) from = t, most = left;
        }
        if (from < 0) return false;
        share &v = shares_[from];
        v.takers.fetch_add(1, std::memory_order_acq_rel);
        omp_set_lock(&v.lock);
        v.takers.fetch_sub(1, std::memory_order_acq_rel);
        // Per row, the positions left whose windows reach it: the work of
        // the row, which the split halves.
        const int64_t first_row = v.first_row, last_row = v.last_row, cursor = v.cursor;
        int64_t total = 0;
        for (int64_t r = first_row; r <= last_row && !v.spent; ++r) total += positions_left(r, r, cursor);
        int64_t split = -1;
        if (last_row > first_row && total >= 4 * segment_positions) {
            int64_t upper = 0;
            for (int64_t r = last_row; r > first_row; --r) {
                upper += positions_left(r, r, cursor);
                if (2 * upper >= total) {
                    split = r;
                    break;
                }
            }
        }
        if (split < 0) {
            // Too little to share, now and later: no one asks again.
            v.spent = true;
            v.left = 0;
            omp_unset_lock(&v.lock);
            continue;
        }
        v.last_row = split - 1;
        v.left = positions_left(first_row, split - 1, cursor) * (split - first_row);
        omp_unset_lock(&v.lock);
        share &s = shares_[me];
        omp_set_lock(&s.lock);
        s.first_row = split, s.last_row = last_row, s.cursor = cursor, s.spent = false;
        s.left = positions_left(split, last_row, cursor) * (last_row - split + 1);
        omp_unset_lock(&s.lock);
        return true;
    }
}

int64_t plan_subgrids(const node_sort_pair *nodes, int64_t count, int64_t key_shift, int64_t team, int64_t rows,
                      int64_t row_size, int64_t m, subgrid_share *shares) {
    const int64_t last_key = rows * row_size - 1, step = int64_t{1} << key_shift;
    for (int64_t t = 0; t < team; ++t) {
        subgrid_share &share = shares[t];
        const index_range mine = static_split(count, t, team);
        share = {mine.begin, mine.end, 0, -1, 0, -1, 0};
        if (share.empty()) continue;
        // The lowest and highest key the share's steps of keys can hold.
        const int64_t low = (nodes[mine.begin].key >> key_shift) << key_shift;
        const int64_t high = std::min(last_key, ((nodes[mine.end - 1].key >> key_shift) << key_shift) + step - 1);
        share.first_row = low / row_size;
        share.last_row = high / row_size + 2 * m + 1;
        if (share.last_row - share.first_row + 1 > rows) return -1;
    }
    int64_t offset = 0;
    for (int64_t t = 0; t < team; ++t) {
        subgrid_share &share = shares[t];
        if (share.empty()) continue;
        // Rows past the grid's end wrap onto rows of other shares: never its own.
        int64_t own_first = share.first_row, own_last = std::min(share.last_row, rows - 1);
        for (int64_t s = 0; s < team && own_first <= own_last; ++s) {
            if (s == t || shares[s].empty()) continue;
            for (int64_t shift = -rows; shift <= rows; shift += rows) {
                const int64_t first = shares[s].first_row + shift, last = shares[s].last_row + shift;
                if (last < own_first || first > own_last) continue;
                // Any other share's rows leave the own rows altogether: the
                // own rows shrink from the side the other rows are on.
                if (first <= own_first)
                    own_first = last + 1;
                else
                    own_last = first - 1;
            }
        }
        if (own_first > own_last) own_first = share.last_row + 1, own_last = share.last_row;
        share.own_first = own_first;
        share.own_last = own_last;
        share.offset = offset;
        offset += share.rows_before() + share.rows_after();
    }
    return offset;
}

} // namespace kivf::detail

extern "C" void kivf_adjoint_B_omp_blockwise_init(int64_t *block_first, int64_t *block_last, int64_t *keys_a_first,
                                                  int64_t *keys_a_last, int64_t *keys_b_first, int64_t *keys_b_last,
                                                  int64_t d, const int64_t *n, int64_t m) {
    const kivf::detail::grid_block block = kivf::detail::my_block(d, n, m);
    *block_first = block.first_row;
    *block_last = block.last_row;
    *keys_a_first = block.keys_a.first;
    *keys_a_last = block.keys_a.last;
    *keys_b_first = block.keys_b.first;
    *keys_b_last = block.keys_b.last;
}
