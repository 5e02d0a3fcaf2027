// The plant's locale table.
#include "sim/models/locales.h"

#include <cctype>
#include <iterator>
#include <string>

#include "sim/models/model.h"

namespace sim::plant {
namespace {

// LcidOfLocale folds its input to lower case with '-' and compares exactly, so a key written any
// other way here would never match. The first match wins. A new LCID also needs a row in
// kLanguages, or LanguageOf returns an empty name for it.
constexpr LocaleLcid kLocales[] = {
    {"en", 1033}, {"en-us", 1033}, {"en-gb", 2057}, {"de", 1031},    {"de-de", 1031}, {"de-at", 3079}, {"de-ch", 2055},
    {"fr", 1036}, {"fr-fr", 1036}, {"fr-ca", 3084}, {"es", 1034},    {"es-es", 1034}, {"it", 1040},    {"it-it", 1040},
    {"ja", 1041}, {"ja-jp", 1041}, {"zh", 2052},    {"zh-cn", 2052}, {"zh-tw", 1028}, {"ko", 1042},    {"ko-kr", 1042},
    {"ru", 1049}, {"ru-ru", 1049}, {"pt", 2070},    {"pt-pt", 2070}, {"pt-br", 1046}, {"nl", 1043},    {"nl-nl", 1043},
    {"pl", 1045}, {"pl-pl", 1045}, {"sv", 1053},    {"sv-se", 1053}, {"cs", 1029},    {"cs-cz", 1029},
};

struct LcidLanguage {
    uint32_t lcid;
    std::string_view name;
};

// One name for every LCID the locale table gives, and the invariant text's.
constexpr LcidLanguage kLanguages[] = {
    {127, "Invariant"},
    {1028, "Chinese (Taiwan)"},
    {1029, "Czech"},
    {1031, "German"},
    {1033, "English"},
    {1034, "Spanish"},
    {1036, "French"},
    {1040, "Italian"},
    {1041, "Japanese"},
    {1042, "Korean"},
    {1043, "Dutch"},
    {1045, "Polish"},
    {1046, "Portuguese (Brazil)"},
    {1049, "Russian"},
    {1053, "Swedish"},
    {2052, "Chinese (China)"},
    {2055, "German (Switzerland)"},
    {2057, "English (United Kingdom)"},
    {2070, "Portuguese"},
    {3079, "German (Austria)"},
    {3084, "French (Canada)"},
};

}  // namespace

// Both pointers go into a static array, so they stay valid for the whole run.
const LocaleLcid* LocaleTable::begin() const noexcept { return std::begin(kLocales); }
const LocaleLcid* LocaleTable::end() const noexcept { return std::end(kLocales); }

std::optional<uint32_t> LcidOfLocale(std::string_view locale)
{
    // An empty key would match no entry and has no dash to cut, so without this it would end as
    // nullopt.
    if (locale.empty()) return kLcidInvariant;
    std::string key(locale);
    for (char& c : key) {
        if (c == '_') c = '-';
        // The cast to unsigned char matters because tolower is undefined for negative char values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The first pass tries the whole name, the second its language: "de_LU" becomes "de-lu", is
    // not found, is cut to "de" and gives 1031.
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

// Matches the exact LCID with no fallback by language: 4103 shares German's low ten bits with 1031
// but still gives an empty view.
std::string_view LanguageOf(uint32_t lcid) noexcept
{
    for (const auto& language : kLanguages) {
        if (language.lcid == lcid) return language.name;
    }
    return {};
}

}  // namespace sim::plant
