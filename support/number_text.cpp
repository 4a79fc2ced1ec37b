/*
 * Formats a double as `%g` while the calling thread is switched to the "C" locale, so 0.5 never
 * prints as 0,5.
 */
#include "velmora/number_text.h"

#include <clocale>
#include <cstdio>
#include <locale.h>

namespace velmora {

std::string gFormat(double value) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const locale_t previous = uselocale(cLocale);
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    uselocale(previous);
    return text;
}

}  // namespace velmora
