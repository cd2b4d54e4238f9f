// The thirteen entry points of the library with the ordinals that SIM.dll
// gives them, in ordinal order. Shared by the export-table check, the tests
// that run under Wine and the library loader.
#pragma once

#include <array>
#include <string_view>

namespace simwin {

struct entry_point {
    std::string_view name;
    unsigned ordinal;
};

inline constexpr std::array<entry_point, 13> entry_points{{
    {"comp_rate", 2},
    {"comp_aux", 3},
    {"comp_init", 4},
    {"comp_reinit", 5},
    {"init_time", 6},
    {"init_tstep", 7},
    {"mdl_desc", 8},
    {"comp_delay", 9},
    {"set_gv", 10},
    {"execute_curloop", 11},
    {"version_info", 12},
    {"comp_tstep", 13},
    {"check_struct_sizes", 14},
}};

// The export directory that these ordinals imply: the ordinal base is the
// lowest ordinal (2) and the address table has one entry per ordinal from
// there to the highest (14), so no slot is left for ordinal 1.
inline constexpr unsigned ordinal_base = 2;
inline constexpr unsigned address_table_entries = 13;
inline constexpr std::string_view dll_name = "SIM.dll";

}  // namespace simwin
