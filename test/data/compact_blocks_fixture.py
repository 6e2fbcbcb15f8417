# Expected values of test/kernel/blockencodings_tests.cpp: the cmpctblock
# bytes of a fixed header, nonce and three transactions, their short ids
# (SHA-256 of header and nonce for the keys, SipHash-2-4 of the wtxid cut to
# 48 bits), and a check of the colliding pair the rebuild tests use (found by
# a birthday search over 2^25 spends of 66..66:n under nonce 42).
# Not run by the tests; run it by hand to print the values.
import hashlib, struct
M=(1<<64)-1
def rotl(x,b): return ((x<<b)|(x>>(64-b)))&M
def siphash24(k0,k1,data):
    v0=k0^0x736f6d6570736575; v1=k1^0x646f72616e646f6d; v2=k0^0x6c7967656e657261; v3=k1^0x7465646279746573
    def rnd():
        nonlocal v0,v1,v2,v3
        v0=(v0+v1)&M; v1=rotl(v1,13); v1^=v0; v0=rotl(v0,32)
        v2=(v2+v3)&M; v3=rotl(v3,16); v3^=v2
        v0=(v0+v3)&M; v3=rotl(v3,21); v3^=v0
        v2=(v2+v1)&M; v1=rotl(v1,17); v1^=v2; v2=rotl(v2,32)
    n=len(data); end=n-n%8
    for i in range(0,end,8):
        m=struct.unpack('<Q',data[i:i+8])[0]; v3^=m; rnd(); rnd(); v0^=m
    last=(n&0xff)<<56
    for i,b in enumerate(data[end:]): last|=b<<(8*i)
    v3^=last; rnd(); rnd(); v0^=last
    v2^=0xff
    for _ in range(4): rnd()
    return v0^v1^v2^v3
# published vector (SipHash paper, appendix A)
assert siphash24(0x0706050403020100,0x0f0e0d0c0b0a0908,bytes(range(15)))==0xa129ca6149be45e5
def sha256d(b): return hashlib.sha256(hashlib.sha256(b).digest()).digest()
header=struct.pack('<i',0x20000000)+b'\x11'*32+b'\x22'*32+struct.pack('<III',1700000000,0x207fffff,7)
nonce=0x0123456789abcdef
coinbase=bytes.fromhex('01000000'+'01'+'00'*32+'ffffffff'+'04'+'03010203'+'ffffffff'+'01'+struct.pack('<q',5000000000).hex()+'01'+'51'+'00000000')
tx1=bytes.fromhex('02000000'+'01'+'33'*32+'00000000'+'00'+'feffffff'+'01'+struct.pack('<q',1000).hex()+'01'+'51'+'00000000')
tx2=bytes.fromhex('02000000'+'0001'+'01'+'44'*32+'01000000'+'00'+'ffffffff'+'01'+struct.pack('<q',2000).hex()+'16'+'0014'+'55'*20+'01'+'02'+'abcd'+'00000000')
d=hashlib.sha256(header+struct.pack('<Q',nonce)).digest()
k0,k1=struct.unpack('<QQ',d[:16])
def sid(w): return siphash24(k0,k1,w)&0xffffffffffff
w1=sha256d(tx1); w2=sha256d(tx2)
s1=sid(w1); s2=sid(w2)
print('header',header.hex())
print('k0 %016x k1 %016x'%(k0,k1))
print('wtxid1',w1[::-1].hex(),'wtxid2',w2[::-1].hex())
print('sid1 %012x sid2 %012x'%(s1,s2))
cmpct=header+struct.pack('<Q',nonce)+b'\x02'+struct.pack('<Q',s1)[:6]+struct.pack('<Q',s2)[:6]+b'\x01\x00'+coinbase
print('cmpct',cmpct.hex())
print('coinbase',coinbase.hex()); print('tx1',tx1.hex()); print('tx2',tx2.hex())
# short id of a fixed wtxid (all 0x00 and a counting pattern), internal byte order
wz=bytes(32); wc=bytes(range(32))
print('sid_zero %012x sid_count %012x'%(sid(wz),sid(wc)))
d=hashlib.sha256(header+struct.pack('<Q',42)).digest()
k0,k1=struct.unpack('<QQ',d[:16])
for n in (12957182,20356473):
    tx=bytes.fromhex('02000000'+'01'+'66'*32)+struct.pack('<I',n)+bytes.fromhex('00'+'ffffffff'+'01')+struct.pack('<q',1000)+bytes.fromhex('0151'+'00000000')
    print('collide n=%d sid=%012x'%(n, siphash24(k0,k1,sha256d(tx))&0xffffffffffff))
