// A SAM bridge scripted for the tests: it answers the commands of the I2P
// client from canned replies; connected and accepted streams then only
// swallow what the client sends.
#ifndef VELTRIX_TEST_NET_SAM_BRIDGE_H
#define VELTRIX_TEST_NET_SAM_BRIDGE_H

#include <i2p.h>
#include <netbase.h>
#include <util/strencodings.h>

#include <net/scripted_server.h>

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace nettest {

// A private key: a 391-byte destination (certificate length 4) and 40 bytes
// of private keys.
inline i2p::Binary MakeKey(uint8_t seed)
{
    i2p::Binary key(431);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 7);
    key[385] = 0;
    key[386] = 4;
    return key;
}

inline std::string I2PBase64(const i2p::Binary& b) { return i2p::SwapBase64(EncodeBase64(b)); }

class FakeBridge
{
public:
    FakeBridge() : m_server{[this](size_t, int fd) { Serve(fd); }} {}

    Proxy Get() const { return Proxy{m_server.Address()}; }
    std::vector<std::string> Stop()
    {
        m_server.Stop();
        return m_requests;
    }
    size_t Count(const std::string& prefix)
    {
        std::lock_guard lock{m_mutex};
        size_t n{0};
        for (const auto& r : m_requests) n += r.starts_with(prefix);
        return n;
    }
    bool Saw(const std::string& prefix)
    {
        std::lock_guard lock{m_mutex};
        for (const auto& r : m_requests) {
            if (r.starts_with(prefix)) return true;
        }
        return false;
    }

    i2p::Binary m_key{MakeKey(1)};
    std::string m_hello_reply{"HELLO REPLY RESULT=OK VERSION=3.1"};
    std::string m_session_reply{"SESSION STATUS RESULT=OK"};
    std::string m_connect_result{"OK"};
    // Answers for the next STREAM CONNECTs, before m_connect_result.
    void QueueConnectResults(std::vector<std::string> results)
    {
        std::lock_guard lock{m_mutex};
        m_queued_results = std::move(results);
    }
    // Accept streams beyond this many get no peer line (they wait).
    size_t m_accept_limit{SIZE_MAX};
    // What the bridge writes on an accept stream once a peer "connects".
    std::string m_accept_line{I2PBase64(MakeKey(9)) + "\n"};

private:
    void Serve(int fd)
    {
        for (std::string line; ReadLine(fd, line);) {
            {
                std::lock_guard lock{m_mutex};
                m_requests.push_back(line);
            }
            std::string reply;
            if (line.starts_with("HELLO VERSION")) {
                reply = m_hello_reply;
            } else if (line.starts_with("DEST GENERATE")) {
                reply = "DEST REPLY PUB=x PRIV=" + I2PBase64(m_key);
            } else if (line.starts_with("SESSION CREATE")) {
                reply = m_session_reply;
                if (line.find("DESTINATION=TRANSIENT") != std::string::npos) reply += " DESTINATION=" + I2PBase64(m_key);
            } else if (line.starts_with("NAMING LOOKUP")) {
                reply = "NAMING REPLY RESULT=OK NAME=x VALUE=" + I2PBase64(MakeKey(5));
            } else if (line.starts_with("STREAM CONNECT")) {
                std::string result{m_connect_result};
                {
                    std::lock_guard lock{m_mutex};
                    if (!m_queued_results.empty()) {
                        result = m_queued_results.front();
                        m_queued_results.erase(m_queued_results.begin());
                    }
                }
                WriteAll(fd, "STREAM STATUS RESULT=" + result + "\n");
                // A connected stream carries the peer's bytes from here.
                if (result == "OK") return Drain(fd);
                continue;
            } else if (line.starts_with("STREAM ACCEPT")) {
                bool give_peer;
                {
                    std::lock_guard lock{m_mutex};
                    give_peer = m_accepts++ < m_accept_limit;
                }
                WriteAll(fd, "STREAM STATUS RESULT=OK\n" + (give_peer ? m_accept_line : std::string{}));
                if (give_peer && !m_accept_line.empty()) return Drain(fd);
                continue;
            }
            WriteAll(fd, reply + "\n");
        }
    }

    static void Drain(int fd)
    {
        char buf[4096];
        while (recv(fd, buf, sizeof(buf), 0) > 0) {
        }
    }

    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_queued_results;
    size_t m_accepts{0};
    nettest::ScriptedServer m_server;
};

} // namespace nettest

#endif // VELTRIX_TEST_NET_SAM_BRIDGE_H
