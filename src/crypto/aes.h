// AES (FIPS 197) in a constant-time bitsliced form, and AES-256 in CBC mode
// with optional PKCS#7 padding, which the wallet uses to encrypt its keys.
//
// The state of a block is held as eight 16-bit slices: bit b of the byte in
// row r, column c is bit 4r + c of slice b. S-boxes are a boolean circuit
// over the slices, so no step indexes a table or branches on key or data.
//
// The classes are immutable after construction and wipe their round keys
// (and the CBC classes their IV) when destroyed. Each object belongs to one
// thread at a time.
#ifndef VELTRIX_CRYPTO_AES_H
#define VELTRIX_CRYPTO_AES_H

#include <cstddef>
#include <cstdint>

constexpr int AES_BLOCKSIZE = 16;
constexpr int AES256_KEYSIZE = 32;

struct AESState {
    uint16_t slice[8];
};

// Key schedules (Nr + 1 round keys) of the three key sizes. The entry points
// crypt `blocks` consecutive 16-byte blocks, each on its own.
struct AES128Context {
    AESState rk[11];
};
struct AES192Context {
    AESState rk[13];
};
struct AES256Context {
    AESState rk[15];
};

void AES128Setup(AES128Context& ctx, const unsigned char key[16]);
void AES128EncryptBlocks(const AES128Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in);
void AES128DecryptBlocks(const AES128Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in);

void AES192Setup(AES192Context& ctx, const unsigned char key[24]);
void AES192EncryptBlocks(const AES192Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in);
void AES192DecryptBlocks(const AES192Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in);

void AES256Setup(AES256Context& ctx, const unsigned char key[32]);
void AES256EncryptBlocks(const AES256Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in);
void AES256DecryptBlocks(const AES256Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in);

// One AES-256 block in the encrypting direction.
class AES256Encrypt
{
public:
    explicit AES256Encrypt(const unsigned char key[AES256_KEYSIZE]);
    ~AES256Encrypt();
    void Encrypt(unsigned char ciphertext[AES_BLOCKSIZE], const unsigned char plaintext[AES_BLOCKSIZE]) const;

private:
    AES256Context ctx;
};

// One AES-256 block in the decrypting direction.
class AES256Decrypt
{
public:
    explicit AES256Decrypt(const unsigned char key[AES256_KEYSIZE]);
    ~AES256Decrypt();
    void Decrypt(unsigned char plaintext[AES_BLOCKSIZE], const unsigned char ciphertext[AES_BLOCKSIZE]) const;

private:
    AES256Context ctx;
};

// AES-256-CBC encryption. Every call starts a new chain from the IV given at
// construction, so equal inputs give equal outputs.
class AES256CBCEncrypt
{
public:
    AES256CBCEncrypt(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn);
    ~AES256CBCEncrypt();

    // Returns the bytes written to `out`, or 0 for a null pointer, a size of
    // 0 or less, or (padding off) a size that is not a whole number of
    // blocks. `out` needs room for `size` bytes, or with padding for
    // (size / 16 + 1) * 16 bytes. `out` may equal `data`.
    int Encrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    const AES256Encrypt enc;
    const bool pad;
    unsigned char iv[AES_BLOCKSIZE];
};

// AES-256-CBC decryption, the counterpart of AES256CBCEncrypt.
class AES256CBCDecrypt
{
public:
    AES256CBCDecrypt(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn);
    ~AES256CBCDecrypt();

    // Returns the plaintext length, or 0 for a null pointer, a size that is
    // not a positive whole number of blocks, or (padding on) bad padding; a
    // lone block of padding also gives 0. All `size` decrypted bytes are
    // written to `out` whenever the size is accepted, padding included. The
    // padding is checked in constant time. `out` must not overlap `data`.
    int Decrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    const AES256Decrypt dec;
    const bool pad;
    unsigned char iv[AES_BLOCKSIZE];
};

#endif // VELTRIX_CRYPTO_AES_H
