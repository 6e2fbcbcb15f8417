// Raw transactions and a block shared by the consensus tests. Built byte by
// byte and hashed (double SHA-256) with Python's hashlib, independently of
// this code base; ids are written as uint256 prints them (last byte first).
#ifndef VELTRIX_TEST_CONSENSUS_FIXTURES_H
#define VELTRIX_TEST_CONSENSUS_FIXTURES_H

#include <cstddef>
#include <string_view>

namespace fixtures {

struct RawTx {
    std::string_view name;
    std::string_view legacy;  // without witness data
    std::string_view witness; // with witness data (equal to legacy without any)
    std::string_view txid;
    std::string_view wtxid;
    size_t total_size;
    bool has_witness;
};

// One input with a 300-byte scriptSig (3-byte length prefix), two outputs,
// no witness.
inline constexpr RawTx kLegacy{
    "legacy",
    "0100000001afc58d08c0a7b1f5e5755c5f42293b22e08a9b823d13407df26d1dbc54d46b4e03000000fd2c01a543997d84f12798350c09bd"
    "ef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d"
    "84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c"
    "56263009a543997d84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d84f12798350c09bdef2cdb171bf41ed3"
    "e4a5f808af2feb0c56263009a543997d84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d84f12798350c09bd"
    "ef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c562630092d711642"
    "b726b04401627ca9ffffffff0200f2052a010000001976a914a423de7cfa5c1c2dbc65a04006b1b0713bdd698d88ac0100000000000000016a"
    "00000000",
    "0100000001afc58d08c0a7b1f5e5755c5f42293b22e08a9b823d13407df26d1dbc54d46b4e03000000fd2c01a543997d84f12798350c09bd"
    "ef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d"
    "84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c"
    "56263009a543997d84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d84f12798350c09bdef2cdb171bf41ed3"
    "e4a5f808af2feb0c56263009a543997d84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d84f12798350c09bd"
    "ef2cdb171bf41ed3e4a5f808af2feb0c56263009a543997d84f12798350c09bdef2cdb171bf41ed3e4a5f808af2feb0c562630092d711642"
    "b726b04401627ca9ffffffff0200f2052a010000001976a914a423de7cfa5c1c2dbc65a04006b1b0713bdd698d88ac0100000000000000016a"
    "00000000",
    "e5f78fe435cd0bb185a81a7a9748a7c5c495839cbc26ce92c85408af75d31127",
    "e5f78fe435cd0bb185a81a7a9748a7c5c495839cbc26ce92c85408af75d31127",
    397,
    false,
};

// Version 2, two inputs (the first with a two-item witness, the second a
// nested-segwit scriptSig with an empty stack), two outputs, lock time 0x0010f1e2.
inline constexpr RawTx kSegwit{
    "segwit",
    "0200000002cbf23a4798bf04e2f3c8fbda3f8fbc6bea48f3480e98a0146119322811f6479b0100000000fdffffff9c21b02981cdc19c0dac"
    "f77de6e6d6c8d6f6b3d9356f59139ade76a6f6a101ce0000000017160014ba1b9d2d532e1d48375cf433111d72f1fef1c10bffffffff0215cd"
    "5b070000000016001450e721e49c013f00c62cf59f2163542a9d8df0240000000000000000066a04deadbeefe2f11000",
    "02000000000102cbf23a4798bf04e2f3c8fbda3f8fbc6bea48f3480e98a0146119322811f6479b0100000000fdffffff9c21b02981cdc19c"
    "0dacf77de6e6d6c8d6f6b3d9356f59139ade76a6f6a101ce0000000017160014ba1b9d2d532e1d48375cf433111d72f1fef1c10bffffffff02"
    "15cd5b070000000016001450e721e49c013f00c62cf59f2163542a9d8df0240000000000000000066a04deadbeef0247e8bc163c82eee18733"
    "288c7d4ac636db3a6deb013ef2d37b68322be20edc45ccad328846aa18b32a335816374511cac1063c704b8c57999e51da9f908290a7a44124"
    "2b9fae56fa2102eb3102a6cb586765d01fad324523ec0bc67b9efd6a2d9589c135adfedf7922cc00e2f11000",
    "879bdc615ed9f72099e843df3b5198aad0b21da6889737e10d780907b1ab280a",
    "82df559c50e23e39429dac76faee3c6acee938e732e9189eeac8d097c16d1001",
    271,
    true,
};

// A witness stack holding one empty item still makes a witness transaction.
inline constexpr RawTx kEmptyItem{
    "empty item",
    "01000000018c9b1501cdccb05a89cb68873daf34ac22cc247813f5b1aaa433b77a5d2e6d510000000000ffffffff01e8030000000000000451"
    "024e7300000000",
    "010000000001018c9b1501cdccb05a89cb68873daf34ac22cc247813f5b1aaa433b77a5d2e6d510000000000ffffffff01e803000000000000"
    "0451024e73010000000000",
    "eb343805539e800dc3ff6d35daef76e2fb37c5568566ee6c53e7d314bcb4f69a",
    "48d68a2a77859f92c6cbc356ee2532afaa1534fe3fcb5379a345ed2fc01ff441",
    68,
    true,
};

// A coinbase with the 32-byte witness reserved value and a commitment output.
inline constexpr RawTx kCoinbase{
    "coinbase",
    "02000000010000000000000000000000000000000000000000000000000000000000000000ffffffff020101ffffffff02009435770000000001"
    "510000000000000000266a24aa21a9ed9505cacb7c710ed17125fcc6cb3669e8ddca6c8cd8af6a31f6b3cd64604c309800000000",
    "020000000001010000000000000000000000000000000000000000000000000000000000000000ffffffff020101ffffffff02009435770000"
    "000001510000000000000000266a24aa21a9ed9505cacb7c710ed17125fcc6cb3669e8ddca6c8cd8af6a31f6b3cd64604c30980120000000"
    "000000000000000000000000000000000000000000000000000000000000000000",
    "e8b86d3ebcce1697f85afba60b804f5e307e86fdaa41b4280bb49a91414d9d15",
    "3c45642bcbc377670b41cfe4efffd675ef41a37c835197d721067cc8511537fb",
    146,
    true,
};

inline constexpr RawTx kAllTxs[] = {kLegacy, kSegwit, kEmptyItem, kCoinbase};

// A header (version 0x20000000, time 1765708987, bits 0x1e0ffff0, nonce 42)
// and its hash. The block of kCoinbase and kSegwit under this header is the
// header, the count 02 and the two transactions in either form.
inline constexpr std::string_view kHeader =
    "00000020378c94d8a5edc862f6231cd592ff356394314b132f31043bf767b2adc18d32084813494d137e1631bba301d5acab6e7bb7aa74ce11"
    "85d456565ef51d737677b2bb943e69f0ff0f1e2a000000";
inline constexpr std::string_view kHeaderHash = "0873edb406abcb77f595db5e6a10996ff63cad44cfa2223ae3a2b6d7127450f6";

} // namespace fixtures

#endif // VELTRIX_TEST_CONSENSUS_FIXTURES_H
