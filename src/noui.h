// Console answers to the UI signals for a program without a window: messages
// go to standard error and the debug log, questions are never answered with
// yes, start-up progress goes to the log only. noui_redirect swaps in handlers
// that write to the log only; noui_reconnect swaps the console ones back.
//
// Handlers run on the emitting thread and keep no state; the connect, redirect
// and reconnect calls belong on the start-up thread before other threads run.
#ifndef VELTRIX_NOUI_H
#define VELTRIX_NOUI_H

#include <string>

struct bilingual_str;

bool noui_ThreadSafeMessageBox(const bilingual_str& message, unsigned int style);
bool noui_ThreadSafeQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                             unsigned int style);
void noui_InitMessage(const std::string& message);

bool noui_ThreadSafeMessageBoxRedirect(const bilingual_str& message, unsigned int style);
bool noui_ThreadSafeQuestionRedirect(const bilingual_str& message, const std::string& non_interactive_message,
                                     unsigned int style);
void noui_InitMessageRedirect(const std::string& message);

void noui_connect();
void noui_redirect();
void noui_reconnect();

#endif // VELTRIX_NOUI_H
