// The empty translation hook. This file holds nothing else: a program that
// defines G_TRANSLATION_FUN itself (the GUI) never pulls this object out of
// the static library, so the two definitions do not meet.
#include <util/translation.h>

const TranslateFn G_TRANSLATION_FUN{};
