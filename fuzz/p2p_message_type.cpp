// The message type of one p2p_message target, set by its build; the generic
// target leaves it empty.
#ifndef FUZZ_MESSAGE_TYPE
#define FUZZ_MESSAGE_TYPE ""
#endif

extern const char* const g_fuzz_message_type;
const char* const g_fuzz_message_type{FUZZ_MESSAGE_TYPE};
