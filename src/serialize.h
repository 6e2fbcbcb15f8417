// The byte encoding under every stored, hashed and transmitted format:
// fixed-width little-endian integers, CompactSize counts, VarInts, the
// container rules, formatters that change how one field is written, and
// serialization parameters that travel with the stream.
//
// A type is serializable when Serialize(stream, value) and
// Unserialize(stream, value) exist for it: free overloads here for the basic
// types and containers, or the members that SERIALIZE_METHODS generates.
// Everything is generic over the stream: a writable stream offers
// write(std::span<const std::byte>), a readable one read(std::span<std::byte>)
// that fills the whole span or throws its own end-of-data error. Failures are
// std::ios_base::failure with fixed texts; a failed read leaves the
// destination partly filled and the stream unusable.
//
// Reading is bounded: a length or count prefix may claim up to
// MAX_SERIALIZED_LENGTH, but containers grow at most MAX_ALLOCATION_STEP bytes
// ahead of the data actually read, so a forged count fails at the end of the
// data instead of allocating what it claims.
//
// Stateless and lock-free; a stream belongs to one thread at a time.
#ifndef VELTRIX_SERIALIZE_H
#define VELTRIX_SERIALIZE_H

#include <prevector.h>
#include <span.h>
#include <uint256.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the encodings below copy integers in host order");

// The largest count or length a range-checked CompactSize read accepts.
inline constexpr uint64_t MAX_SERIALIZED_LENGTH = 0x02000000;
// The most memory a container read reserves ahead of the data that fills it.
inline constexpr size_t MAX_ALLOCATION_STEP = 5'000'000;

// Tag for constructors that read an object from a stream, so immutable types
// (CTransaction) can be built in one step: T(deserialize, stream).
struct deserialize_type {
};
inline constexpr deserialize_type deserialize{};

// Integers that serialize as themselves (bool has its own one-byte rule).
template <typename T>
concept SerInteger = std::integral<T> && !std::same_as<T, bool>;

/*
 * Raw little-endian fields.
 */

template <typename Stream, SerInteger I>
void ser_write_le(Stream& s, I v)
{
    std::array<std::byte, sizeof(I)> buf;
    std::memcpy(buf.data(), &v, sizeof(I));
    s.write(std::span<const std::byte>{buf});
}

template <SerInteger I, typename Stream>
I ser_read_le(Stream& s)
{
    std::array<std::byte, sizeof(I)> buf;
    s.read(std::span<std::byte>{buf});
    I v;
    std::memcpy(&v, buf.data(), sizeof(I));
    return v;
}

template <typename Stream> void ser_writedata8(Stream& s, uint8_t v) { ser_write_le(s, v); }
template <typename Stream> void ser_writedata16(Stream& s, uint16_t v) { ser_write_le(s, v); }
template <typename Stream> void ser_writedata32(Stream& s, uint32_t v) { ser_write_le(s, v); }
template <typename Stream> void ser_writedata64(Stream& s, uint64_t v) { ser_write_le(s, v); }
template <typename Stream> uint8_t ser_readdata8(Stream& s) { return ser_read_le<uint8_t>(s); }
template <typename Stream> uint16_t ser_readdata16(Stream& s) { return ser_read_le<uint16_t>(s); }
template <typename Stream> uint32_t ser_readdata32(Stream& s) { return ser_read_le<uint32_t>(s); }
template <typename Stream> uint64_t ser_readdata64(Stream& s) { return ser_read_le<uint64_t>(s); }

/*
 * CompactSize: 1, 3, 5 or 9 bytes; only the shortest form is accepted.
 */

constexpr unsigned int GetSizeOfCompactSize(uint64_t n)
{
    if (n < 253) return 1;
    if (n <= 0xFFFF) return 3;
    if (n <= 0xFFFFFFFF) return 5;
    return 9;
}

template <typename Stream>
void WriteCompactSize(Stream& os, uint64_t n)
{
    if (n < 253) {
        ser_writedata8(os, static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
        ser_writedata8(os, 253);
        ser_writedata16(os, static_cast<uint16_t>(n));
    } else if (n <= 0xFFFFFFFF) {
        ser_writedata8(os, 254);
        ser_writedata32(os, static_cast<uint32_t>(n));
    } else {
        ser_writedata8(os, 255);
        ser_writedata64(os, n);
    }
}

// With range_check, values above MAX_SERIALIZED_LENGTH are refused; every
// container count and length is read that way. The canonical check comes
// first, so a padded encoding is reported as non-canonical.
template <typename Stream>
uint64_t ReadCompactSize(Stream& is, bool range_check = true)
{
    const uint8_t first = ser_readdata8(is);
    uint64_t n;
    if (first < 253) {
        n = first;
    } else if (first == 253) {
        n = ser_readdata16(is);
        if (n < 253) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    } else if (first == 254) {
        n = ser_readdata32(is);
        if (n < 0x10000) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    } else {
        n = ser_readdata64(is);
        if (n < 0x100000000ULL) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    }
    if (range_check && n > MAX_SERIALIZED_LENGTH) {
        throw std::ios_base::failure("ReadCompactSize(): size too large");
    }
    return n;
}

/*
 * VarInt: base 128, most significant group first, high bit on every byte but
 * the last, and one added per continuation so every value has exactly one
 * encoding. Unsigned types use it as is; signed types only for values >= 0.
 */

template <typename I>
concept VarIntInteger = SerInteger<I> && sizeof(I) <= 8;

template <typename Stream, VarIntInteger I>
void WriteVarInt(Stream& os, I n)
{
    if constexpr (std::is_signed_v<I>) {
        Assert(n >= 0);
    }
    // Groups are produced least significant first, so fill from the end and
    // write the most significant first in one call.
    std::array<std::byte, (sizeof(I) * 8 + 6) / 7> tmp;
    size_t start = tmp.size() - 1;
    tmp[start] = static_cast<std::byte>(n & 0x7F);
    while (n > 0x7F) {
        n = static_cast<I>((n >> 7) - 1);
        tmp[--start] = static_cast<std::byte>((n & 0x7F) | 0x80);
    }
    os.write(std::span<const std::byte>{tmp}.subspan(start));
}

template <VarIntInteger I, typename Stream>
I ReadVarInt(Stream& is)
{
    constexpr I MAX = std::numeric_limits<I>::max();
    I n = 0;
    while (true) {
        const uint8_t b = ser_readdata8(is);
        if (n > (MAX >> 7)) throw std::ios_base::failure("ReadVarInt(): size too large");
        n = static_cast<I>((n << 7) | (b & 0x7F));
        if ((b & 0x80) == 0) return n;
        if (n == MAX) throw std::ios_base::failure("ReadVarInt(): size too large");
        ++n;
    }
}

/*
 * Declarations of the basic and container overloads, so that every template
 * below (and every formatter) sees all of them.
 */

template <typename Stream, SerInteger I> void Serialize(Stream& s, I v);
template <typename Stream, SerInteger I> void Unserialize(Stream& s, I& v);
template <typename Stream> void Serialize(Stream& s, bool v);
template <typename Stream> void Unserialize(Stream& s, bool& v);
template <typename Stream> void Serialize(Stream& s, std::byte v);
template <typename Stream> void Unserialize(Stream& s, std::byte& v);

// Fixed-size byte arrays, byte spans and 256-bit values: raw bytes, no prefix.
template <typename Stream, ByteType B, size_t N> void Serialize(Stream& s, const B (&a)[N]);
template <typename Stream, ByteType B, size_t N> void Unserialize(Stream& s, B (&a)[N]);
template <typename Stream, ByteType B, size_t N> void Serialize(Stream& s, std::span<B, N> span);
template <typename Stream, ByteType B, size_t N> requires(!std::is_const_v<B>) void Unserialize(Stream& s, std::span<B, N> span);
template <typename Stream, unsigned int BITS> void Serialize(Stream& s, const base_blob<BITS>& blob);
template <typename Stream, unsigned int BITS> void Unserialize(Stream& s, base_blob<BITS>& blob);

// std::array: raw bytes for byte elements, else each element.
template <typename Stream, typename T, size_t N> void Serialize(Stream& s, const std::array<T, N>& a);
template <typename Stream, typename T, size_t N> void Unserialize(Stream& s, std::array<T, N>& a);

// Strings, vectors and small-vectors: CompactSize length or count, then the
// bytes (in one write) or the elements.
template <typename Stream, typename C, typename Tr, typename A> void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str);
template <typename Stream, typename C, typename Tr, typename A> void Unserialize(Stream& s, std::basic_string<C, Tr, A>& str);
template <typename Stream, typename T, typename A> void Serialize(Stream& s, const std::vector<T, A>& v);
template <typename Stream, typename T, typename A> void Unserialize(Stream& s, std::vector<T, A>& v);
template <typename Stream, unsigned int N, typename T> void Serialize(Stream& s, const prevector<N, T>& v);
template <typename Stream, unsigned int N, typename T> void Unserialize(Stream& s, prevector<N, T>& v);

// Pairs and tuples: the members in order.
template <typename Stream, typename K, typename V> void Serialize(Stream& s, const std::pair<K, V>& p);
template <typename Stream, typename K, typename V> void Unserialize(Stream& s, std::pair<K, V>& p);
template <typename Stream, typename... Ts> void Serialize(Stream& s, const std::tuple<Ts...>& t);
template <typename Stream, typename... Ts> void Unserialize(Stream& s, std::tuple<Ts...>& t);

// Maps and sets: CompactSize count, then the entries in key order. Reading
// keeps the first of repeated keys.
template <typename Stream, typename K, typename V, typename C, typename A> void Serialize(Stream& s, const std::map<K, V, C, A>& m);
template <typename Stream, typename K, typename V, typename C, typename A> void Unserialize(Stream& s, std::map<K, V, C, A>& m);
template <typename Stream, typename K, typename C, typename A> void Serialize(Stream& s, const std::set<K, C, A>& m);
template <typename Stream, typename K, typename C, typename A> void Unserialize(Stream& s, std::set<K, C, A>& m);

// A shared immutable object: its own form. Reading builds a new object with
// T(deserialize, stream) and replaces the pointer only when that succeeded.
template <typename Stream, typename T> void Serialize(Stream& s, const std::shared_ptr<const T>& p);
template <typename Stream, typename T> void Unserialize(Stream& s, std::shared_ptr<const T>& p);

// Types with Serialize/Unserialize members (SERIALIZE_METHODS, wrappers).
// Unserialize takes temporaries too, so `s >> Using<F>(x)` works.
template <typename Stream, typename T>
    requires requires(Stream& s, const T& a) { a.Serialize(s); }
void Serialize(Stream& s, const T& a)
{
    a.Serialize(s);
}

template <typename Stream, typename T>
    requires requires(Stream& s, T& a) { a.Unserialize(s); }
void Unserialize(Stream& s, T&& a)
{
    a.Unserialize(s);
}

/*
 * Formatters: Ser(stream, value) and Unser(stream, value&) change how one
 * field is written without changing its type. Using<F>(field) applies one.
 */

struct DefaultFormatter {
    template <typename Stream, typename T>
    static void Ser(Stream& s, const T& t) { Serialize(s, t); }
    template <typename Stream, typename T>
    static void Unser(Stream& s, T& t) { Unserialize(s, t); }
};

// Pairs a field (by reference) with the formatter that writes and reads it.
template <typename Formatter, typename T>
class Wrapper
{
    static_assert(std::is_lvalue_reference_v<T>, "a wrapper refers to its field");
    T m_object;

public:
    explicit Wrapper(T obj) : m_object(obj) {}
    template <typename Stream>
    void Serialize(Stream& s) const { Formatter().Ser(s, m_object); }
    template <typename Stream>
    void Unserialize(Stream& s) { Formatter().Unser(s, m_object); }
};

template <typename Formatter, typename T>
Wrapper<Formatter, T&> Using(T&& t)
{
    return Wrapper<Formatter, T&>(t);
}

// Enumerations are written through their underlying integer.
template <typename I>
using ser_underlying_t = typename std::conditional_t<std::is_enum_v<I>, std::underlying_type<I>, std::type_identity<I>>::type;

struct VarIntFormatter {
    template <typename Stream, VarIntInteger I>
    void Ser(Stream& s, I v) { WriteVarInt(s, v); }
    template <typename Stream, VarIntInteger I>
    void Unser(Stream& s, I& v) { v = ReadVarInt<I>(s); }
};

// An unsigned value (or enumeration) in Bytes bytes, least significant first
// unless BigEndian.
template <int Bytes, bool BigEndian = false>
struct CustomUintFormatter {
    static_assert(Bytes > 0 && Bytes <= 8, "1 to 8 bytes");
    static constexpr uint64_t MAX = Bytes == 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * Bytes)) - 1;

    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        using U = ser_underlying_t<I>;
        static_assert(std::is_integral_v<U>);
        const U raw = static_cast<U>(v);
        if constexpr (std::is_signed_v<U>) {
            if (raw < 0) throw std::ios_base::failure("CustomUintFormatter value out of range");
        }
        const uint64_t x = static_cast<uint64_t>(raw);
        if constexpr (Bytes < 8) {
            if (x > MAX) throw std::ios_base::failure("CustomUintFormatter value out of range");
        }
        std::array<std::byte, Bytes> buf;
        for (int i = 0; i < Bytes; ++i) {
            const int shift = 8 * (BigEndian ? Bytes - 1 - i : i);
            buf[i] = static_cast<std::byte>(x >> shift);
        }
        s.write(std::span<const std::byte>{buf});
    }

    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        using U = ser_underlying_t<I>;
        static_assert(std::is_integral_v<U> && std::numeric_limits<U>::max() >= MAX, "the type must hold every value");
        std::array<std::byte, Bytes> buf;
        s.read(std::span<std::byte>{buf});
        uint64_t x = 0;
        for (int i = 0; i < Bytes; ++i) {
            const int shift = 8 * (BigEndian ? Bytes - 1 - i : i);
            x |= static_cast<uint64_t>(buf[i]) << shift;
        }
        v = static_cast<I>(static_cast<U>(x));
    }
};

// Most significant byte first (port numbers).
template <int Bytes>
using BigEndianFormatter = CustomUintFormatter<Bytes, true>;

// A count or flags field as CompactSize. RangeCheck applies the
// MAX_SERIALIZED_LENGTH limit on reading.
template <bool RangeCheck>
struct CompactSizeFormatter {
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        using U = ser_underlying_t<I>;
        static_assert(std::is_unsigned_v<U>);
        const uint64_t n = ReadCompactSize(s, RangeCheck);
        if constexpr (sizeof(U) < sizeof(uint64_t)) {
            if (n > std::numeric_limits<U>::max()) throw std::ios_base::failure("CompactSize exceeds limit of type");
        }
        v = static_cast<I>(static_cast<U>(n));
    }

    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        using U = ser_underlying_t<I>;
        static_assert(std::is_unsigned_v<U>);
        WriteCompactSize(s, static_cast<uint64_t>(static_cast<U>(v)));
    }
};

// A time point as its whole-second count in the integer U. A count outside
// U's range is written as the nearest value U holds.
template <typename U>
struct ChronoFormatter {
    static_assert(std::is_integral_v<U>);

    template <typename Stream, typename Clock, typename Duration>
    void Ser(Stream& s, std::chrono::time_point<Clock, Duration> tp)
    {
        const auto count = std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
        U out;
        if (std::cmp_less(count, std::numeric_limits<U>::min())) {
            out = std::numeric_limits<U>::min();
        } else if (std::cmp_greater(count, std::numeric_limits<U>::max())) {
            out = std::numeric_limits<U>::max();
        } else {
            out = static_cast<U>(count);
        }
        ser_write_le(s, out);
    }

    template <typename Stream, typename Clock, typename Duration>
    void Unser(Stream& s, std::chrono::time_point<Clock, Duration>& tp)
    {
        const U count = ser_read_le<U>(s);
        tp = std::chrono::time_point<Clock, Duration>{std::chrono::duration_cast<Duration>(std::chrono::seconds{count})};
    }
};

// Elements of a list of strictly increasing indexes: the first as is, each
// later one as the gap to its predecessor minus one, as CompactSize. Use it
// as the element formatter of VectorFormatter; one instance serves one list.
class DifferentialFormatter
{
    uint64_t m_next{0};    // the smallest index the next element may have
    bool m_spent{false};   // the previous index was the largest uint64_t

public:
    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        static_assert(std::is_unsigned_v<I>);
        if (m_spent || v < m_next) throw std::ios_base::failure("differential value overflow");
        WriteCompactSize(s, v - m_next);
        Advance(v);
    }

    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        static_assert(std::is_unsigned_v<I>);
        const uint64_t gap = ReadCompactSize(s);
        if (m_spent || gap > std::numeric_limits<I>::max() || m_next > std::numeric_limits<I>::max() - gap) {
            throw std::ios_base::failure("differential value overflow");
        }
        v = static_cast<I>(m_next + gap);
        Advance(v);
    }

private:
    void Advance(uint64_t v)
    {
        if (v == std::numeric_limits<uint64_t>::max()) {
            m_spent = true;
        } else {
            m_next = v + 1;
        }
    }
};

// A vector whose elements are written with the formatter F. Reading reserves
// in batches of MAX_ALLOCATION_STEP bytes' worth of elements.
template <typename F>
struct VectorFormatter {
    template <typename Stream, typename V>
    void Ser(Stream& s, const V& v)
    {
        F formatter;
        WriteCompactSize(s, v.size());
        for (const auto& elem : v) formatter.Ser(s, elem);
    }

    template <typename Stream, typename V>
    void Unser(Stream& s, V& v)
    {
        using T = typename V::value_type;
        static_assert(sizeof(T) <= MAX_ALLOCATION_STEP);
        constexpr size_t batch = MAX_ALLOCATION_STEP / sizeof(T);
        F formatter;
        v.clear();
        const uint64_t count = ReadCompactSize(s);
        size_t target = 0;
        while (target < count) {
            target = static_cast<size_t>(std::min<uint64_t>(count, target + batch));
            v.reserve(target);
            while (v.size() < target) {
                v.emplace_back();
                formatter.Unser(s, v.back());
            }
        }
    }
};

// A string of at most Limit bytes; a longer one is refused before allocating.
template <size_t Limit>
struct LimitedStringFormatter {
    template <typename Stream>
    void Unser(Stream& s, std::string& v)
    {
        const uint64_t size = ReadCompactSize(s);
        if (size > Limit) throw std::ios_base::failure("String length limit exceeded");
        v.resize(size);
        if (size != 0) s.read(MakeWritableByteSpan(v));
    }

    template <typename Stream>
    void Ser(Stream& s, const std::string& v) { Serialize(s, v); }
};

#define VARINT(obj) Using<VarIntFormatter>(obj)
#define COMPACTSIZE(obj) Using<CompactSizeFormatter<true>>(obj)
#define LIMITED_STRING(obj, n) Using<LimitedStringFormatter<n>>(obj)

/*
 * Basic types.
 */

template <typename Stream, SerInteger I>
void Serialize(Stream& s, I v)
{
    ser_write_le(s, v);
}

template <typename Stream, SerInteger I>
void Unserialize(Stream& s, I& v)
{
    v = ser_read_le<I>(s);
}

template <typename Stream>
void Serialize(Stream& s, bool v)
{
    ser_writedata8(s, v ? 1 : 0);
}

// Any non-zero byte reads as true.
template <typename Stream>
void Unserialize(Stream& s, bool& v)
{
    v = ser_readdata8(s) != 0;
}

template <typename Stream>
void Serialize(Stream& s, std::byte v)
{
    s.write(std::span<const std::byte>{&v, 1});
}

template <typename Stream>
void Unserialize(Stream& s, std::byte& v)
{
    s.read(std::span<std::byte>{&v, 1});
}

template <typename Stream, ByteType B, size_t N>
void Serialize(Stream& s, const B (&a)[N])
{
    s.write(MakeByteSpan(a));
}

template <typename Stream, ByteType B, size_t N>
void Unserialize(Stream& s, B (&a)[N])
{
    s.read(MakeWritableByteSpan(a));
}

template <typename Stream, ByteType B, size_t N>
void Serialize(Stream& s, std::span<B, N> span)
{
    s.write(AsBytes(span));
}

template <typename Stream, ByteType B, size_t N>
    requires(!std::is_const_v<B>)
void Unserialize(Stream& s, std::span<B, N> span)
{
    s.read(AsWritableBytes(span));
}

template <typename Stream, unsigned int BITS>
void Serialize(Stream& s, const base_blob<BITS>& blob)
{
    s.write(AsBytes(std::span{blob.data(), blob.size()}));
}

template <typename Stream, unsigned int BITS>
void Unserialize(Stream& s, base_blob<BITS>& blob)
{
    s.read(AsWritableBytes(std::span{blob.data(), blob.size()}));
}

template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const std::array<T, N>& a)
{
    if constexpr (ByteType<T>) {
        s.write(MakeByteSpan(a));
    } else {
        for (const T& e : a) DefaultFormatter::Ser(s, e);
    }
}

template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, std::array<T, N>& a)
{
    if constexpr (ByteType<T>) {
        s.read(MakeWritableByteSpan(a));
    } else {
        for (T& e : a) DefaultFormatter::Unser(s, e);
    }
}

/*
 * Strings, vectors and small-vectors.
 */

template <typename Stream, typename C, typename Tr, typename A>
void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str)
{
    static_assert(ByteType<C>, "strings of bytes only");
    WriteCompactSize(s, str.size());
    if (!str.empty()) s.write(MakeByteSpan(str));
}

// Resized to the full length at once: the range check bounds strings.
template <typename Stream, typename C, typename Tr, typename A>
void Unserialize(Stream& s, std::basic_string<C, Tr, A>& str)
{
    static_assert(ByteType<C>, "strings of bytes only");
    const uint64_t size = ReadCompactSize(s);
    str.resize(size);
    if (size != 0) s.read(MakeWritableByteSpan(str));
}

// Byte containers grow in steps of at most MAX_ALLOCATION_STEP, each filled
// by one read before the next step. The capacity is reserved exactly, so the
// allocation never runs more than one step ahead of the data.
template <typename Stream, typename V>
void ser_read_bytes_bounded(Stream& s, V& v)
{
    v.clear();
    const uint64_t size = ReadCompactSize(s);
    size_t done = 0;
    while (done < size) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(size - done, MAX_ALLOCATION_STEP));
        v.reserve(done + step);
        v.resize(done + step);
        s.read(AsWritableBytes(std::span{v.data() + done, step}));
        done += step;
    }
}

template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v)
{
    if constexpr (ByteType<T>) {
        WriteCompactSize(s, v.size());
        if (!v.empty()) s.write(MakeByteSpan(v));
    } else {
        VectorFormatter<DefaultFormatter>().Ser(s, v);
    }
}

template <typename Stream, typename T, typename A>
void Unserialize(Stream& s, std::vector<T, A>& v)
{
    if constexpr (ByteType<T>) {
        ser_read_bytes_bounded(s, v);
    } else {
        VectorFormatter<DefaultFormatter>().Unser(s, v);
    }
}

template <typename Stream, unsigned int N, typename T>
void Serialize(Stream& s, const prevector<N, T>& v)
{
    if constexpr (ByteType<T>) {
        WriteCompactSize(s, v.size());
        if (!v.empty()) s.write(AsBytes(std::span{v.data(), v.size()}));
    } else {
        VectorFormatter<DefaultFormatter>().Ser(s, v);
    }
}

template <typename Stream, unsigned int N, typename T>
void Unserialize(Stream& s, prevector<N, T>& v)
{
    if constexpr (ByteType<T>) {
        ser_read_bytes_bounded(s, v);
    } else {
        VectorFormatter<DefaultFormatter>().Unser(s, v);
    }
}

/*
 * Pairs, tuples, maps, sets, shared pointers.
 */

template <typename Stream, typename K, typename V>
void Serialize(Stream& s, const std::pair<K, V>& p)
{
    DefaultFormatter::Ser(s, p.first);
    DefaultFormatter::Ser(s, p.second);
}

template <typename Stream, typename K, typename V>
void Unserialize(Stream& s, std::pair<K, V>& p)
{
    DefaultFormatter::Unser(s, p.first);
    DefaultFormatter::Unser(s, p.second);
}

template <typename Stream, typename... Ts>
void Serialize(Stream& s, const std::tuple<Ts...>& t)
{
    std::apply([&s](const auto&... e) { (DefaultFormatter::Ser(s, e), ...); }, t);
}

template <typename Stream, typename... Ts>
void Unserialize(Stream& s, std::tuple<Ts...>& t)
{
    std::apply([&s](auto&... e) { (DefaultFormatter::Unser(s, e), ...); }, t);
}

template <typename Stream, typename K, typename V, typename C, typename A>
void Serialize(Stream& s, const std::map<K, V, C, A>& m)
{
    WriteCompactSize(s, m.size());
    for (const auto& entry : m) {
        DefaultFormatter::Ser(s, entry.first);
        DefaultFormatter::Ser(s, entry.second);
    }
}

template <typename Stream, typename K, typename V, typename C, typename A>
void Unserialize(Stream& s, std::map<K, V, C, A>& m)
{
    m.clear();
    const auto count = static_cast<uint32_t>(ReadCompactSize(s));
    auto hint = m.begin();
    for (uint32_t i = 0; i < count; ++i) {
        std::pair<K, V> entry;
        DefaultFormatter::Unser(s, entry.first);
        DefaultFormatter::Unser(s, entry.second);
        hint = m.insert(hint, std::move(entry));
    }
}

template <typename Stream, typename K, typename C, typename A>
void Serialize(Stream& s, const std::set<K, C, A>& m)
{
    WriteCompactSize(s, m.size());
    for (const K& key : m) DefaultFormatter::Ser(s, key);
}

template <typename Stream, typename K, typename C, typename A>
void Unserialize(Stream& s, std::set<K, C, A>& m)
{
    m.clear();
    const auto count = static_cast<uint32_t>(ReadCompactSize(s));
    auto hint = m.begin();
    for (uint32_t i = 0; i < count; ++i) {
        K key;
        DefaultFormatter::Unser(s, key);
        hint = m.insert(hint, std::move(key));
    }
}

template <typename Stream, typename T>
void Serialize(Stream& s, const std::shared_ptr<const T>& p)
{
    DefaultFormatter::Ser(s, *Assert(p));
}

template <typename Stream, typename T>
void Unserialize(Stream& s, std::shared_ptr<const T>& p)
{
    p = std::make_shared<const T>(deserialize, s);
}

/*
 * Many fields, and the member methods records declare.
 */

template <typename Stream, typename... Args>
void SerializeMany(Stream& s, const Args&... args)
{
    (DefaultFormatter::Ser(s, args), ...);
}

template <typename Stream, typename... Args>
void UnserializeMany(Stream& s, Args&&... args)
{
    (DefaultFormatter::Unser(s, args), ...);
}

struct ActionSerialize {
    static constexpr bool ForRead() { return false; }

    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, const Args&... args) { SerializeMany(s, args...); }

    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream&, Type&&, Fn&&) {}

    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream& s, Type&& obj, Fn&& fn) { fn(s, std::forward<Type>(obj)); }
};

struct ActionUnserialize {
    static constexpr bool ForRead() { return true; }

    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, Args&&... args) { UnserializeMany(s, args...); }

    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream& s, Type&& obj, Fn&& fn) { fn(s, std::forward<Type>(obj)); }

    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream&, Type&&, Fn&&) {}
};

// Declares Serialize and Unserialize members that share one field list:
//
//   SERIALIZE_METHODS(COutPoint, obj) { READWRITE(obj.hash, obj.n); }
//
// Inside the body, `obj` is the object (const when writing), `s` the stream
// and `ser_action.ForRead()` tells the direction. SER_READ / SER_WRITE run a
// statement only when reading / writing, SER_PARAMS(T) gives the stream's
// parameters of kind T.
#define SERIALIZE_METHODS(cls, obj)                                                  \
    template <typename Stream>                                                       \
    void Serialize(Stream& s) const                                                  \
    {                                                                                \
        static_assert(std::is_same_v<const cls&, decltype(*this)>, "wrong class");   \
        SerializationOps(*this, s, ActionSerialize{});                               \
    }                                                                                \
    template <typename Stream>                                                       \
    void Unserialize(Stream& s)                                                      \
    {                                                                                \
        static_assert(std::is_same_v<cls&, decltype(*this)>, "wrong class");         \
        SerializationOps(*this, s, ActionUnserialize{});                             \
    }                                                                                \
    template <typename Stream, typename Type, typename Operation>                    \
    static void SerializationOps(Type& obj, Stream& s, Operation ser_action)

#define READWRITE(...) (ser_action.SerReadWriteMany(s, __VA_ARGS__))
#define SER_READ(obj, code) ser_action.SerRead(s, obj, [&]([[maybe_unused]] Stream& s, [[maybe_unused]] std::remove_const_t<Type>& obj) { code; })
#define SER_WRITE(obj, code) ser_action.SerWrite(s, obj, [&]([[maybe_unused]] Stream& s, [[maybe_unused]] const Type& obj) { code; })
#define SER_PARAMS(type) (s.template GetParams<type>())

// View of a derived object as its base, for writing the base's fields first.
template <typename Base, typename Derived>
Base& AsBase(Derived& x)
{
    static_assert(std::is_base_of_v<Base, Derived>);
    return x;
}

template <typename Base, typename Derived>
const Base& AsBase(const Derived& x)
{
    static_assert(std::is_base_of_v<Base, Derived>);
    return x;
}

/*
 * Serialization parameters. A ParamsWrapper pairs an object with a parameter
 * record for one call; writing or reading it wraps the stream in a
 * ParameterStream that carries the record. Serializers ask the stream with
 * s.template GetParams<Kind>(): the nearest enclosing ParameterStream whose
 * record is (or derives from) Kind answers.
 */

template <typename SubStream, typename Params>
class ParameterStream
{
    const Params& m_params;
    // A reference when built on a named stream, the stream itself when built
    // on a temporary (a SpanReader made on the spot).
    SubStream m_substream;

public:
    ParameterStream(SubStream&& substream, const Params& params)
        : m_params{params}, m_substream{std::forward<SubStream>(substream)} {}

    template <typename U>
    ParameterStream& operator<<(const U& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    template <typename U>
    ParameterStream& operator>>(U&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    void write(std::span<const std::byte> src) { m_substream.write(src); }
    void read(std::span<std::byte> dst) { m_substream.read(dst); }
    void ignore(size_t num_bytes) { m_substream.ignore(num_bytes); }

    template <typename Kind>
    const auto& GetParams() const
    {
        if constexpr (std::is_convertible_v<const Params&, const Kind&>) {
            return static_cast<const Kind&>(m_params);
        } else {
            static_assert(requires(const std::remove_reference_t<SubStream>& inner) { inner.template GetParams<Kind>(); },
                          "no enclosing stream carries parameters of this kind");
            return m_substream.template GetParams<Kind>();
        }
    }
};

template <typename SubStream, typename Params>
ParameterStream(SubStream&&, const Params&) -> ParameterStream<SubStream, Params>;

template <typename Params, typename T>
class ParamsWrapper
{
    const Params& m_params;
    T& m_object;

public:
    ParamsWrapper(const Params& params, T& obj) : m_params{params}, m_object{obj} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ParameterStream ss{s, m_params};
        DefaultFormatter::Ser(ss, m_object);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ParameterStream ss{s, m_params};
        DefaultFormatter::Unser(ss, m_object);
    }
};

// Put in a parameter record so that `RECORD(obj)` wraps obj with it:
//   struct TransactionSerializationParams { bool with_witness; SER_PARAMS_OPFUNC };
//   s << TX_WITH_WITNESS(tx);
#define SER_PARAMS_OPFUNC                                  \
    template <typename T>                                  \
    auto operator()(T&& t) const                           \
    {                                                      \
        return ParamsWrapper{*this, t};                    \
    }

/*
 * Serialized size: serialize into a SizeCounter, which counts and stores
 * nothing.
 */

class SizeCounter
{
    size_t m_size{0};

public:
    void write(std::span<const std::byte> src) { m_size += src.size(); }
    // Counts n bytes without producing them.
    void seek(size_t n) { m_size += n; }

    template <typename T>
    SizeCounter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    size_t size() const { return m_size; }
};

inline void WriteCompactSize(SizeCounter& s, uint64_t n)
{
    s.seek(GetSizeOfCompactSize(n));
}

template <typename T>
size_t GetSerializeSize(const T& t)
{
    return (SizeCounter{} << t).size();
}

/*
 * Bit-level reading of BIP158 block filters: bits from the most significant
 * end of each byte, bytes taken from the stream one at a time.
 */

template <typename IStream>
class BitStreamReader
{
    IStream& m_istream;
    uint8_t m_buffer{0};
    int m_offset{8}; // bits of m_buffer already used; 8 means empty

public:
    explicit BitStreamReader(IStream& istream) : m_istream(istream) {}

    // The next nbits bits (0 to 64), the first read most significant.
    uint64_t Read(int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        uint64_t data = 0;
        while (nbits > 0) {
            if (m_offset == 8) {
                m_buffer = ser_readdata8(m_istream);
                m_offset = 0;
            }
            const int bits = std::min(8 - m_offset, nbits);
            data <<= bits;
            data |= static_cast<uint8_t>(m_buffer << m_offset) >> (8 - bits);
            m_offset += bits;
            nbits -= bits;
        }
        return data;
    }
};

// One Golomb-Rice value with parameter P: the count q of 1 bits before a 0
// bit, then P bits r; (q << P) + r, modulo 2^64.
template <typename IStream>
uint64_t GolombRiceDecode(BitStreamReader<IStream>& bitreader, uint8_t P)
{
    uint64_t q = 0;
    while (bitreader.Read(1) == 1) ++q;
    const uint64_t r = bitreader.Read(P);
    return (P < 64 ? q << P : 0) + r;
}

// Bit-level writing of BIP158 block filters: bits packed from the most
// significant end of each byte; Flush() pads the last byte with zero bits.
template <typename OStream>
class BitStreamWriter
{
    OStream& m_ostream;
    uint8_t m_buffer{0};
    int m_offset{0}; // bits of m_buffer already filled

public:
    explicit BitStreamWriter(OStream& ostream) : m_ostream(ostream) {}
    ~BitStreamWriter() { Flush(); }

    // Writes the nbits (0 to 64) low bits of data, most significant first.
    void Write(uint64_t data, int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        while (nbits > 0) {
            const int bits = std::min(8 - m_offset, nbits);
            m_buffer |= static_cast<uint8_t>((data << (64 - nbits)) >> (64 - 8 + m_offset));
            m_offset += bits;
            nbits -= bits;
            if (m_offset == 8) Flush();
        }
    }

    void Flush()
    {
        if (m_offset == 0) return;
        ser_writedata8(m_ostream, m_buffer);
        m_buffer = 0;
        m_offset = 0;
    }
};

// One Golomb-Rice value with parameter P: x >> P one bits, a zero bit, then
// the P low bits of x.
template <typename OStream>
void GolombRiceEncode(BitStreamWriter<OStream>& bitwriter, uint8_t P, uint64_t x)
{
    uint64_t q = P < 64 ? x >> P : 0;
    while (q > 0) {
        const int nbits = q <= 64 ? static_cast<int>(q) : 64;
        bitwriter.Write(~0ULL, nbits);
        q -= nbits;
    }
    bitwriter.Write(0, 1);
    bitwriter.Write(x, P);
}

#endif // VELTRIX_SERIALIZE_H
