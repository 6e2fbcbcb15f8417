/*
 * Produces ChaCha20 keystream from twelve state words and XORs it onto input when there is one; a
 * null input pointer means raw keystream all the way down. FSChaCha20 calls ChaCha20, which hands
 * whole blocks straight to ChaCha20Core and serves odd bytes from a one-block buffer. The core
 * checks sizes and goes through Blocks to a function pointer that picks the AVX2 or the generic
 * loop. Those loops cut the run into passes of eight, four or fewer blocks. The block functions
 * only read the counter, so the loop around them must advance it after each pass, or the same
 * keystream would come out twice.
 */
#include <crypto/chacha20.h>

#include <crypto/common.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

using State = std::array<uint32_t, 12>;

// "expand 32-byte k"
constexpr uint32_t SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

const unsigned char* UC(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* UC(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// The block counter (word 8) and the first nonce part (word 9) form one
// 64-bit counter.
uint64_t Counter64(const State& s) { return uint64_t{s[9]} << 32 | s[8]; }
// Writing both halves lets a carry out of word 8 reach word 9: with word 8 at 0xffffffff and word
// 9 at 0, adding 1 stores 0 and 1.
void SetCounter64(State& s, uint64_t c)
{
    s[8] = static_cast<uint32_t>(c);
    s[9] = static_cast<uint32_t>(c >> 32);
}

// The arguments are evaluated several times and assigned to, so pass plain lvalues without side
// effects. Each line uses the results of the one before, so the four cannot be reordered.
#define CHACHA_QR(a, b, c, d)            \
    do {                                 \
        a += b; d = std::rotl(d ^ a, 16); \
        c += d; b = std::rotl(b ^ c, 12); \
        a += b; d = std::rotl(d ^ a, 8);  \
        c += d; b = std::rotl(b ^ c, 7);  \
    } while (0)

// One block; `in` is null for plain keystream. Does not advance the counter.
void ScalarBlock(const State& s, std::byte* out, const std::byte* in)
{
    // The starting words are kept in j because they are added back after the rounds; without that
    // addition the rounds could be run backwards to recover the key.
    uint32_t j[16];
    for (int i = 0; i < 4; ++i) j[i] = SIGMA[i];
    for (int i = 0; i < 12; ++i) j[4 + i] = s[i];
    uint32_t x[16];
    std::copy(std::begin(j), std::end(j), x);
    // Each pass is two rounds, first the four columns and then the four diagonals of the 4x4 word
    // matrix, so ten passes give the 20 rounds of ChaCha20.
    for (int r = 0; r < 10; ++r) {
        CHACHA_QR(x[0], x[4], x[8], x[12]);
        CHACHA_QR(x[1], x[5], x[9], x[13]);
        CHACHA_QR(x[2], x[6], x[10], x[14]);
        CHACHA_QR(x[3], x[7], x[11], x[15]);
        CHACHA_QR(x[0], x[5], x[10], x[15]);
        CHACHA_QR(x[1], x[6], x[11], x[12]);
        CHACHA_QR(x[2], x[7], x[8], x[13]);
        CHACHA_QR(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t w = x[i] + j[i];
        // Each input word is read before the output word at the same offset is written, which is
        // what lets in and out be the same buffer.
        if (in) w ^= ReadLE32(UC(in) + 4 * i);
        WriteLE32(UC(out) + 4 * i, w);
    }
}

// Several blocks at once, one block per vector lane ("vertical" layout):
// vector i holds state word i of every block. The compiler's vector extensions
// lower to whatever the target offers (SSE2 on any x86-64).
typedef uint32_t V4 __attribute__((vector_size(16)));
typedef uint32_t V8 __attribute__((vector_size(32)));
// Byte view of a V8, needed because the shuffle in Rot picks single bytes.
typedef uint8_t B8 __attribute__((vector_size(32)));

template <int R, bool BYTE_SHUFFLE, typename V>
[[gnu::always_inline]] inline void Rot(V& v)
{
    // Rotations by 12 and 7 do not move whole bytes, so they take the shift path even when
    // BYTE_SHUFFLE is set.
    if constexpr (BYTE_SHUFFLE && sizeof(V) == 32 && (R == 16 || R == 8)) {
        // Byte-multiple rotations as one byte shuffle (vpshufb).
        const B8 b = reinterpret_cast<B8>(v);
        if constexpr (R == 16) {
            // Lanes are little-endian, so rotating left by 16 swaps the halves of each word:
            // result bytes 0-3 come from bytes 2, 3, 0, 1.
            v = reinterpret_cast<V>(__builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                            18, 19, 16, 17, 22, 23, 20, 21, 26, 27, 24, 25, 30, 31, 28, 29));
        } else {
            // Rotating left by 8 moves the top byte to the bottom: result bytes 0-3 come from
            // bytes 3, 0, 1, 2.
            v = reinterpret_cast<V>(__builtin_shufflevector(b, b, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                                            19, 16, 17, 18, 23, 20, 21, 22, 27, 24, 25, 26, 31, 28, 29, 30));
        }
    } else {
        v = (v << R) | (v >> (32 - R));
    }
}

template <bool BS, typename V>
[[gnu::always_inline]] inline void VecQR(V& a, V& b, V& c, V& d)
{
    a += b; d ^= a; Rot<16, BS>(d);
    c += d; b ^= c; Rot<12, BS>(b);
    a += b; d ^= a; Rot<8, BS>(d);
    c += d; b ^= c; Rot<7, BS>(b);
}

// One vector's worth of output bytes: v XOR the input, when there is one.
template <typename V>
[[gnu::always_inline]] inline void Emit(std::byte* out, const std::byte* in, const V& v)
{
    V w = v;
    if (in) {
        // The copies through memcpy allow buffers of any alignment. The input is loaded in full
        // before the store, so crypting in place works.
        V i;
        std::memcpy(&i, in, sizeof(V));
        w ^= i;
    }
    std::memcpy(out, &w, sizeof(V));
}

// The input state, one block per lane: set into x, or added onto it.
template <typename V>
[[gnu::always_inline]] inline void LoadInput(V (&x)[16], const State& s, const V& ctr_lo, const V& ctr_hi, bool add)
{
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        // Adding a scalar to V{} copies it into every lane. Only words 12 and 13, the counter,
        // differ between lanes.
        const V v = i < 4 ? V{} + SIGMA[i] : i == 12 ? ctr_lo : i == 13 ? ctr_hi : V{} + s[i - 4];
        x[i] = add ? x[i] + v : v;
    }
}

// sizeof(V) / 4 consecutive blocks starting at the state's counter. Does not
// advance the counter.
template <typename V, bool BS>
[[gnu::always_inline]] inline void VecBlocks(const State& s, std::byte* out, const std::byte* in)
{
    constexpr int N = sizeof(V) / 4;
    V ctr_lo, ctr_hi;
    const uint64_t base = Counter64(s);
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
        // The sum is taken in 64 bits for each lane, so a carry in the middle of a pass is right:
        // with a low word of 0xfffffffe, lanes 0 and 1 keep the high word, while lane 2 gets low
        // word 0 and a high word one greater.
        ctr_lo[l] = static_cast<uint32_t>(base + l);
        ctr_hi[l] = static_cast<uint32_t>((base + l) >> 32);
    }

    V x[16];
    LoadInput(x, s, ctr_lo, ctr_hi, false);
    for (int r = 0; r < 10; ++r) {
        VecQR<BS>(x[0], x[4], x[8], x[12]);
        VecQR<BS>(x[1], x[5], x[9], x[13]);
        VecQR<BS>(x[2], x[6], x[10], x[14]);
        VecQR<BS>(x[3], x[7], x[11], x[15]);
        VecQR<BS>(x[0], x[5], x[10], x[15]);
        VecQR<BS>(x[1], x[6], x[11], x[12]);
        VecQR<BS>(x[2], x[7], x[8], x[13]);
        VecQR<BS>(x[3], x[4], x[9], x[14]);
    }
    // This must add the same counter vectors as the first load, since each lane's block is
    // finished with its own starting words.
    LoadInput(x, s, ctr_lo, ctr_hi, true);

    // Transpose each group of four words so that a vector (for 8 lanes: each
    // 128-bit half) holds 16 contiguous output bytes of one block.
    V r[4][4];
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
        const V a = x[4 * g], b = x[4 * g + 1], c = x[4 * g + 2], d = x[4 * g + 3];
        if constexpr (N == 4) {
            // With a0 meaning word a of block 0, t0 is a0 b0 a1 b1 and t2 is c0 d0 c1 d1. Joining
            // their first halves gives r[g][0] = a0 b0 c0 d0, so r[g][k] holds group g of block k.
            const V t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
            const V t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
            const V t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
            const V t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
            r[g][0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
            r[g][1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
            r[g][2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
            r[g][3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
        } else {
            static_assert(N == 8);
            // The same interleaving runs in both 128-bit halves: r[g][0] becomes a0 b0 c0 d0 a4 b4
            // c4 d4, so r[g][k] carries block k low and block k + 4 high.
            const V t0 = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
            const V t1 = __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
            const V t2 = __builtin_shufflevector(c, d, 0, 8, 1, 9, 4, 12, 5, 13);
            const V t3 = __builtin_shufflevector(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
            r[g][0] = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
            r[g][1] = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
            r[g][2] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
            r[g][3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
        }
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        if constexpr (N == 4) {
#pragma GCC unroll 4
            for (int g = 0; g < 4; ++g) {
                // Blocks are 64 bytes apart and groups 16: block 2, group 3 lands at 128 + 48 =
                // 176.
                const size_t pos = 64 * k + 16 * g;
                Emit(out + pos, in ? in + pos : nullptr, r[g][k]);
            }
        } else {
            // Join the halves of groups 0 and 1 (words 0-7) and of groups 2
            // and 3 (words 8-15): block k from the low halves, k + 4 from the
            // high ones.
#pragma GCC unroll 2
            for (int g = 0; g < 4; g += 2) {
                const V lo = __builtin_shufflevector(r[g][k], r[g + 1][k], 0, 1, 2, 3, 8, 9, 10, 11);
                const V hi = __builtin_shufflevector(r[g][k], r[g + 1][k], 4, 5, 6, 7, 12, 13, 14, 15);
                // For k = 1 and g = 2 the offsets are 64 + 32 = 96 and 320 + 32 = 352, the second
                // halves of blocks 1 and 5.
                const size_t pos_lo = 64 * k + 16 * g, pos_hi = 64 * (k + 4) + 16 * g;
                Emit(out + pos_lo, in ? in + pos_lo : nullptr, lo);
                Emit(out + pos_hi, in ? in + pos_hi : nullptr, hi);
            }
        }
    }
}

// Fewer than four blocks: a single one goes through the scalar code, two or
// three through a four-lane pass into a scratch buffer.
void TailBlocks(State& s, std::byte* out, const std::byte* in, size_t blocks)
{
    if (blocks == 1) {
        ScalarBlock(s, out, in);
    } else if (blocks > 1) {
        // A four-lane pass always writes 256 bytes, but the caller's buffer has only 128 or 192
        // left, so it cannot go there directly. The scratch is wiped since it also holds keystream
        // for blocks not yet used.
        std::byte tmp[4 * 64];
        VecBlocks<V4, false>(s, tmp, nullptr);
        for (size_t i = 0; i < blocks * 64; ++i) out[i] = in ? in[i] ^ tmp[i] : tmp[i];
        MemoryCleanse(tmp, sizeof(tmp));
    }
    // With no blocks left this adds 0, so the callers need no check of their own.
    SetCounter64(s, Counter64(s) + blocks);
}

void BlocksGeneric(State& s, std::byte* out, const std::byte* in, size_t blocks)
{
    while (blocks >= 4) {
        VecBlocks<V4, false>(s, out, in);
        SetCounter64(s, Counter64(s) + 4);
        out += 256;
        if (in) in += 256;
        blocks -= 4;
    }
    TailBlocks(s, out, in, blocks);
}

// May run only on a processor with AVX2, which SelectBlocks checks. The vector helpers are forced
// inline so that their code is generated for this function's target.
__attribute__((target("avx2"))) void BlocksAVX2(State& s, std::byte* out, const std::byte* in, size_t blocks)
{
    while (blocks >= 8) {
        VecBlocks<V8, true>(s, out, in);
        SetCounter64(s, Counter64(s) + 8);
        out += 512;
        if (in) in += 512;
        blocks -= 8;
    }
    // At most seven blocks remain, so one four-block pass is enough: 15 blocks go as 8, 4 and a
    // tail of 3.
    if (blocks >= 4) {
        VecBlocks<V4, false>(s, out, in);
        SetCounter64(s, Counter64(s) + 4);
        out += 256;
        if (in) in += 256;
        blocks -= 4;
    }
    TailBlocks(s, out, in, blocks);
}

using BlocksFn = void (*)(State&, std::byte*, const std::byte*, size_t);

BlocksFn SelectBlocks()
{
    // Fills in the processor data that the next line queries, even if the first use comes early in
    // static initialisation.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? BlocksAVX2 : BlocksGeneric;
}

// Chosen on first use; the function-local static is initialised
// thread-safely.
BlocksFn& Implementation()
{
    static BlocksFn fn = SelectBlocks();
    return fn;
}

void Blocks(State& s, std::byte* out, const std::byte* in, size_t blocks)
{
    Implementation()(s, out, in, blocks);
}

} // namespace

void chacha20_internal::UsePortableBlocksForTesting(bool portable)
{
    // Overwrites the shared pointer through the reference with a plain, unsynchronised store, so
    // it affects every cipher object in the process. Passing false runs the detection again.
    Implementation() = portable ? BlocksGeneric : SelectBlocks();
}

ChaCha20Core::ChaCha20Core(std::span<const std::byte> key) noexcept
{
    SetKey(key);
}

ChaCha20Core::~ChaCha20Core()
{
    MemoryCleanse(m_input.data(), sizeof(m_input));
}

void ChaCha20Core::SetKey(std::span<const std::byte> key) noexcept
{
    Assert(key.size() == KEYLEN);
    // The key fills words 0-7 as little-endian values; the zeros after it are the counter and
    // nonce.
    for (int i = 0; i < 8; ++i) m_input[i] = ReadLE32(UC(key.data()) + 4 * i);
    m_input[8] = 0;
    m_input[9] = 0;
    m_input[10] = 0;
    m_input[11] = 0;
}

void ChaCha20Core::Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept
{
    // The key words stay as they are. Word 9 takes the first nonce part but is also the counter's
    // high half, so a long run changes it.
    m_input[8] = block_counter;
    m_input[9] = nonce.first;
    m_input[10] = static_cast<uint32_t>(nonce.second);
    m_input[11] = static_cast<uint32_t>(nonce.second >> 32);
}

void ChaCha20Core::Keystream(std::span<std::byte> output) noexcept
{
    const size_t blocks = output.size() / BLOCKLEN;
    // The division rounds down, so a partial block shows up here: 100 bytes give 1 block, and 64
    // is not 100.
    Assert(blocks * BLOCKLEN == output.size());
    if (blocks) Blocks(m_input, output.data(), nullptr, blocks);
}

void ChaCha20Core::Crypt(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept
{
    Assert(in_bytes.size() == out_bytes.size());
    const size_t blocks = out_bytes.size() / BLOCKLEN;
    Assert(blocks * BLOCKLEN == out_bytes.size());
    if (blocks) Blocks(m_input, out_bytes.data(), in_bytes.data(), blocks);
}

// m_buffer starts out unset; that is fine because m_bufleft is 0, and nothing reads the buffer
// until a block has been generated into it.
ChaCha20::ChaCha20(std::span<const std::byte> key) noexcept : m_aligned(key) {}

ChaCha20::~ChaCha20()
{
    MemoryCleanse(m_buffer.data(), m_buffer.size());
    // m_aligned wipes its own words in its destructor.
}

void ChaCha20::SetKey(std::span<const std::byte> key) noexcept
{
    m_aligned.SetKey(key);
    // Otherwise the next call would first hand out leftover keystream of the old key.
    m_bufleft = 0;
    MemoryCleanse(m_buffer.data(), m_buffer.size());
}

void ChaCha20::Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept
{
    m_aligned.Seek(nonce, block_counter);
    m_bufleft = 0;
}

// Takes leftover bytes first, then whole blocks directly into the output, then part of a fresh
// buffered block. From a new key, 100 bytes use one direct block and 36 buffered bytes, leaving
// 28. A following request for 30 takes those 28 and 2 from a new block, leaving 62.
void ChaCha20::Keystream(std::span<std::byte> output) noexcept
{
    if (output.empty()) return;
    if (m_bufleft) {
        const size_t n = std::min<size_t>(output.size(), m_bufleft);
        // The unused bytes sit at the end of the buffer: with 28 left, reading starts at offset 64
        // - 28 = 36.
        std::memcpy(output.data(), m_buffer.data() + ChaCha20Core::BLOCKLEN - m_bufleft, n);
        m_bufleft -= n;
        output = output.subspan(n);
    }
    if (output.size() >= ChaCha20Core::BLOCKLEN) {
        const size_t whole = output.size() - output.size() % ChaCha20Core::BLOCKLEN;
        m_aligned.Keystream(output.first(whole));
        output = output.subspan(whole);
    }
    if (!output.empty()) {
        // Overwriting the buffer loses nothing: output can remain at this point only if the
        // leftover bytes have been used up.
        m_aligned.Keystream(m_buffer);
        std::memcpy(output.data(), m_buffer.data(), output.size());
        m_bufleft = ChaCha20Core::BLOCKLEN - output.size();
    }
}

// Follows the same three steps as Keystream and consumes the same number of bytes, so calls to
// either can be mixed and the split into calls does not change the stream.
void ChaCha20::Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    Assert(input.size() == output.size());
    if (input.empty()) return;
    if (m_bufleft) {
        const size_t n = std::min<size_t>(input.size(), m_bufleft);
        const std::byte* ks = m_buffer.data() + ChaCha20Core::BLOCKLEN - m_bufleft;
        for (size_t i = 0; i < n; ++i) output[i] = input[i] ^ ks[i];
        m_bufleft -= n;
        input = input.subspan(n);
        output = output.subspan(n);
    }
    if (input.size() >= ChaCha20Core::BLOCKLEN) {
        const size_t whole = input.size() - input.size() % ChaCha20Core::BLOCKLEN;
        m_aligned.Crypt(input.first(whole), output.first(whole));
        input = input.subspan(whole);
        output = output.subspan(whole);
    }
    if (!input.empty()) {
        m_aligned.Keystream(m_buffer);
        for (size_t i = 0; i < input.size(); ++i) output[i] = input[i] ^ m_buffer[i];
        m_bufleft = ChaCha20Core::BLOCKLEN - input.size();
    }
}

FSChaCha20::FSChaCha20(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
    : m_chacha20(key), m_rekey_interval(rekey_interval)
{
}

void FSChaCha20::Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    Assert(input.size() == output.size());
    m_chacha20.Crypt(input, output);
    // Every call counts as a message, even an empty one that uses no keystream. With an interval
    // of 1 the key changes after each message.
    if (++m_chunk_counter == m_rekey_interval) {
        std::byte new_key[KEYLEN];
        // The new key is the 32 keystream bytes right after the last message, so it depends on the
        // total length crypted under the old key: two 3-byte messages with an interval of 2 use
        // bytes 0-5, and the key is bytes 6-37. It must be drawn before SetKey discards the old
        // state.
        m_chacha20.Keystream(new_key);
        m_chacha20.SetKey(new_key);
        MemoryCleanse(new_key, sizeof(new_key));
        ++m_rekey_counter;
        // Has to follow SetKey, which zeroes the nonce. The first key runs under nonce {0, 0}, the
        // next under {0, 1}, and so on.
        m_chacha20.Seek({0, m_rekey_counter}, 0);
        m_chunk_counter = 0;
    }
}
