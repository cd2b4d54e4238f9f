// The library allocates nothing: among the symbols it needs from other
// libraries at load time there is no allocation or release function. The
// symbols are read from the built library's dynamic symbol table with
// `nm -D --undefined-only`.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/guarded_host.hpp"

namespace {

// Quotes a path for the shell.
std::string quoted(const std::string &path) {
    std::string out = "'";
    for (char c : path) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct symbol_list {
    bool read = false;  // nm ran and exited with success
    std::vector<std::string> names;
};

// Undefined dynamic symbols of the ELF file at `path`, without their version
// suffix (exp@GLIBC_2.29 -> exp).
symbol_list undefined_dynamic_symbols(const std::string &path) {
    symbol_list out;
    const std::string command = "nm -D --undefined-only " + quoted(path) + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[1024];
    std::string text;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        text += line;
        std::istringstream fields(line);
        std::string field, name;
        while (fields >> field) name = field;  // the name is the last field
        if (const auto at = name.find('@'); at != std::string::npos) name.erase(at);
        if (!name.empty()) out.names.push_back(name);
    }
    out.read = pclose(pipe) == 0;
    if (!out.read) std::fprintf(stderr, "%s failed:\n%s", command.c_str(), text.c_str());
    return out;
}

// Functions that obtain or release memory: the C allocator and its relatives,
// the C++ operators new and delete in every form, and the system calls that
// map memory.
bool is_allocation_function(const std::string &name) {
    static const char *const exact[] = {
        "malloc", "calloc", "realloc", "reallocarray", "free", "aligned_alloc", "posix_memalign",
        "memalign", "valloc", "pvalloc", "malloc_usable_size", "strdup", "strndup", "wcsdup",
        "asprintf", "vasprintf", "open_memstream", "getline", "getdelim", "mmap", "mmap64",
        "munmap", "mremap", "brk", "sbrk", "__libc_malloc", "__libc_calloc", "__libc_realloc",
        "__libc_free", "__cxa_allocate_exception", "__cxa_vec_new", "__cxa_vec_new2",
        "__cxa_vec_new3", "__cxa_vec_delete", "__cxa_vec_delete2", "__cxa_vec_delete3",
    };
    for (const char *e : exact)
        if (name == e) return true;
    // operator new, new[], delete, delete[] (all overloads): _Znw, _Zna, _Zdl, _Zda.
    static const char *const prefixes[] = {"_Znw", "_Zna", "_Zdl", "_Zda"};
    for (const char *p : prefixes)
        if (name.rfind(p, 0) == 0) return true;
    return false;
}

TEST(NoAllocation, LibraryNeedsNoAllocationFunction) {
    const std::string path = simtest::library_path();
    const symbol_list symbols = undefined_dynamic_symbols(path);
    ASSERT_TRUE(symbols.read) << "could not read the dynamic symbols of " << path;
    // The passes call exp and log from the mathematics library: a reader that
    // sees neither has not read this library's table.
    std::vector<std::string> allocators;
    bool saw_exp = false;
    for (const std::string &name : symbols.names) {
        if (is_allocation_function(name)) allocators.push_back(name);
        saw_exp = saw_exp || name == "exp";
    }
    EXPECT_TRUE(saw_exp) << path << ": exp is not among the undefined symbols read";
    EXPECT_EQ(allocators, std::vector<std::string>{}) << path << " needs allocation functions";
}

TEST(NoAllocation, ReaderFindsAllocationFunctionsWhereThereAreSome) {
    // This test program allocates (its test framework calls operator new), so
    // the same reading must find allocation functions in it.
    const symbol_list symbols = undefined_dynamic_symbols("/proc/self/exe");
    ASSERT_TRUE(symbols.read);
    bool found = false;
    for (const std::string &name : symbols.names) found = found || is_allocation_function(name);
    EXPECT_TRUE(found) << "no allocation function found among the test program's own symbols";
}

TEST(NoAllocation, WhichNamesCountAsAllocation) {
    struct row {
        const char *name;
        bool allocation;
    };
    const row rows[] = {
        {"malloc", true},        {"calloc", true},      {"realloc", true},   {"free", true},
        {"posix_memalign", true}, {"aligned_alloc", true}, {"mmap", true},   {"strdup", true},
        {"_Znwm", true},         {"_Znam", true},       {"_ZnwmRKSt9nothrow_t", true},
        {"_ZnwmSt11align_val_t", true}, {"_ZdlPvm", true}, {"_ZdaPv", true},
        {"__cxa_allocate_exception", true},
        {"exp", false},          {"log", false},        {"memset", false},   {"memcpy", false},
        {"__cxa_finalize", false}, {"mallocx_not_a_real_name", false},  {"_Z3foov", false},
    };
    for (const row &r : rows) EXPECT_EQ(is_allocation_function(r.name), r.allocation) << r.name;
}

}  // namespace
