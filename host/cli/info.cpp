// simrun info: the library's path, description and version, and the slot
// map of its stores (the model's facts, facts/model_facts.hpp).
#include <cstdio>
#include <memory>

#include "command.hpp"
#include "library.hpp"
#include "slot_map.hpp"

namespace simhost::cli {

namespace {

int do_info(const std::string &library_option) {
    const sim_library library(library_of(library_option));
    std::error_code ec;
    std::printf("library      %s\n", std::filesystem::absolute(library.path(), ec).lexically_normal().string().c_str());
    std::printf("description  %s\n", library.description().c_str());
    std::printf("version      %d\n\n", library.version());
    std::printf("Slot map: the variable store V has %d slots, the rate store R %d (R[s] is the rate of V[s]).\n",
                SIM_VAR_SLOTS, SIM_RATE_SLOTS);
    for (const simfacts::role_note &g : simfacts::role_notes) {
        std::string list;
        for (const slot_stretch &s : slot_stretches()) {
            if (s.role != g.role) continue;
            list.append(" ").append(std::to_string(s.first));
            if (s.role == slot_role::untouched && s.width > 1) list.append("-").append(std::to_string(s.first + s.width - 1));
        }
        std::printf("  %-13s%s\n  %-13s (%s)\n", g.title, list.c_str(), "", g.note);
    }
    std::printf("\nInputs in brief:\n");
    for (const slot_stretch &s : slot_stretches())
        if (s.role == slot_role::input) std::printf("  %-5d %s\n", s.first, s.use);
    return exit_done;
}

}  // namespace

command add_info_command(CLI::App &root) {
    auto library = std::make_shared<std::string>();
    CLI::App *info = root.add_subcommand("info", "Show the library's path, description and version, and the slot map");
    add_library_option(*info, *library);
    return {info, [library] { return do_info(*library); }};
}

}  // namespace simhost::cli
