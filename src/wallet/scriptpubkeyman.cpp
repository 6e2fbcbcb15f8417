#include <wallet/scriptpubkeyman.h>

namespace wallet {

util::Result<CTxDestination> ScriptPubKeyMan::GetNewDestination(OutputType /*type*/)
{
    return util::Error{Untranslated("Not supported")};
}

util::Result<CTxDestination> ScriptPubKeyMan::GetReservedDestination(OutputType /*type*/, bool /*internal*/, int64_t& /*index*/)
{
    return util::Error{Untranslated("Not supported")};
}

} // namespace wallet
