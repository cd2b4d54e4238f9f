// simrun info: the library's path, description and version, and the slot
// map of its stores (the model's facts, facts/model_facts.hpp).
#include <cstdio>
#include <memory>

#include "command.hpp"
#include "run/library.hpp"
#include "run/model_description.hpp"
#include "run/slot_map.hpp"

namespace simhost::cli {

namespace {

// Holds the library path as typed, which library_of resolves, and the scenario files whose labels
// are shown.
struct info_options {
    std::string library;
    bool json = false;
    std::vector<std::string> scenario_files;
};

// Builds the scenario before loading the library, so a bad scenario file is reported first. The
// JSON form returns early; the text form prints the library, then the slots grouped by role, then
// a line for each block in use.
int do_info(const info_options &o) {
    model_options model;
    model.scenario_files = o.scenario_files;
    const scenario s = scenario_of(model);
    const sim_library library(library_of(o.library));
    if (o.json) {
        // With an error code, absolute reports failure through it instead of throwing. The path
        // would then come out empty, and the rest of the description is still printed.
        std::error_code ec;
        const std::string text = model_description_json(
            {std::filesystem::absolute(library.path(), ec).lexically_normal().string(), library.description(),
             library.version()},
            s);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return exit_done;
    }
    std::error_code ec;
    std::printf("library      %s\n", std::filesystem::absolute(library.path(), ec).lexically_normal().string().c_str());
    std::printf("description  %s\n", library.description().c_str());
    std::printf("version      %d\n\n", library.version());
    std::printf("Slot map: the variable store V has %d slots, the rate store R %d (R[s] is the rate of V[s]).\n",
                SIM_VAR_SLOTS, SIM_RATE_SLOTS);
    // Goes through all the stretches once per role, which gathers the slots of a role on one line
    // even when they are scattered over the store.
    for (const simfacts::role_note &g : simfacts::role_notes) {
        std::string list;
        // This s hides the scenario s inside the loop. The block list further down names its
        // variable stretch because it needs both.
        for (const slot_stretch &s : slot_stretches()) {
            if (s.role != g.role) continue;
            list.append(" ").append(std::to_string(s.first));
            // Untouched stretches are shown as ranges: first slot 10 and width 5 give 10-14.
            // Blocks of other roles are listed by their first slot alone, as are untouched
            // stretches of width 1.
            if (s.role == slot_role::untouched && s.width > 1) list.append("-").append(std::to_string(s.first + s.width - 1));
        }
        std::printf("  %-13s%s\n  %-13s (%s)\n", g.title, list.c_str(), "", g.note);
    }
    std::printf("\nBlocks: first slot, role (and an input's kind), what the model does with it:\n");
    for (const slot_stretch &stretch : slot_stretches()) {
        // Untouched slots were already listed as ranges above, so they get no line here.
        if (stretch.role == slot_role::untouched) continue;
        const std::string role = stretch.role == slot_role::input ? std::string("input, ") + input_kind_name(stretch.kind)
                                                                  : role_name(stretch.role);
        // A label from the scenario, and its unit, before the use.
        std::string named;
        // The unit is looked up only when there is a label: the label Stock with the unit t gives
        // "Stock (t): ", while a unit alone shows nothing. Without a label, named stays empty and
        // the line goes straight to the use.
        if (const auto label = s.labels.find(stretch.first); label != s.labels.end()) {
            named = label->second;
            if (const auto unit = s.units.find(stretch.first); unit != s.units.end()) named += " (" + unit->second + ")";
            named += ": ";
        }
        std::printf("  %-5d %-22s %s%s\n", stretch.first, role.c_str(), named.c_str(), stretch.use);
    }
    return exit_done;
}

}  // namespace

// Adds just the library and scenario options instead of the full model set, since nothing is run
// here.
command add_info_command(CLI::App &root) {
    auto o = std::make_shared<info_options>();
    CLI::App *info = root.add_subcommand("info", "Show the library's path, description and version, and the slot map");
    add_library_option(*info, o->library);
    info->add_flag("--json", o->json, "The model's facts as JSON: blocks and roles, what each equation reads, the "
                                      "flows, the default scenario (schema in docs/simrun.md)");
    info->add_option("--scenario", o->scenario_files, "Name the blocks with this scenario's labels and units (with "
                                                      "--json: describe its labels and inputs instead of the "
                                                      "default's); repeated, laid in order");
    return {info, [o] { return do_info(*o); }};
}

}  // namespace simhost::cli
