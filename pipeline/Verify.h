// KYT_VERIFY: a check of a programming contract. A failed check throws std::logic_error with
// the condition's text; it never aborts, since some contracts are reachable from the wire.
#pragma once

#include <stdexcept>

#define KYT_VERIFY(condition)                                      \
    do {                                                           \
        if (!(condition)) throw std::logic_error(#condition);      \
    } while (0)
