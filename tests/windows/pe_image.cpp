/*
 * Turns the bytes of a 64-bit PE file into a pe_image holding its headers, sections, exports,
 * imports and TLS callbacks, without loading or running it. Control goes from the fixed headers to
 * the section table and then to the data directories. That order matters, because directories hold
 * addresses of the loaded image, which can be turned into file offsets only once the sections are
 * known. Reads go through one bounds-checked reader, and malformed input ends in a pe_error that
 * names the file, so the caller gets a whole image or none.
 */
#include "pe_image.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace simwin {

namespace {

// Keeps references to the bytes and the name, so both must outlive it.
class reader {
public:
    reader(const std::vector<unsigned char> &file, const std::string &name) : file_(file), name_(name) {}

    template <typename T>
    T at(uint64_t offset, const char *what) const {
        // Testing the offset first keeps the subtraction from wrapping. In a 100-byte file, a
        // 4-byte read at 98 fails because only 2 bytes are left.
        if (offset > file_.size() || file_.size() - offset < sizeof(T)) fail(what, offset, "lies past the end of the file");
        T value;
        std::memcpy(&value, file_.data() + offset, sizeof value);  // the format and this host are little-endian
        return value;
    }

    std::string string_at(uint64_t offset, const char *what) const {
        if (offset >= file_.size()) fail(what, offset, "lies past the end of the file");
        const auto *begin = file_.data() + offset;
        // The search stops at the end of the file, so an unterminated string raises an error
        // instead of reading on.
        const void *nul = std::memchr(begin, 0, file_.size() - offset);
        if (nul == nullptr) fail(what, offset, "has no terminating NUL");
        return std::string(reinterpret_cast<const char *>(begin), static_cast<const unsigned char *>(nul) - begin);
    }

    [[noreturn]] void fail(const char *what, uint64_t offset, const char *problem) const {
        throw pe_error(name_ + ": " + what + " at file offset " + std::to_string(offset) + " " + problem);
    }

private:
    const std::vector<unsigned char> &file_;
    const std::string &name_;
};

}  // namespace

const pe_section *pe_image::section_of(uint32_t rva) const {
    for (const pe_section &s : sections) {
        // A virtual size of 0 falls back to the size in the file. The end is exclusive: a section
        // at 0x1000 of size 0x200 holds 0x11FF but not 0x1200. The result points into sections and
        // is invalid once that vector reallocates.
        const uint32_t size = s.virtual_size != 0 ? s.virtual_size : s.raw_size;
        if (rva >= s.virtual_address && rva - s.virtual_address < size) return &s;
    }
    return nullptr;
}

pe_image parse_pe_image(const std::vector<unsigned char> &file, const std::string &name) {
    const reader r(file, name);
    pe_image img;
    if (r.at<uint16_t>(0, "DOS signature") != 0x5A4D) r.fail("DOS signature", 0, "is not 'MZ'");
    const uint32_t pe = r.at<uint32_t>(0x3C, "PE header offset");
    if (r.at<uint32_t>(pe, "PE signature") != 0x00004550) r.fail("PE signature", pe, "is not 'PE\\0\\0'");
    const uint64_t coff = pe + 4;
    img.machine = r.at<uint16_t>(coff, "machine");
    const uint16_t section_count = r.at<uint16_t>(coff + 2, "number of sections");
    const uint16_t optional_size = r.at<uint16_t>(coff + 16, "size of the optional header");
    img.characteristics = r.at<uint16_t>(coff + 18, "characteristics");
    const uint64_t opt = coff + 20;
    if (r.at<uint16_t>(opt, "optional header magic") != 0x20B) r.fail("optional header magic", opt, "is not PE32+ (0x20b)");
    img.entry_point = r.at<uint32_t>(opt + 16, "entry point");
    img.dll_characteristics = r.at<uint16_t>(opt + 70, "DLL characteristics");
    const uint32_t directory_count = r.at<uint32_t>(opt + 108, "number of data directories");
    // Yields address and size, or zeros for an index beyond the declared count, which callers
    // treat like an absent table. Entry 9 occupies bytes 184 to 191 of the optional header, so
    // that header must be at least 192 bytes long.
    auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
        if (index >= directory_count) return {0, 0};
        const uint64_t at = opt + 112 + 8 * uint64_t{index};
        if (at + 8 > opt + optional_size) r.fail("data directory", at, "lies outside the optional header");
        return {r.at<uint32_t>(at, "data directory address"), r.at<uint32_t>(at + 4, "data directory size")};
    };

    // The section table follows the optional header at its declared size, not at a fixed distance.
    const uint64_t sections_at = opt + optional_size;
    for (uint16_t i = 0; i < section_count; ++i) {
        const uint64_t at = sections_at + 40 * uint64_t{i};
        // A name of eight characters has no NUL in the file; the ninth byte supplies it.
        char raw_name[9] = {};
        for (int k = 0; k < 8; ++k) raw_name[k] = static_cast<char>(r.at<uint8_t>(at + k, "section name"));
        img.sections.push_back({raw_name, r.at<uint32_t>(at + 12, "section address"), r.at<uint32_t>(at + 8, "section size"),
                                r.at<uint32_t>(at + 20, "section data offset"), r.at<uint32_t>(at + 16, "section data size"),
                                r.at<uint32_t>(at + 36, "section characteristics")});
    }
    // File offset of an address of the loaded image.
    auto offset_of = [&](uint32_t rva, const char *what) -> uint64_t {
        // With a section at 0x2000 whose data starts at 0x600, address 0x2010 gives 0x610. An
        // address past the raw data but within the virtual size has no bytes in the file and
        // throws.
        const pe_section *s = img.section_of(rva);
        if (s == nullptr || rva - s->virtual_address >= s->raw_size)
            throw pe_error(name + ": " + what + " at address " + std::to_string(rva) + " lies in no section's data");
        return uint64_t{s->raw_offset} + (rva - s->virtual_address);
    };

    if (const auto [rva, size] = directory(0); rva != 0) {
        img.has_exports = true;
        pe_exports &ex = img.exports;
        const uint64_t at = offset_of(rva, "export directory");
        ex.dll_name = r.string_at(offset_of(r.at<uint32_t>(at + 12, "export name"), "export name"), "export name");
        ex.ordinal_base = r.at<uint32_t>(at + 16, "ordinal base");
        ex.address_entries = r.at<uint32_t>(at + 20, "number of functions");
        ex.name_entries = r.at<uint32_t>(at + 24, "number of names");
        // Bounds both loops below before anything is stored. Name entries refer to addresses by a
        // 16-bit index, which can reach 65536 entries at most.
        if (ex.address_entries > 65536 || ex.name_entries > ex.address_entries)
            r.fail("export counts", at + 20, "are out of range");
        const uint32_t functions = r.at<uint32_t>(at + 28, "export address table");
        const uint32_t names = r.at<uint32_t>(at + 32, "name pointer table");
        const uint32_t ordinals = r.at<uint32_t>(at + 36, "ordinal table");
        for (uint32_t i = 0; i < ex.address_entries; ++i) {
            const uint32_t f = r.at<uint32_t>(offset_of(functions + 4 * i, "export address"), "export address");
            // An address inside the export directory itself leads to a forwarder string, not to
            // code. An unused entry of 0 stays below rva and so is no forwarder.
            ex.by_ordinal.push_back({"", ex.ordinal_base + i, f, f >= rva && f - rva < size});
        }
        for (uint32_t i = 0; i < ex.name_entries; ++i) {
            const uint32_t name_rva = r.at<uint32_t>(offset_of(names + 4 * i, "name pointer"), "name pointer");
            const std::string n = r.string_at(offset_of(name_rva, "export name"), "export name");
            // The table stores indexes without the base: index 3 with base 2 is ordinal 5.
            const uint16_t index = r.at<uint16_t>(offset_of(ordinals + 2 * i, "ordinal table entry"), "ordinal table entry");
            if (index >= ex.address_entries)
                throw pe_error(name + ": export " + n + " refers to address table entry " + std::to_string(index) +
                               " of " + std::to_string(ex.address_entries));
            ex.names.push_back(n);
            ex.name_ordinals.push_back(ex.ordinal_base + index);
            // When several names share an entry, the first stays here; all of them remain in
            // names.
            if (ex.by_ordinal[index].name.empty()) ex.by_ordinal[index].name = n;
        }
    }

    if (const auto [rva, size] = directory(1); rva != 0) {
        // Descriptors are 20 bytes each and end at an empty one; the directory's size is not
        // consulted.
        for (uint64_t at = offset_of(rva, "import directory");; at += 20) {
            const uint32_t lookup = r.at<uint32_t>(at, "import lookup table");
            const uint32_t dll = r.at<uint32_t>(at + 12, "import name");
            const uint32_t thunks = r.at<uint32_t>(at + 16, "import address table");
            if (lookup == 0 && dll == 0 && thunks == 0) break;
            pe_import imp{r.string_at(offset_of(dll, "imported DLL name"), "imported DLL name"), {}};
            // Without a lookup table, the address table serves, since in the file it holds the
            // same entries until a loader overwrites them.
            for (uint64_t t = offset_of(lookup != 0 ? lookup : thunks, "import lookup table");; t += 8) {
                const uint64_t entry = r.at<uint64_t>(t, "import lookup entry");
                if (entry == 0) break;
                // The top bit marks an import by ordinal, recorded as "#7" for ordinal 7.
                // Otherwise the entry is the address of a two-byte hint followed by the name,
                // hence the + 2.
                if ((entry >> 63) != 0) imp.functions.push_back("#" + std::to_string(entry & 0xFFFF));
                else imp.functions.push_back(r.string_at(offset_of(static_cast<uint32_t>(entry & 0x7FFFFFFF), "import name") + 2, "import name"));
            }
            img.imports.push_back(std::move(imp));
        }
    }

    if (const auto [rva, size] = directory(9); rva != 0) {
        img.tls_directory_rva = rva;
        img.tls_directory_size = size;
        const uint64_t at = offset_of(rva, "TLS directory");
        const uint64_t callbacks = r.at<uint64_t>(at + 24, "TLS callback list");
        if (callbacks != 0) {
            // The list holds virtual addresses; the preferred image base turns them into RVAs.
            const uint64_t image_base = r.at<uint64_t>(opt + 24, "image base");
            // With an image base of 0x180000000, a list at 0x180003000 is looked up at 0x3000.
            for (uint64_t p = offset_of(static_cast<uint32_t>(callbacks - image_base), "TLS callback list");; p += 8) {
                const uint64_t cb = r.at<uint64_t>(p, "TLS callback");
                if (cb == 0) break;
                // Kept as virtual addresses, unlike the other addresses in the image.
                img.tls_callbacks.push_back(cb);
            }
        }
    }
    return img;
}

pe_image read_pe_image(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw pe_error("cannot read " + path);
    // The extra parentheses keep this from being parsed as a function declaration. An empty file
    // gets through here and fails at the DOS signature.
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_pe_image(file, path);
}

}  // namespace simwin
