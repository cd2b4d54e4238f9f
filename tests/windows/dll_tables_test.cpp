// The export, import and TLS tables of SIM.dll, read from the file on Linux
// (no Wine involved). $SIM_DLL names the DLL; $SIM_DECOY_DLL names a DLL
// built the conventional way (runtime start-up code, exports by attribute),
// which the same rules must reject, so that they are shown to bite;
// $SIM_WINDOWS_PROGRAMS lists the programs of the Windows build, which must
// import only system DLLs too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "entry_table.hpp"
#include "pe_image.hpp"

using namespace simwin;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// DLLs of every Windows installation: the kernel and the C runtime (the old
// msvcrt, the universal one and its API sets).
bool is_system_dll(const std::string &name) {
    const std::string n = lower(name);
    return n == "kernel32.dll" || n == "msvcrt.dll" || n == "ucrtbase.dll" || n.rfind("api-ms-win-crt-", 0) == 0;
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

std::vector<std::string> export_findings(const pe_image &img) {
    std::vector<std::string> out;
    if (!img.has_exports) return {"no export directory"};
    const pe_exports &ex = img.exports;
    if (ex.dll_name != dll_name) out.push_back("export directory names " + ex.dll_name + ", expected SIM.dll");
    if (ex.ordinal_base != ordinal_base) out.push_back("ordinal base " + std::to_string(ex.ordinal_base) + ", expected 2");
    if (ex.address_entries != address_table_entries)
        out.push_back(std::to_string(ex.address_entries) + " address table entries, expected 13 (ordinals 2 to 14)");
    if (ex.name_entries != entry_points.size())
        out.push_back(std::to_string(ex.name_entries) + " exported names, expected 13");
    for (const pe_export &e : ex.by_ordinal) {
        const std::string what = "ordinal " + std::to_string(e.ordinal) + (e.name.empty() ? "" : " (" + e.name + ")");
        if (e.ordinal == 1 && e.rva != 0) out.push_back("ordinal 1 is exported");
        if (e.rva == 0) out.push_back(what + " is an unused address table entry");
        else if (e.forwarder) out.push_back(what + " is forwarded to another DLL");
        else if (const pe_section *s = img.section_of(e.rva); s == nullptr || !s->executable())
            out.push_back(what + " is not code (RVA " + hex(e.rva) + ")");
        if (e.name.empty() && e.rva != 0) out.push_back(what + " has no name");
    }
    // The loader looks names up by binary search over the name pointer table.
    if (!std::is_sorted(ex.names.begin(), ex.names.end(),
                        [](const std::string &a, const std::string &b) { return std::strcmp(a.c_str(), b.c_str()) < 0; }))
        out.push_back("the name pointer table is not in ascending byte order");
    std::map<std::string, uint32_t> exported;
    for (size_t i = 0; i < ex.names.size(); ++i) exported[ex.names[i]] = ex.name_ordinals[i];
    for (const entry_point &ep : entry_points) {
        const auto it = exported.find(std::string(ep.name));
        if (it == exported.end()) out.push_back(std::string(ep.name) + " is not exported");
        else if (it->second != ep.ordinal)
            out.push_back(std::string(ep.name) + " has ordinal " + std::to_string(it->second) + ", expected " +
                          std::to_string(ep.ordinal));
    }
    for (const auto &[n, ordinal] : exported)
        if (std::none_of(entry_points.begin(), entry_points.end(), [&](const entry_point &ep) { return ep.name == n; }))
            out.push_back("exports " + n + " (ordinal " + std::to_string(ordinal) + "), which is not an entry point");
    return out;
}

std::vector<std::string> import_findings(const pe_image &img) {
    std::vector<std::string> out;
    for (const pe_import &imp : img.imports)
        if (!is_system_dll(imp.dll_name)) out.push_back("imports " + imp.dll_name + ", which is not a system DLL");
    return out;
}

// The library does no work of its own when it is loaded or unloaded, or when
// a thread starts or ends: no entry point for the loader to call, no TLS
// callbacks, none of the runtime's start-up tables; and it keeps nothing in
// writable memory of its own.
std::vector<std::string> load_findings(const pe_image &img) {
    std::vector<std::string> out;
    if (img.machine != 0x8664) out.push_back("machine " + hex(img.machine) + ", expected x86-64 (0x8664)");
    if (!img.is_dll()) out.push_back("the image is not marked as a DLL");
    if (img.entry_point != 0) out.push_back("entry point at RVA " + hex(img.entry_point) + ": the loader calls it on load, unload and thread start");
    if (img.tls_directory_rva != 0)
        out.push_back("TLS directory with " + std::to_string(img.tls_callbacks.size()) + " callbacks");
    if ((img.characteristics & 0x0001u) != 0) out.push_back("relocations stripped: the DLL loads only at its preferred address");
    for (const pe_section &s : img.sections) {
        if (s.name == ".CRT" || s.name == ".tls" || s.name == ".ctors" || s.name == ".dtors")
            out.push_back("section " + s.name + " of the runtime's start-up code");
        // No writable global: the only writable memory is the import address
        // table, which the loader fills.
        else if (s.writable() && s.name != ".idata")
            out.push_back("writable section " + s.name + " (" + std::to_string(s.virtual_size) + " bytes)");
    }
    return out;
}

pe_image image_from(const char *variable) {
    const char *path = std::getenv(variable);
    if (path == nullptr || *path == '\0')
        throw pe_error(std::string("set ") + variable + " to the DLL to check (ctest --preset mingw does)");
    return read_pe_image(path);
}

void print_facts(const pe_image &img) {
    const pe_exports &ex = img.exports;
    std::printf("export directory: name %s, ordinal base %u, %u address entries, %u names\n", ex.dll_name.c_str(),
                ex.ordinal_base, ex.address_entries, ex.name_entries);
    for (size_t i = 0; i < ex.names.size(); ++i) std::printf("  %2u %s\n", ex.name_ordinals[i], ex.names[i].c_str());
    for (const pe_import &imp : img.imports) {
        std::printf("imports %s:", imp.dll_name.c_str());
        for (const std::string &f : imp.functions) std::printf(" %s", f.c_str());
        std::printf("\n");
    }
    std::printf("entry point RVA %s, TLS directory %s\n", hex(img.entry_point).c_str(), img.tls_directory_rva ? "present" : "none");
}

using findings_fn = std::vector<std::string> (*)(const pe_image &);

TEST(SimDll, TablesFollowTheRules) {
    const pe_image img = image_from("SIM_DLL");
    print_facts(img);
    for (findings_fn rule : {export_findings, import_findings, load_findings})
        EXPECT_EQ(rule(img), std::vector<std::string>{});
}

TEST(SimDll, ExportsAnswerByNameAndOrdinalAlike) {
    const pe_image img = image_from("SIM_DLL");
    ASSERT_TRUE(img.has_exports);
    // The address a name leads to is the address table entry of its ordinal.
    std::set<uint32_t> ordinals;
    for (size_t i = 0; i < img.exports.names.size(); ++i) {
        const uint32_t ordinal = img.exports.name_ordinals[i];
        ordinals.insert(ordinal);
        const pe_export &slot = img.exports.by_ordinal.at(ordinal - img.exports.ordinal_base);
        EXPECT_EQ(slot.name, img.exports.names[i]);
        EXPECT_NE(slot.rva, 0u) << slot.name;
    }
    EXPECT_EQ(ordinals, (std::set<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST(WindowsPrograms, ImportOnlySystemDlls) {
    const char *list = std::getenv("SIM_WINDOWS_PROGRAMS");
    ASSERT_TRUE(list != nullptr && *list != '\0') << "set SIM_WINDOWS_PROGRAMS to the programs to check, separated by ','";
    std::stringstream programs(list);
    std::string path;
    while (std::getline(programs, path, ',')) {
        const pe_image img = read_pe_image(path);
        EXPECT_EQ(import_findings(img), std::vector<std::string>{}) << path;
        EXPECT_FALSE(img.imports.empty()) << path;
    }
}

TEST(DecoyDll, RulesRejectAConventionalBuild) {
    const pe_image img = image_from("SIM_DECOY_DLL");
    auto contains = [](const std::vector<std::string> &found, const std::string &text) {
        return std::any_of(found.begin(), found.end(), [&](const std::string &f) { return f.find(text) != std::string::npos; });
    };
    const auto exports = export_findings(img), imports = import_findings(img), load = load_findings(img);
    EXPECT_TRUE(contains(exports, "expected SIM.dll")) << testing::PrintToString(exports);
    EXPECT_TRUE(contains(exports, "ordinal base 1")) << testing::PrintToString(exports);
    EXPECT_TRUE(contains(exports, "ordinal 1 is exported")) << testing::PrintToString(exports);
    EXPECT_TRUE(contains(exports, "decoy_extra")) << testing::PrintToString(exports);
    EXPECT_TRUE(contains(exports, "comp_rate has ordinal")) << testing::PrintToString(exports);
    EXPECT_TRUE(contains(imports, "libgcc_s_seh-1.dll")) << testing::PrintToString(imports);
    EXPECT_TRUE(contains(load, "entry point")) << testing::PrintToString(load);
    EXPECT_TRUE(contains(load, "TLS directory")) << testing::PrintToString(load);
    EXPECT_TRUE(contains(load, "writable section .data")) << testing::PrintToString(load);
}

}  // namespace
