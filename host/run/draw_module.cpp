#include "run/draw_module.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "run/library.hpp"
#include "system/dynamic_library.hpp"
#include "system/errors.hpp"

namespace simhost {

namespace {

// The module of the process, loaded once and kept (its libraries hold
// caches and threads that outlive any one drawing), and where a front end
// said it lies.
struct loaded_module {
    std::mutex lock;
    std::optional<std::filesystem::path> folder;
    std::filesystem::path path;
    std::unique_ptr<dynamic_library> library;
    const simhost_draw_entry_points *entry = nullptr;
};

loaded_module &the_module() {
    // Never destroyed: a thread may still draw while the process exits.
    static loaded_module *module = new loaded_module;
    return *module;
}

std::string joined_places(const std::vector<std::filesystem::path> &folders) {
    std::string text;
    for (size_t i = 0; i < folders.size(); ++i)
        text += (i == 0 ? "" : " nor in ") + folders[i].string();
    return text;
}

host_error another_build(const std::string &needs, const std::filesystem::path &path) {
    return host_error(needs + ": " + path.string() + " is of another build of simhost than this program (" +
                      host_version() + ")");
}

// Loads the module into `m` (held) unless it is loaded.
void load(loaded_module &m, const std::string &needs) {
    if (m.entry != nullptr) return;
    const std::vector<std::filesystem::path> folders =
        m.folder ? std::vector<std::filesystem::path>{*m.folder} : program_file_folders();
    std::error_code ec;
    std::optional<std::filesystem::path> found;
    for (const std::filesystem::path &folder : folders)
        if (!found && std::filesystem::exists(folder / draw_module_name, ec)) found = folder / draw_module_name;
    if (!found)
        throw host_error(needs + ", not found next to " + (m.folder ? "the model library in " : "the program in ") +
                         joined_places(folders));
    std::unique_ptr<dynamic_library> library;
    try {
        library = std::make_unique<dynamic_library>(*found);
    } catch (const host_error &e) {
        throw host_error(needs + ": " + e.what());
    }
    using entry_function = const simhost_draw_entry_points *(*)();
    const auto entry_of = reinterpret_cast<entry_function>(library->symbol("simhost_draw_entry"));
    const simhost_draw_entry_points *entry = entry_of != nullptr ? entry_of() : nullptr;
    if (entry == nullptr) throw host_error(needs + ": " + found->string() + " is not the drawing module (no simhost_draw_entry)");
    if (entry->size != sizeof(simhost_draw_entry_points) || entry->version == nullptr ||
        std::string(entry->version) != host_version())
        throw another_build(needs, *found);
    m.path = *found;
    m.library = std::move(library);
    m.entry = entry;
}

}  // namespace

void draw_module_folder(const std::filesystem::path &folder) {
    loaded_module &m = the_module();
    const std::lock_guard<std::mutex> hold(m.lock);
    m.folder = folder;
}

const simhost_draw_entry_points &draw_module(const char *purpose, uint32_t figure_size, uint32_t chart_size) {
    loaded_module &m = the_module();
    const std::lock_guard<std::mutex> hold(m.lock);
    const std::string needs = std::string(purpose) + " " + draw_module_name;
    load(m, needs);
    // Figures pass between the two as C++ objects: the module must be of
    // this very build.
    if ((figure_size != 0 && m.entry->figure_size != figure_size) || (chart_size != 0 && m.entry->chart_size != chart_size))
        throw another_build(needs, m.path);
    return *m.entry;
}

}  // namespace simhost
