// The first-run choice of the data directory. For now the dialog is never
// shown and nothing is stored: the directory is the one of -datadir or the
// platform default.
#ifndef VELTRIX_QT_INTRO_H
#define VELTRIX_QT_INTRO_H

#include <cstdint>

class Intro
{
public:
    // False when the user cancelled the dialog; did_show_intro tells whether
    // it was shown, prune_MiB is written only when it was accepted.
    static bool showIfNeeded(bool& did_show_intro, int64_t& prune_MiB);
};

#endif // VELTRIX_QT_INTRO_H
