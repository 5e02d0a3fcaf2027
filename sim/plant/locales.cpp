// The plant's locale table.
#include "sim/plant/locales.h"

#include <cctype>
#include <iterator>
#include <string>

#include "sim/plant/model.h"

namespace sim::plant {
namespace {

// Turns a locale name into its LCID by a linear search of one constant table, which LocaleTable
// also exposes for iteration. Keys must stay in lower case with dashes, the form LcidOfLocale
// gives its input before comparing.
constexpr LocaleLcid kLocales[] = {
    {"en", 1033}, {"en-us", 1033}, {"en-gb", 2057}, {"de", 1031},    {"de-de", 1031}, {"de-at", 3079}, {"de-ch", 2055},
    {"fr", 1036}, {"fr-fr", 1036}, {"fr-ca", 3084}, {"es", 1034},    {"es-es", 1034}, {"it", 1040},    {"it-it", 1040},
    {"ja", 1041}, {"ja-jp", 1041}, {"zh", 2052},    {"zh-cn", 2052}, {"zh-tw", 1028}, {"ko", 1042},    {"ko-kr", 1042},
    {"ru", 1049}, {"ru-ru", 1049}, {"pt", 2070},    {"pt-pt", 2070}, {"pt-br", 1046}, {"nl", 1043},    {"nl-nl", 1043},
    {"pl", 1045}, {"pl-pl", 1045}, {"sv", 1053},    {"sv-se", 1053}, {"cs", 1029},    {"cs-cz", 1029},
};

}  // namespace

const LocaleLcid* LocaleTable::begin() const noexcept { return std::begin(kLocales); }
const LocaleLcid* LocaleTable::end() const noexcept { return std::end(kLocales); }

std::optional<uint32_t> LcidOfLocale(std::string_view locale)
{
    if (locale.empty()) return kLcidInvariant;
    std::string key(locale);
    for (char& c : key) {
        if (c == '_') c = '-';
        // The cast to unsigned char is needed because std::tolower is undefined for a negative
        // char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The first pass tries the whole name, the second what precedes its first dash: "de_LU"
    // becomes "de-lu", is not listed, and as "de" gives 1031.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& entry : kLocales) {
            if (entry.locale == key) return entry.lcid;
        }
        const size_t dash = key.find('-');
        if (dash == std::string::npos) break;
        key.resize(dash);
    }
    return std::nullopt;
}

}  // namespace sim::plant
