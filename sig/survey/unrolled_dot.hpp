#pragma once

#include <cstddef>
#include <cstring>

// The loops that carry the survey's filters are built twice, for AVX2 and for the baseline, and
// the loader picks the one the processor runs. Not under ThreadSanitizer: the loader calls the
// picking function before the sanitizer's run-time is up, and the sanitizer's calls in it crash
// the program before main. That build runs the baseline loop, which gives the same sums.
#if defined(__SANITIZE_THREAD__)
#define NORVANE_WIDE_LOOP
#else
#define NORVANE_WIDE_LOOP __attribute__((target_clones("avx2", "default")))
#endif

namespace sig {

// The inner loop of the survey's filters (the decimator, the emitter extractor, the history
// pre-filter): the products of `count` taps with as many values of each of `Rows` rows, summed
// in the lanes of the vector type Lanes. Four registers per row take consecutive blocks of
// lanes, so the adders need not wait on one another; whole registers left over go to the
// first; then the four are added as (a0 + a1) + (a2 + a3). The same lanes are summed in the
// same order whichever registers carry them, so the sums do not depend on the machine.
//
// The lane sums of row r are left in sums[r]: through memory, since a vector argument would be
// passed one way by an AVX2 build of the caller and another by the baseline build. Returns how
// many of the `count` values they cover, a whole number of registers; the caller adds the
// lanes, and the values after them, in its own order. Inlined into the caller, whose
// target_clones builds it for each processor.
template <class Lanes, class T, std::size_t Rows>
[[gnu::always_inline]] inline std::size_t unrolled_dot(const T* taps, const T* const (&rows)[Rows], std::size_t count,
                                                       T (&sums)[Rows][sizeof(Lanes) / sizeof(T)])
{
    constexpr std::size_t lanes = sizeof(Lanes) / sizeof(T);
    Lanes acc[Rows][4] = {};
    Lanes t[4];
    Lanes x;
    std::size_t k = 0;
    for (; k + 4 * lanes <= count; k += 4 * lanes) {
#pragma GCC unroll 4
        for (std::size_t j = 0; j < 4; ++j)
            std::memcpy(&t[j], taps + k + j * lanes, sizeof(Lanes));
#pragma GCC unroll 2
        for (std::size_t r = 0; r < Rows; ++r) {
#pragma GCC unroll 4
            for (std::size_t j = 0; j < 4; ++j) {
                std::memcpy(&x, rows[r] + k + j * lanes, sizeof x);
                acc[r][j] += t[j] * x;
            }
        }
    }
    for (; k + lanes <= count; k += lanes) {
        std::memcpy(&t[0], taps + k, sizeof(Lanes));
#pragma GCC unroll 2
        for (std::size_t r = 0; r < Rows; ++r) {
            std::memcpy(&x, rows[r] + k, sizeof x);
            acc[r][0] += t[0] * x;
        }
    }
#pragma GCC unroll 2
    for (std::size_t r = 0; r < Rows; ++r) {
        const Lanes sum = (acc[r][0] + acc[r][1]) + (acc[r][2] + acc[r][3]);
        std::memcpy(sums[r], &sum, sizeof sum);
    }
    return k;
}

}  // namespace sig
