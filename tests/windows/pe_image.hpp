// A reader for the parts of a 64-bit Windows image (PE32+) that say how it
// links and loads: sections, the entry point, the export directory, the
// import directory and the TLS directory. Every offset is checked against
// the file; a malformed image gives a pe_error that names the field and the
// offset.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace simwin {

struct pe_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct pe_section {
    std::string name;
    uint32_t virtual_address, virtual_size;
    uint32_t raw_offset, raw_size;
    uint32_t characteristics;
    bool executable() const { return (characteristics & 0x20000000u) != 0; }
    bool writable() const { return (characteristics & 0x80000000u) != 0; }
};

struct pe_export {
    std::string name;     // empty for an entry exported by ordinal only
    uint32_t ordinal;     // ordinal base + index into the address table
    uint32_t rva;         // 0: unused slot of the address table
    bool forwarder;       // the address lies inside the export directory
};

struct pe_exports {
    std::string dll_name;
    uint32_t ordinal_base = 0;
    uint32_t address_entries = 0;          // NumberOfFunctions
    uint32_t name_entries = 0;             // NumberOfNames
    std::vector<pe_export> by_ordinal;     // one per address table entry
    std::vector<std::string> names;        // name pointer table order
    std::vector<uint32_t> name_ordinals;   // ordinal of names[i]
};

struct pe_import {
    std::string dll_name;
    std::vector<std::string> functions;  // names, or "#<ordinal>"
};

struct pe_image {
    uint16_t machine = 0;
    uint16_t characteristics = 0;
    uint16_t dll_characteristics = 0;
    uint32_t entry_point = 0;  // RVA, 0 for none
    std::vector<pe_section> sections;
    bool has_exports = false;
    pe_exports exports;
    std::vector<pe_import> imports;
    uint32_t tls_directory_rva = 0, tls_directory_size = 0;
    std::vector<uint64_t> tls_callbacks;  // virtual addresses listed by the TLS directory

    bool is_dll() const { return (characteristics & 0x2000u) != 0; }
    const pe_section *section_of(uint32_t rva) const;
};

pe_image read_pe_image(const std::string &path);
pe_image parse_pe_image(const std::vector<unsigned char> &file, const std::string &name);

}  // namespace simwin
