#include "server.hpp"

#include <httplib.h>

#include <atomic>
#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "assets.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "files/outputs.hpp"
#include "run/run.hpp"
#include "run/scenario_toml.hpp"
#include "run/slot_map.hpp"

namespace simhost::web {

namespace {

using json = nlohmann::json;

// The header of a CSV answer that holds its run's warnings.
constexpr const char *warnings_header = "X-Simrun-Warnings";

// A double as JSON: a number that reads back as the same double, or, for
// what JSON has no number for, the text the CSV holds ("nan", "inf", "-inf").
json number_json(double v) {
    if (std::isfinite(v)) return v;
    return number_text(v);
}

json numbers_json(const double *first, size_t count, size_t stride = 1) {
    json out = json::array();
    for (size_t i = 0; i < count; ++i) out.push_back(number_json(first[i * stride]));
    return out;
}

json series_json(const input_series &series) {
    return {{"time", numbers_json(series.time.data(), series.time.size())},
            {"value", numbers_json(series.value.data(), series.value.size())},
            {"interpolation", interpolation_name(series.mode)}};
}

void send_error(httplib::Response &res, int status, const std::string &message, const std::string &field = {}) {
    res.status = status;
    res.set_content(json{{"error", message}, {"field", field}}.dump(), "application/json");
}

// Counts the runs in progress; a run that would pass the limit is refused.
class run_slot {
public:
    run_slot(std::atomic<int> &running, int limit) : running_(running) {
        taken_ = running_.fetch_add(1) < limit;
        if (!taken_) running_.fetch_sub(1);
    }
    ~run_slot() {
        if (taken_) running_.fetch_sub(1);
    }
    run_slot(const run_slot &) = delete;
    run_slot &operator=(const run_slot &) = delete;
    bool taken() const { return taken_; }

private:
    std::atomic<int> &running_;
    bool taken_ = false;
};

}  // namespace

struct explorer_server::impl {
    const sim_library &library;
    const scenario base;
    const server_options options;
    const std::vector<int> default_blocks = default_plot_blocks();
    httplib::Server http;
    std::atomic<int> running{0};
    int port = 0;

    impl(const sim_library &l, scenario b, server_options o) : library(l), base(std::move(b)), options(std::move(o)) {}

    json info() const {
        json inputs = json::array();
        json outputs = json::array();
        for (const slot_stretch &stretch : slot_stretches()) {
            if (stretch.role == slot_role::input) {
                json values = json::array();
                json series = json::object();
                for (int e = 0; e < stretch.width; ++e) {
                    const auto slot = static_cast<size_t>(stretch.first + e);
                    values.push_back(base.given.test(slot) ? number_json(base.inputs[slot]) : json(nullptr));
                    if (const auto s = base.series.find(stretch.first + e); s != base.series.end())
                        series[std::to_string(e)] = series_json(s->second);
                }
                json input = {{"block", stretch.first},
                              {"width", stretch.width},
                              {"use", stretch.use},
                              {"kind", input_kind_key(stretch.kind)},
                              {"values", values},
                              {"series", series}};
                if (const auto label = base.labels.find(stretch.first); label != base.labels.end())
                    input["label"] = label->second;
                inputs.push_back(std::move(input));
            } else if (stretch.role == slot_role::level || stretch.role == slot_role::auxiliary) {
                json names = json::array();
                for (const column &c : expand_columns(base, {stretch.first})) names.push_back(c.name);
                outputs.push_back({{"block", stretch.first},
                                   {"width", stretch.width},
                                   {"role", role_name(stretch.role)},
                                   {"use", stretch.use},
                                   {"name", column_name(base, stretch.first, -1)},
                                   {"columns", names}});
                if (const auto unit = base.units.find(stretch.first); unit != base.units.end())
                    outputs.back()["units"] = unit->second;
            }
        }
        std::error_code ec;
        return {{"library",
                 {{"path", std::filesystem::absolute(library.path(), ec).lexically_normal().string()},
                  {"description", library.description()},
                  {"version", library.version()}}},
                {"scenario",
                 {{"title", base.title},
                  {"run",
                   {{"start", base.run.start},
                    {"stop", base.run.stop},
                    {"dt", base.run.dt},
                    {"method", method_name(base.run.method)},
                    {"every", base.run.every}}}}},
                {"elements", SIM_ELEMENTS},
                {"inputs", inputs},
                {"outputs", outputs},
                {"default_columns", default_blocks},
                {"limits",
                 {{"max_steps", options.limits.max_steps},
                  {"max_values", options.limits.max_values},
                  {"max_runs", options.max_runs},
                  {"max_body", options.max_body}}}};
    }

    void run(const httplib::Request &req, httplib::Response &res) {
        const run_request r = parse_run_request(req.body, base, default_blocks, options.limits);
        const run_slot slot(running, options.max_runs);
        if (!slot.taken()) {
            send_error(res, 429, "the server is running " + counted(options.max_runs, "run") +
                                     " already; send the request again when one has finished");
            return;
        }
        const time_grid grid = make_grid(r.s.run);
        // The warnings of the command for the same run: those of the
        // scenario, and the first level that turned NaN or infinite.
        std::vector<std::string> warnings = run_warnings(r.s, grid);
        nonfinite_watch nonfinite;
        if (r.form == answer_form::csv) {
            // The same run and writer as simrun's --output.
            std::ostringstream out;
            model_run run(library, r.s);
            csv_writer csv(out, expand_columns(r.s, r.blocks), r.s.run.every, grid.steps);
            run.add_observer(csv);
            run.add_observer(nonfinite);
            run.execute();
            csv.finish();
            if (nonfinite.found()) warnings.push_back(nonfinite.warning());
            // The body stays the command's bytes; the warnings go in a
            // header, as a JSON array in ASCII.
            res.set_header(warnings_header, json(warnings).dump(-1, ' ', true));
            res.set_content(out.str(), "text/csv");
            return;
        }
        json columns = json::array();
        std::vector<column> all;
        for (const int block : r.blocks)
            for (column &c : expand_columns(r.s, {block})) {
                const int width = stretch_of(block)->width;
                columns.push_back({{"block", block},
                                   {"element", width > 1 ? json(c.slot - block) : json(nullptr)},
                                   {"name", c.name}});
                all.push_back(std::move(c));
            }
        const run_table table = record_run(library, r.s, all, {&nonfinite});
        if (nonfinite.found()) warnings.push_back(nonfinite.warning());
        json values = json::array();
        const size_t rows = table.time.size();
        for (size_t c = 0; c < all.size(); ++c)
            values.push_back(numbers_json(table.values.data() + c, rows, all.size()));
        res.set_content(json{{"title", r.s.title},
                             {"steps", grid.steps},
                             {"warnings", warnings},
                             {"columns", columns},
                             {"time", numbers_json(table.time.data(), rows)},
                             {"values", values}}
                            .dump(),
                        "application/json");
    }

    void scenario_file(const httplib::Request &req, httplib::Response &res) {
        const run_request r = parse_run_request(req.body, base, default_blocks, options.limits);
        res.set_content(scenario_toml(r.s, "Written by simrun serve; run it with simrun --scenario FILE"),
                        "application/toml");
    }

    // Every API handler answers a bad request with 400 and its message,
    // and anything else that goes wrong with 500: the server stays up.
    httplib::Server::Handler guarded(void (impl::*handler)(const httplib::Request &, httplib::Response &)) {
        return [this, handler](const httplib::Request &req, httplib::Response &res) {
            try {
                (this->*handler)(req, res);
            } catch (const request_error &e) {
                send_error(res, 400, e.what(), e.field);
            } catch (const input_error &e) {
                send_error(res, 400, e.what());
            } catch (const std::bad_alloc &) {
                send_error(res, 500, "the server ran out of memory for this request");
            } catch (const std::exception &e) {
                send_error(res, 500, e.what());
            }
        };
    }

    void routes() {
        http.set_payload_max_length(options.max_body);
        http.set_read_timeout(5, 0);
        http.set_write_timeout(5, 0);
        http.set_keep_alive_timeout(2);
        // Answers go out uncompressed: compressing a run's megabyte of
        // numbers (brotli above all) takes far longer than sending it to a
        // browser on this machine or the next.
        http.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &) {
            const_cast<httplib::Request &>(req).headers.erase("Accept-Encoding");
            return httplib::Server::HandlerResponse::Unhandled;
        });
        const int threads = options.threads;
        http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
        for (const web_asset &asset : web_assets()) {
            http.Get(asset.path, [&asset](const httplib::Request &, httplib::Response &res) {
                res.set_content(reinterpret_cast<const char *>(asset.data), asset.size, asset.content_type);
                res.set_header("Cache-Control", "no-cache");
            });
        }
        const std::string info_text = info().dump();
        http.Get("/api/info", [info_text](const httplib::Request &, httplib::Response &res) {
            res.set_content(info_text, "application/json");
        });
        http.Post("/api/run", guarded(&impl::run));
        http.Post("/api/scenario", guarded(&impl::scenario_file));
        http.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
            if (!res.body.empty()) return;
            if (res.status == 413)
                send_error(res, 413, "the request body is larger than this server accepts");
            else if (res.status == 404)
                send_error(res, 404, "no such page or API: " + req.method + " " + req.path +
                                         " (the API is GET /api/info, POST /api/run, POST /api/scenario)");
            else
                send_error(res, res.status, "the request cannot be served (HTTP status " + std::to_string(res.status) + ")");
        });
        http.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
            send_error(res, 500, "the request could not be served");
        });
    }
};

explorer_server::explorer_server(const sim_library &library, scenario base, server_options options)
    : impl_(std::make_unique<impl>(library, std::move(base), std::move(options))) {
    impl_->routes();
}

explorer_server::~explorer_server() = default;

int explorer_server::bind() {
    const server_options &o = impl_->options;
    if (o.port < 0 || o.port > 65535)
        throw input_error("--port " + std::to_string(o.port) + " is no port (0 to 65535; 0 picks a free one)");
    const bool ok = o.port == 0 ? (impl_->port = impl_->http.bind_to_any_port(o.host)) > 0
                                : impl_->http.bind_to_port(o.host, o.port);
    if (!ok)
        throw host_error("cannot listen on " + o.host + " port " + std::to_string(o.port) +
                         " (is the port taken, or the address not on this machine?)");
    if (o.port != 0) impl_->port = o.port;
    return impl_->port;
}

bool explorer_server::listen() { return impl_->http.listen_after_bind(); }

void explorer_server::stop() { impl_->http.stop(); }

std::string explorer_server::address() const {
    const std::string &host = impl_->options.host;
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + shown + ":" + std::to_string(impl_->port) + "/";
}

}  // namespace simhost::web
