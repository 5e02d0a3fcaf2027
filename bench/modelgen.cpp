// bench_modelgen: writes a NodeSet2 model of a plant of the given size to standard output, the
// same bytes for the same arguments. Nodes form a tree of the given fan-out below one root that
// the Objects folder organizes (fan-out 1 is a chain; a fan-out of N-1 is one parent of N-1
// children); each node has a display name in each language and a type definition, and hangs
// under its parent by an inverse HasComponent, as published files write it.
//
//   bench_modelgen [--seed S] [--nodes N] [--fanout F] [--languages L]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A small deterministic generator (splitmix64): the same seed gives the same model everywhere.
struct Random {
    uint64_t state;
    uint64_t Next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

struct Language {
    const char* locale;
    const char* words[8];
};

const Language kLanguages[] = {
    {"en-US", {"Pump", "Valve", "Tank", "Motor", "Sensor", "Filter", "Mixer", "Heater"}},
    {"de-DE", {"Pumpe", "Ventil", "Behälter", "Motor", "Fühler", "Filter", "Mischer", "Heizung"}},
    {"fr-FR", {"Pompe", "Vanne", "Réservoir", "Moteur", "Capteur", "Filtre", "Mélangeur", "Chauffage"}},
    {"ja-JP", {"ポンプ", "バルブ", "タンク", "モーター", "センサー", "フィルター", "ミキサー", "ヒーター"}},
};

unsigned long long Arg(int argc, char** argv, const char* name, unsigned long long fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t seed = Arg(argc, argv, "--seed", 1);
    const uint64_t nodes = Arg(argc, argv, "--nodes", 1000);
    const uint64_t fanout = Arg(argc, argv, "--fanout", 10);
    const uint64_t languages = Arg(argc, argv, "--languages", 2);
    if (nodes == 0 || fanout == 0 || languages == 0 || languages > sizeof kLanguages / sizeof kLanguages[0]) {
        std::fprintf(stderr, "bench_modelgen: --nodes and --fanout at least 1, --languages 1 to %zu\n",
                     sizeof kLanguages / sizeof kLanguages[0]);
        return 2;
    }
    Random random{seed};
    std::FILE* out = stdout;
    static char buffer[1 << 20];
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    std::fprintf(out,
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                 "<UANodeSet xmlns=\"http://opcfoundation.org/UA/2011/03/UANodeSet.xsd\">\n"
                 "  <NamespaceUris>\n    <Uri>urn:talvik:bench:plant</Uri>\n  </NamespaceUris>\n"
                 "  <Models>\n    <Model ModelUri=\"urn:talvik:bench:plant\" Version=\"1.0.0\" "
                 "PublicationDate=\"2024-01-01T00:00:00Z\" />\n  </Models>\n"
                 "  <Aliases>\n    <Alias Alias=\"Organizes\">i=35</Alias>\n"
                 "    <Alias Alias=\"HasComponent\">i=47</Alias>\n"
                 "    <Alias Alias=\"HasTypeDefinition\">i=40</Alias>\n  </Aliases>\n");
    for (uint64_t i = 0; i < nodes; ++i) {
        const uint64_t r = random.Next();
        const unsigned word = static_cast<unsigned>(r % 8);
        const unsigned number = static_cast<unsigned>((r >> 8) % 10000);
        const bool variable = i > 0 && ((r >> 24) % 4) == 0;
        const char* element = variable ? "UAVariable" : "UAObject";
        std::fprintf(out, "  <%s NodeId=\"ns=1;i=%llu\" BrowseName=\"1:%s_%llu\"%s>\n", element,
                     static_cast<unsigned long long>(i + 1), kLanguages[0].words[word],
                     static_cast<unsigned long long>(i + 1), variable ? " DataType=\"i=11\"" : "");
        for (uint64_t l = 0; l < languages; ++l) {
            std::fprintf(out, "    <DisplayName Locale=\"%s\">%s %u</DisplayName>\n", kLanguages[l].locale,
                         kLanguages[l].words[word], number);
        }
        std::fprintf(out, "    <References>\n      <Reference ReferenceType=\"HasTypeDefinition\">i=%s</Reference>\n",
                     variable ? "63" : "58");
        if (i == 0) {
            std::fprintf(out, "      <Reference ReferenceType=\"Organizes\" IsForward=\"false\">i=85</Reference>\n");
        } else {
            std::fprintf(
                out, "      <Reference ReferenceType=\"HasComponent\" IsForward=\"false\">ns=1;i=%llu</Reference>\n",
                static_cast<unsigned long long>((i - 1) / fanout + 1));
        }
        std::fprintf(out, "    </References>\n  </%s>\n", element);
    }
    std::fprintf(out, "</UANodeSet>\n");
    return std::fflush(out) == 0 ? 0 : 1;
}
