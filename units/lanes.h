// Lanes: the vector types and helpers that the units' lane forms are written
// in (units/kernels.h chooses between the forms).
//
// A fast path computes several independent values at once (several samples
// of one unit, or one sample of several voices or channels), each lane with
// exactly the operations of the straightforward scalar code, in the same
// order: element-wise IEEE single-precision arithmetic, no fused
// multiply-add, no reassociation. Every path therefore gives the bits of the
// straightforward one, and the choice between them changes speed only. (One
// thing no path fixes: where two NaNs of opposite sign meet in an addition
// or a multiplication, the processor keeps the first operand's, and the
// compiler orders the operands of either form as it likes, as it does
// between compilers and optimisation levels.)
//
// The types are the compiler's generic vectors (GCC and Clang vector
// extensions): on x86-64 they become SSE2 instructions, or AVX2 inside the
// functions marked VIRADAZ_WIDE8_TARGET; under Emscripten they become wasm
// SIMD128 where that is enabled and scalar code otherwise.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "units/kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

// Passing 32-byte vectors between functions compiled without AVX would change
// the calling convention, and GCC warns about every such signature. The
// helpers here are always inlined into their callers, so no call crosses
// such a boundary.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace viradaz {

namespace lanes {

template <int W>
struct Vec;

template <>
struct Vec<4> {
    using F = float __attribute__((vector_size(16)));
    using I = int32_t __attribute__((vector_size(16)));
    using U = uint32_t __attribute__((vector_size(16)));
};

template <>
struct Vec<8> {
    using F = float __attribute__((vector_size(32)));
    using I = int32_t __attribute__((vector_size(32)));
    using U = uint32_t __attribute__((vector_size(32)));
};

template <class V>
VIRADAZ_LANES_INLINE V load(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
VIRADAZ_LANES_INLINE void store(void* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// Every lane set to x.
template <class V, class T>
VIRADAZ_LANES_INLINE V splat(T x) {
    // Written out lane by lane: a loop of inserts is what some compilers
    // (Clang for WebAssembly) keep, through memory, inside the caller's loop.
    using E = std::remove_cvref_t<decltype(V{}[0])>;
    static_assert(sizeof(E) == sizeof(T));
    const E e = static_cast<E>(x);
    if constexpr (sizeof(V) == 4 * sizeof(E)) {
        return V{e, e, e, e};
    } else {
        static_assert(sizeof(V) == 8 * sizeof(E));
        return V{e, e, e, e, e, e, e, e};
    }
}

// Reinterprets the bits of a vector as another vector type of the same size.
template <class To, class From>
VIRADAZ_LANES_INLINE To bits(const From& v) {
    static_assert(sizeof(To) == sizeof(From));
    return reinterpret_cast<To>(v);
}

// Lanes of a where the mask (all ones or all zeros per lane) is set, else b.
template <class V, class M>
VIRADAZ_LANES_INLINE V select(M mask, V a, V b) {
#if defined(__GNUC__) && !defined(__clang__)
    // GCC's vector conditional: a blend instruction where the target has
    // one (the test against zero of a mask held in a loop is made once).
    return mask ? a : b;
#else
    return bits<V>((bits<M>(a) & mask) | (bits<M>(b) & ~mask));
#endif
}

// The smaller and the larger of a and b lane by lane (one instruction where
// the target has one, as the loop becomes).
template <class V>
VIRADAZ_LANES_INLINE V min(V a, V b) {
#if defined(__wasm_simd128__)
    if constexpr (sizeof(V) == 16) return bits<V>(wasm_i32x4_min(bits<v128_t>(a), bits<v128_t>(b)));
#endif
    V r;
    for (unsigned l = 0; l < sizeof(V) / sizeof(a[0]); ++l) r[l] = a[l] < b[l] ? a[l] : b[l];
    return r;
}
template <class V>
VIRADAZ_LANES_INLINE V max(V a, V b) {
#if defined(__wasm_simd128__)
    if constexpr (sizeof(V) == 16) return bits<V>(wasm_i32x4_max(bits<v128_t>(a), bits<v128_t>(b)));
#endif
    V r;
    for (unsigned l = 0; l < sizeof(V) / sizeof(a[0]); ++l) r[l] = a[l] > b[l] ? a[l] : b[l];
    return r;
}

// Square root lane by lane, correctly rounded like the scalar one (the
// compiler makes the loop one vector instruction).
template <class F>
VIRADAZ_LANES_INLINE F sqrt(F x) {
#if defined(__wasm_simd128__)
    if constexpr (sizeof(F) == 16) return bits<F>(wasm_f32x4_sqrt(bits<v128_t>(x)));
#endif
    F r;
    for (unsigned l = 0; l < sizeof(F) / sizeof(float); ++l) r[l] = __builtin_sqrtf(x[l]);
    return r;
}

// Bit l set where lane l of the mask (all ones or all zeros per lane) is set.
template <class I>
VIRADAZ_LANES_INLINE uint32_t laneBits(const I& mask) {
    constexpr int kWidth = sizeof(I) / sizeof(int32_t);
#if defined(__SSE2__)
    using I4 = Vec<4>::I;
    if constexpr (kWidth == 4) {
        return static_cast<uint32_t>(_mm_movemask_ps(bits<__m128>(mask)));
    } else {
        const I4 low = __builtin_shufflevector(mask, mask, 0, 1, 2, 3);
        const I4 high = __builtin_shufflevector(mask, mask, 4, 5, 6, 7);
        // Most masks tested are empty: their test is one movemask.
        if (_mm_movemask_ps(bits<__m128>(low | high)) == 0) return 0;
        return static_cast<uint32_t>(_mm_movemask_ps(bits<__m128>(low)) |
                                     _mm_movemask_ps(bits<__m128>(high)) << 4);
    }
#else
#if defined(__wasm_simd128__)
    if constexpr (kWidth == 4) return wasm_i32x4_bitmask(bits<v128_t>(mask));
#endif
    uint32_t b = 0;
    for (int l = 0; l < kWidth; ++l) b |= static_cast<uint32_t>(mask[l] & 1) << l;
    return b;
#endif
}

// The float with the bit pattern (phase >> 9) | 0x3F800000, lane by lane.
template <class F, class U>
VIRADAZ_LANES_INLINE F phaseToFloat(U phase) {
    return bits<F>((phase >> 9) | 0x3F800000u);
}

// Transposes a square tile of W vectors of W lanes in place: afterwards
// row[j][k] holds what row[k][j] held.
VIRADAZ_LANES_INLINE void transpose(Vec<4>::F (&r)[4]) {
    using F = Vec<4>::F;
    const F t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const F t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const F t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const F t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

VIRADAZ_LANES_INLINE void transpose(Vec<8>::F (&r)[8]) {
    using F = Vec<8>::F;
    F t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = __builtin_shufflevector(r[k], r[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[k + 1] = __builtin_shufflevector(r[k], r[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int k = 0; k < 8; k += 4) {
        for (int h = 0; h < 2; ++h) {
            u[k + h] = __builtin_shufflevector(t[k + h], t[k + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[k + h + 2] =
                __builtin_shufflevector(t[k + h], t[k + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    }
    // u[0]: rows 0-3 of column 0 (low half) and of column 4 (high half);
    // u[1]: columns 2 and 6; u[2]: columns 1 and 5; u[3]: columns 3 and 7;
    // u[4..7] the same for rows 4-7.
    for (int c = 0; c < 4; ++c) {
        const int src = c == 0 ? 0 : c == 1 ? 2 : c == 2 ? 1 : 3;
        r[c] = __builtin_shufflevector(u[src], u[src + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[c + 4] = __builtin_shufflevector(u[src], u[src + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// A tile of W samples of W lanes, lane l's samples at at[l] + i: loaded and
// transposed, so that row[j] holds sample j of every lane; and back.
template <class F, int W>
VIRADAZ_LANES_INLINE void loadRows(F (&row)[W], const float* const* at, uint32_t i) {
    VIRADAZ_UNROLL
    for (int l = 0; l < W; ++l) row[l] = load<F>(at[l] + i);
    transpose(row);
}

template <class F, int W>
VIRADAZ_LANES_INLINE void storeRows(F (&row)[W], float* const* at, uint32_t i) {
    transpose(row);
    VIRADAZ_UNROLL
    for (int l = 0; l < W; ++l) store(at[l] + i, row[l]);
}

// Rows of four floats from a table, the row at byte offset offset[l] for
// lane l, as four vectors: a[l] = row[0], b[l] = row[1], and so on. The
// offsets are read from memory one by one (through a volatile pointer, so
// that the compiler does not take them out of a vector it holds instead,
// which costs more than the loads).
VIRADAZ_LANES_INLINE void loadTableRows(const float (*table)[4], const uint32_t* offset,
                                        Vec<4>::F& a, Vec<4>::F& b, Vec<4>::F& c, Vec<4>::F& d) {
    using F = Vec<4>::F;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(table);
    const volatile uint32_t* at = offset;
    F r[4];
    VIRADAZ_UNROLL
    for (int l = 0; l < 4; ++l) r[l] = load<F>(base + at[l]);
    transpose(r);
    a = r[0];
    b = r[1];
    c = r[2];
    d = r[3];
}

VIRADAZ_LANES_INLINE void loadTableRows(const float (*table)[4], const uint32_t* offset,
                                        Vec<8>::F& a, Vec<8>::F& b, Vec<8>::F& c, Vec<8>::F& d) {
    using F4 = Vec<4>::F;
    using F = Vec<8>::F;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(table);
    const volatile uint32_t* at = offset;
    F q[4];
    // q[l]: row l in the low half, row l + 4 in the high half.
    VIRADAZ_UNROLL
    for (int l = 0; l < 4; ++l) {
        const F4 low = load<F4>(base + at[l]), high = load<F4>(base + at[l + 4]);
        q[l] = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
    }
    // A 4 x 4 transpose in each half.
    const F t0 = __builtin_shufflevector(q[0], q[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const F t1 = __builtin_shufflevector(q[0], q[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const F t2 = __builtin_shufflevector(q[2], q[3], 0, 8, 1, 9, 4, 12, 5, 13);
    const F t3 = __builtin_shufflevector(q[2], q[3], 2, 10, 3, 11, 6, 14, 7, 15);
    a = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    b = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    c = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    d = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
}

// Interleaved stereo: the left and the right floats of W pairs at p, and back.
VIRADAZ_LANES_INLINE void interleave(Vec<4>::F left, Vec<4>::F right, Vec<4>::F& lo,
                                     Vec<4>::F& hi) {
    lo = __builtin_shufflevector(left, right, 0, 4, 1, 5);
    hi = __builtin_shufflevector(left, right, 2, 6, 3, 7);
}

VIRADAZ_LANES_INLINE void interleave(Vec<8>::F left, Vec<8>::F right, Vec<8>::F& lo,
                                     Vec<8>::F& hi) {
    lo = __builtin_shufflevector(left, right, 0, 8, 1, 9, 2, 10, 3, 11);
    hi = __builtin_shufflevector(left, right, 4, 12, 5, 13, 6, 14, 7, 15);
}

VIRADAZ_LANES_INLINE void split(const float* p, Vec<4>::F& left, Vec<4>::F& right) {
    using F = Vec<4>::F;
    const F a = load<F>(p), b = load<F>(p + 4);
    left = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    right = __builtin_shufflevector(a, b, 1, 3, 5, 7);
}

VIRADAZ_LANES_INLINE void split(const float* p, Vec<8>::F& left, Vec<8>::F& right) {
    using F = Vec<8>::F;
    const F a = load<F>(p), b = load<F>(p + 8);
    left = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
    right = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
}

template <class F>
VIRADAZ_LANES_INLINE void join(float* p, F left, F right) {
    F lo, hi;
    interleave(left, right, lo, hi);
    store(p, lo);
    store(p + sizeof(F) / sizeof(float), hi);
}

// A tile of W samples of W / 2 interleaved stereo buffers, buffer c's pairs
// at at[c] + 2 i: split into the lanes 2c (left) and 2c + 1 (right) and
// transposed, so that row[j] holds sample j of every lane; and back.
template <class F, int W>
VIRADAZ_LANES_INLINE void splitRows(F (&row)[W], const float* const* at, uint32_t i) {
    VIRADAZ_UNROLL
    for (int c = 0; c < W / 2; ++c) split(at[c] + 2 * i, row[2 * c], row[2 * c + 1]);
    transpose(row);
}

template <class F, int W>
VIRADAZ_LANES_INLINE void joinRows(F (&row)[W], float* const* at, uint32_t i) {
    transpose(row);
    VIRADAZ_UNROLL
    for (int c = 0; c < W / 2; ++c) join(at[c] + 2 * i, row[2 * c], row[2 * c + 1]);
}

// Each lane pair (2k, 2k + 1) holding lane 2k, or lane 2k + 1, twice.
VIRADAZ_LANES_INLINE Vec<4>::F evens(Vec<4>::F x) {
    return __builtin_shufflevector(x, x, 0, 0, 2, 2);
}
VIRADAZ_LANES_INLINE Vec<4>::F odds(Vec<4>::F x) {
    return __builtin_shufflevector(x, x, 1, 1, 3, 3);
}
VIRADAZ_LANES_INLINE Vec<8>::F evens(Vec<8>::F x) {
    return __builtin_shufflevector(x, x, 0, 0, 2, 2, 4, 4, 6, 6);
}
VIRADAZ_LANES_INLINE Vec<8>::F odds(Vec<8>::F x) {
    return __builtin_shufflevector(x, x, 1, 1, 3, 3, 5, 5, 7, 7);
}

}  // namespace lanes
}  // namespace viradaz
