#include "scan/ray_query.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace korvex {

void validate_rays(const ArrayView<float>& origins, const ArrayView<float>& dirs,
                   std::size_t row_width) {
    if (!origins.is_rows_of(3)) throw std::runtime_error("origins must be Rx3");
    if (!dirs.is_rows_of(3)) throw std::runtime_error("dirs must be Rx3");
    if (origins.shape[0] != dirs.shape[0]) {
        throw std::runtime_error("origins and dirs must have same length");
    }
    const auto max_rays = std::numeric_limits<std::ptrdiff_t>::max() /
                          static_cast<std::ptrdiff_t>(row_width * sizeof(float));
    if (origins.shape[0] > max_rays) {
        throw std::runtime_error("a batch of " + std::to_string(origins.shape[0]) +
                                 " rays is too large for one result array");
    }
}

namespace {

// For a float x, fabs(x) <= limit exactly when the bits of x without its sign, read as an
// unsigned integer, are at most the bits of the limit: non-negative floats order as their bit
// patterns do, and every NaN lies above infinity, which lies above every finite value.
uint32_t magnitude_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits & 0x7FFFFFFFu;
}

bool tail_is_castable(const float* values, std::size_t k, std::size_t count) {
    const uint32_t limit = magnitude_bits(kernel_coordinate_limit);
    bool castable = true;
    for (; k < count; ++k) castable &= magnitude_bits(values[k]) <= limit;
    return castable;
}

#if defined(__SSE2__)
// Without the sign bit every pattern is a non-negative int32, so the signed compares below order
// them as unsigned.
bool castable_sse2(const float* values, std::size_t count) {
    const __m128i sign_off = _mm_set1_epi32(0x7FFFFFFF);
    const __m128i bound =
        _mm_set1_epi32(static_cast<int32_t>(magnitude_bits(kernel_coordinate_limit)));
    __m128i above = _mm_setzero_si128();
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + k));
        above = _mm_or_si128(above, _mm_cmpgt_epi32(_mm_and_si128(bits, sign_off), bound));
    }
    return _mm_movemask_epi8(above) == 0 && tail_is_castable(values, k, count);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVEX_CASTABLE_AVX2 1
// Eight coordinates at a time, on processors that have AVX2 (chosen when the module loads).
__attribute__((target("avx2"))) bool castable_avx2(const float* values, std::size_t count) {
    const __m256i sign_off = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i bound =
        _mm256_set1_epi32(static_cast<int32_t>(magnitude_bits(kernel_coordinate_limit)));
    __m256i above = _mm256_setzero_si256();
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + k));
        above = _mm256_or_si256(above, _mm256_cmpgt_epi32(_mm256_and_si256(bits, sign_off), bound));
    }
    return _mm256_testz_si256(above, above) != 0 && tail_is_castable(values, k, count);
}
#endif

bool castable_scalar(const float* values, std::size_t count) {
    return tail_is_castable(values, 0, count);
}

std::vector<CoordinateCheck> available_checks() {
    std::vector<CoordinateCheck> checks;
#if defined(KORVEX_CASTABLE_AVX2)
    // Runs during static initialisation, possibly before the processor's features are read.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) checks.push_back(castable_avx2);
#endif
#if defined(__SSE2__)
    checks.push_back(castable_sse2);
#endif
    checks.push_back(castable_scalar);
    return checks;
}

const CoordinateCheck fastest_check = available_checks().front();

}  // namespace

bool rays_are_castable(const float* origins, const float* dirs, std::size_t begin,
                       std::size_t end) {
    if (end <= begin) return true;
    const std::size_t count = 3 * (end - begin);
    return fastest_check(origins + 3 * begin, count) && fastest_check(dirs + 3 * begin, count);
}

bool coordinates_are_castable(const float* values, std::size_t count) {
    return fastest_check(values, count);
}

std::vector<CoordinateCheck> coordinate_checks() { return available_checks(); }

bool share_one_origin(const float* origins, std::size_t begin, std::size_t end) {
    const float* first = origins + 3 * begin;
    for (std::size_t i = begin + 1; i < end; ++i) {
        if (std::memcmp(origins + 3 * i, first, 3 * sizeof(float)) != 0) return false;
    }
    return true;
}

}  // namespace korvex
