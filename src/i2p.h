// The I2P SAM 3.1 client: a streaming session with the bridge of an I2P
// router, listening for and accepting incoming streams and opening outgoing
// ones. Every stream is its own TCP connection to the bridge, which then
// carries the P2P bytes.
#ifndef VELTRIX_I2P_H
#define VELTRIX_I2P_H

#include <netaddress.h>
#include <netbase.h>
#include <sync.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace i2p {

using Binary = std::vector<uint8_t>;

// One I2P stream; both addresses have port 0.
struct Connection {
    std::unique_ptr<Sock> socket;
    CService local_address;
    CService peer_address;
};

// I2P's Base64 ("-" for "+", "~" for "/") to and from the standard form.
std::string SwapBase64(const std::string& from);
// Throws "Cannot decode Base64: ..." on bad input.
Binary DecodeI2PBase64(const std::string& i2p_b64);
// The ".b32.i2p" address of a binary destination; throws when it does not parse.
CNetAddr DestBinToAddr(const Binary& dest);
CNetAddr DestB64ToAddr(const std::string& dest);

namespace sam {

// The longest reply line read from the bridge.
inline constexpr size_t MAX_MSG_SIZE{65536};

// A reply line, keyed by its "key=value" words (the first of a key wins).
struct SamReply {
    std::string full;
    // The request in loggable form: "SESSION CREATE ..." hides our key.
    std::string request;
    std::map<std::string, std::optional<std::string>> keys;
    // Throws "Missing KEY= in the reply to ..." when absent or valueless.
    std::string Get(const std::string& key) const;
};

// Sends request plus a line feed, reads one reply line. With check_result,
// a RESULT other than OK throws. Socket errors propagate.
SamReply SamRequest(const Sock& sock, const std::string& request, bool check_result, CThreadInterrupt& interrupt);

class Session
{
public:
    // Persistent: the key lives in key_file (made on first use).
    Session(const fs::path& key_file, const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt);
    // Transient: a fresh key for every session the bridge makes.
    Session(const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Listen(Connection& conn);
    bool Accept(Connection& conn);
    // proxy_error: the bridge or session is at fault (not only the peer).
    bool Connect(const CService& to, Connection& conn, bool& proxy_error);

private:
    std::unique_ptr<Sock> SendHello() const;
    void CheckControlSock();
    void CreateAndSaveKey(const Sock& sock);
    Binary OwnDestination() const;
    void CreateIfNotCreatedAlready();
    std::unique_ptr<Sock> SendStreamAccept();
    void Disconnect();

    const fs::path m_key_file;
    const Proxy m_sam_proxy;
    const std::shared_ptr<CThreadInterrupt> m_interrupt;

    mutable Mutex m_mutex;
    Binary m_private_key;
    std::unique_ptr<Sock> m_control_socket;
    CService m_own_address;
    std::string m_session_id;
    const bool m_transient;
};

} // namespace sam
} // namespace i2p

#endif // VELTRIX_I2P_H
