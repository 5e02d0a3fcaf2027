// The locale names the plant knows and their LCIDs: one table for the NodeSet loader, which reads
// a text's Locale attribute, and for the host, which takes a locale name in place of an LCID and
// names the languages a model has texts in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sim::plant {

struct LocaleLcid {
    std::string_view locale;  // lower case, '-' between language and region ("de-at")
    uint32_t lcid;
};

// Every entry of the table, in its order.
struct LocaleTable {
    const LocaleLcid* begin() const noexcept;
    const LocaleLcid* end() const noexcept;
};
inline LocaleTable KnownLocales() noexcept { return {}; }

// The LCID of a locale name, case-insensitive, '_' read as '-'. An empty locale is the invariant
// text. A locale not in the table is tried by its language alone ("en-AU" reads as "en");
// nullopt when even that is unknown.
std::optional<uint32_t> LcidOfLocale(std::string_view locale);

// The English name of the language an LCID of the table stands for ("German (Austria)" for 3079,
// "Invariant" for 127); empty for an LCID the table does not have.
std::string_view LanguageOf(uint32_t lcid) noexcept;

}  // namespace sim::plant
