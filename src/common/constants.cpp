#include <common/constants.h>

const std::string MessageSigningMagic{"Veltrix Signed Message:\n"};

const std::chrono::steady_clock::time_point g_process_start_time{std::chrono::steady_clock::now()};
