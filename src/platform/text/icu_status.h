// ICU reports success as a UBool, an integer type in C++; these give it as
// a bool.
#pragma once

#include <unicode/utypes.h>

namespace ulmik::text {

inline bool icuFailed(UErrorCode status) { return U_FAILURE(status) != 0; }
inline bool icuSucceeded(UErrorCode status) { return U_SUCCESS(status) != 0; }

}  // namespace ulmik::text
