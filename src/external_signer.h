// External signers: separate programs (usually bridges to hardware devices)
// run as child processes that answer in JSON. They list devices
// (enumerate), show an address (displayaddress), return descriptors
// (getdescriptors) and sign PSBTs (signtx).
#ifndef VELTRIX_EXTERNAL_SIGNER_H
#define VELTRIX_EXTERNAL_SIGNER_H

#include <json/univalue.h>
#include <psbt.h>

#include <string>
#include <vector>

class ExternalSigner
{
private:
    // The -signer command split into words; element 0 is the program.
    std::vector<std::string> m_command;
    std::string m_chain;

    std::vector<std::string> NetworkArg() const;

public:
    ExternalSigner(std::vector<std::string> command, std::string chain, std::string fingerprint, std::string name);

    // Master key fingerprint as the device reported it (unchecked).
    std::string m_fingerprint;
    std::string m_name;

    // Appends one record per reported device; a fingerprint already in
    // signers skips that entry. Failures are thrown.
    static bool Enumerate(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain);

    UniValue DisplayAddress(const std::string& descriptor) const;
    UniValue GetDescriptors(int account);

    // Sends psbt and merges the signed reply into it. False with error set
    // when no input is ours, the signer refuses, or its reply is not the
    // same transaction; the caller's PSBT is then unchanged.
    bool SignTransaction(PartiallySignedTransaction& psbt, std::string& error);
};

#endif // VELTRIX_EXTERNAL_SIGNER_H
