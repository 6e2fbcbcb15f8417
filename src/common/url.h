// Decoding of percent-escaped text, for the wallet name in a remote-command
// address ("/wallet/<encoded name>").
#ifndef VELTRIX_COMMON_URL_H
#define VELTRIX_COMMON_URL_H

#include <string>
#include <string_view>

// Replaces each "%" followed by two hex digits with the byte they give (so
// "%00" is a zero byte); everything else, a malformed escape included, is
// copied unchanged. The result may be any bytes, UTF-8 or not.
std::string PercentDecode(std::string_view encoded);

#endif // VELTRIX_COMMON_URL_H
