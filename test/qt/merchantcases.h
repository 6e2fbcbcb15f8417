// Stored payment requests of crafted bytes and the merchant each names (none:
// no merchant line). Shared by the details tests and the fuzz target's seeds.
#ifndef VELTRIX_TEST_QT_MERCHANTCASES_H
#define VELTRIX_TEST_QT_MERCHANTCASES_H

#include <optional>
#include <string>
#include <vector>

namespace merchantcases {

// The shape of a payment request: the certificate type field, then two
// certificates' common names (issuer, subject), then a signature field.
inline std::string Request(const std::string& pki, unsigned char subject_type, const std::string& subject_length,
                           const std::string& subject, const std::string& tail = "\x22\x04sig!")
{
    const std::string cn{"\x06\x03\x55\x04\x03", 5};
    return std::string{"\x08\x01", 2} + pki + "\x1a\x30" + "\x30\x10" + cn + "\x13\x07Root CA" + "\x30\x10" + cn +
           std::string(1, static_cast<char>(subject_type)) + subject_length + subject + tail;
}

inline const std::string SHA256{"\x12\x0bx509+sha256"};
inline const std::string SHA1{"\x12\x09x509+sha1"};

struct Case {
    std::string name;
    std::string value;
    std::optional<std::string> merchant;
};

inline std::string ValidValue() { return Request(SHA256, 0x13, "\x0a", "Shop & Co<"); }
// Where the subject's name ends in ValidValue(): shorter prefixes cut it.
inline size_t ValidNameEnd() { return ValidValue().size() - 6; }

inline std::vector<Case> Cases()
{
    std::vector<Case> cases{
        {"sha256, printable string", ValidValue(), "Shop & Co<"},
        {"sha1, UTF-8 string", Request(SHA1, 0x0C, "\x06", "Caf\xc3\xa9!"), "Caf\xc3\xa9!"},
        {"empty name", Request(SHA1, 0x13, std::string(1, '\0'), ""), ""},
        {"name ends the value", Request(SHA256, 0x13, "\x04", "Tail", ""), "Tail"},
        {"other string type", Request(SHA256, 0x1E, "\x04", "Shop"), std::nullopt},
        {"unknown certificate type", Request("\x12\x04none", 0x13, "\x04", "Shop"), std::nullopt},
        {"type field without its length byte", Request("x509+sha256", 0x13, "\x04", "Shop"), std::nullopt},
        {"length 0x80", Request(SHA256, 0x13, "\x80", std::string(200, 'A')), std::nullopt},
        {"length 0xff", Request(SHA256, 0x13, "\xff", std::string(300, 'B')), std::nullopt},
        {"length past the end", Request(SHA256, 0x13, "\x20", "Shop", ""), std::nullopt},
        {"length one past the end", Request(SHA256, 0x13, "\x05", "Shop", ""), std::nullopt},
        {"one common name", std::string{"\x08\x01", 2} + SHA256 + std::string{"\x06\x03\x55\x04\x03\x13\x04Shop", 11},
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    const std::string valid{ValidValue()};
    for (size_t n = 0; n < valid.size(); ++n) {
        cases.push_back({"prefix " + std::to_string(n), valid.substr(0, n),
                         n >= ValidNameEnd() ? std::optional<std::string>{"Shop & Co<"} : std::nullopt});
    }
    return cases;
}

} // namespace merchantcases

#endif // VELTRIX_TEST_QT_MERCHANTCASES_H
