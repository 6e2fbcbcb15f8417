// The first check of veltrix-qt's command line, apart from Qt so that a fuzz
// target can feed it any argument list.
#ifndef VELTRIX_QT_GUIARGS_H
#define VELTRIX_QT_GUIARGS_H

#include <string>

class ArgsManager;

// Outcome of parsing and checking the command line before anything else
// runs. On failure init_error goes to InitError and box_text to the box
// titled "Veltrix"; both untranslated, as no catalogue is loaded yet.
struct GuiArgsCheck {
    bool ok{true};
    std::string init_error;
    std::string box_text;
};
// Parses argv into args and refuses a loose word and any option after a
// payment URI ("vtr:", any case).
GuiArgsCheck CheckGuiArguments(ArgsManager& args, int argc, const char* const argv[]);

#endif // VELTRIX_QT_GUIARGS_H
