#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "access.hpp"
#include "assets.hpp"
#include "run/run.hpp"
#include "run/scenario_toml.hpp"
#include "server_state.hpp"
#include "session.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simhost::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The header of a CSV answer that holds its run's warnings.
constexpr const char *warnings_header = "X-Simrun-Warnings";

}  // namespace

// One connection: requests read with deadlines, answered in order.
class session : public std::enable_shared_from_this<session> {
public:
    session(server_state &server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}
    ~session() { server_.remove(this); }

    void start() { read_request(); }
    // Since when the connection waits for a request's header (the clock's
    // count), or 0: the connection to close first when all are taken.
    std::atomic<int64_t> header_since{0};

    // From any thread: closes the connection; what is under way ends.
    void close() {
        header_since = 0;
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->wait_) self->wait_->cancel();
            self->drop();
        });
    }

private:
    using request = http::request<http::string_body>;

    void read_request() {
        if (server_.stopping) return;
        header_since = std::chrono::steady_clock::now().time_since_epoch().count();
        parser_.emplace();
        parser_->header_limit(16 << 10);
        parser_->body_limit(server_.options.max_body);
        stream_.expires_after(server_.options.header_deadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&session::on_header, shared_from_this()));
    }

    void on_header(beast::error_code ec, size_t) {
        header_since = 0;
        if (ec) return refuse_read(ec);
        // Two lengths, even equal ones, are what a request smuggled past
        // another server looks like.
        if (parser_->get().count(http::field::content_length) > 1) return refuse_read(http::error::bad_content_length);
        // The body at the least rate, after the time a header may take.
        const uint64_t length = parser_->content_length().value_or(parser_->chunked() ? server_.options.max_body : 0);
        stream_.expires_after(server_.options.header_deadline +
                              std::chrono::milliseconds(length * 1000 / std::max<size_t>(1, server_.options.min_rate)));
        // A client that waits to be asked for its body (curl does, for
        // bodies over a kilobyte) is asked at once.
        if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            return http::async_write(stream_, *go_on, [self = shared_from_this(), go_on](beast::error_code e, size_t) {
                if (e) return self->drop();
                http::async_read(self->stream_, self->buffer_, *self->parser_,
                                 beast::bind_front_handler(&session::on_body, self));
            });
        }
        http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&session::on_body, shared_from_this()));
    }

    void on_body(beast::error_code ec, size_t) {
        if (ec) return refuse_read(ec);
        stream_.expires_never();
        request req = parser_->release();
        keep_alive_ = req.keep_alive();
        version_ = req.version();
        handle(req);
    }

    // A request that could not be read whole: answered when it was a fault
    // of the request, and the connection closed.
    void refuse_read(beast::error_code ec) {
        // The client went, or was too slow: nothing to answer.
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec.category() != beast::error_code(http::error::end_of_stream).category())
            return drop();
        keep_alive_ = false;
        version_ = 11;
        if (ec == http::error::body_limit)
            return send(http::status::payload_too_large,
                        error_text("the request body is larger than this server accepts (" +
                                   std::to_string(server_.options.max_body) + " bytes)"));
        if (ec == http::error::header_limit)
            return send(http::status::request_header_fields_too_large,
                        error_text("the request's header is larger than this server accepts (16 KiB)"));
        std::string why = ec.message();
        if (ec == http::error::bad_content_length)
            why = "Content-Length is given more than once, or is not a length";
        else if (ec == http::error::bad_transfer_encoding)
            why = "Transfer-Encoding comes with Content-Length, or is other than chunked at the end";
        send(http::status::bad_request, error_text("the request is not well-formed HTTP: " + why));
    }

    void drop() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    // Whether the request may be answered: it names one host, one that
    // this server answers for; a page's request comes from this server's
    // page; and, with a token, it gives the token. Refuses it otherwise.
    // `set_cookie`: the token came in the address, for the page to keep.
    bool admitted(const request &req, std::string_view query, bool &set_cookie) {
        if (req.count(http::field::host) != 1) {
            refuse(http::status::bad_request, "the request must name one host (the Host header), not " +
                                                  std::to_string(req.count(http::field::host)));
            return false;
        }
        const std::string host(req[http::field::host]);
        if (!host_allowed(host, server_.options, server_.port)) {
            refuse(http::status::forbidden, "this server answers requests for 127.0.0.1:" +
                                                std::to_string(server_.port) + " and localhost:" +
                                                std::to_string(server_.port) + " only, not for '" + host + "'");
            return false;
        }
        if (req.count(http::field::origin) > 0 && req[http::field::origin] != "http://" + host) {
            refuse(http::status::forbidden, "this server answers its own page only, not a page of '" +
                                                std::string(req[http::field::origin]) + "'");
            return false;
        }
        set_cookie = false;
        if (const std::string &token = server_.options.token; !token.empty()) {
            const given_token given = token_of(query, std::string(req[http::field::authorization]),
                                               std::string(req[http::field::cookie]), server_.cookie_name());
            set_cookie = given.in_query;
            if (!given.token || !same_secret(*given.token, token)) {
                refuse(http::status::forbidden, "this server needs its token: open the address that simrun serve "
                                                "printed (http://...:" +
                                                    std::to_string(server_.port) + "/?token=...)");
                return false;
            }
        }
        return true;
    }

    // Whether the request's method is `verb`; refuses it otherwise.
    bool method_is(const request &req, const std::string &path, http::verb verb) {
        if (req.method() == verb) return true;
        std::string text = "POST";
        if (verb == http::verb::get) text = "GET";
        refuse(http::status::method_not_allowed,
               std::string(req.method_string()) + " " + path + " is not served; it takes " + text, text);
        return false;
    }

    void handle(request &req) {
        const std::string target(req.target());
        const std::string path = target.substr(0, target.find('?'));
        const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
        bool set_cookie = false;
        if (!admitted(req, query, set_cookie)) return;
        for (const web_asset &asset : web_assets())
            if (path == asset.path) {
                if (!method_is(req, path, http::verb::get)) return;
                auto res = answer(http::status::ok, asset.content_type);
                res->body().assign(reinterpret_cast<const char *>(asset.data), asset.size);
                res->set(http::field::cache_control, "no-cache");
                // The page's own requests carry the token in this cookie.
                if (set_cookie)
                    res->set(http::field::set_cookie,
                             server_.cookie_name() + "=" + server_.options.token + "; Path=/; HttpOnly; SameSite=Strict");
                return write(res);
            }
        if (path == "/api/info") {
            if (!method_is(req, path, http::verb::get)) return;
            auto res = answer(http::status::ok, "application/json");
            res->body() = server_.info_text;
            return write(res);
        }
        if (path != "/api/run" && path != "/api/scenario")
            return refuse(http::status::not_found,
                          "no such page or API: " + std::string(req.method_string()) + " " + path +
                              " (the API is GET /api/info, POST /api/run, POST /api/scenario)");
        if (!method_is(req, path, http::verb::post)) return;
        handle_post(req, path);
    }

    // POST /api/run or /api/scenario: a JSON body, the request's scenario
    // laid over the base.
    void handle_post(const request &req, const std::string &path) {
        const std::string type = lower(std::string(req[http::field::content_type]));
        if (type.substr(0, type.find(';')) != "application/json")
            return refuse(http::status::unsupported_media_type,
                          "POST " + path + " takes a JSON body (Content-Type: application/json), not '" +
                              std::string(req[http::field::content_type]) + "'");
        try {
            run_request r = parse_run_request(req.body(), server_.base, server_.default_blocks, server_.options.limits);
            if (path == "/api/scenario") {
                auto res = answer(http::status::ok, "application/toml");
                res->body() = scenario_toml(r.s, "Written by simrun serve; run it with simrun --scenario FILE");
                return write(res);
            }
            queue_run(std::move(r));
        } catch (const request_error &e) {
            refuse(http::status::bad_request, e.what(), {}, e.field);
        } catch (const input_error &e) {
            refuse(http::status::bad_request, e.what());
        } catch (const std::bad_alloc &) {
            refuse(http::status::internal_server_error, "the server ran out of memory for this request");
        } catch (const std::exception &e) {
            refuse(http::status::internal_server_error, e.what());
        }
    }

    // Waits for a run and the bytes of its table, briefly; then runs it on
    // the runs' pool and sends the answer from here.
    void queue_run(run_request r) {
        const std::shared_ptr<run_answer> a = answer_of(std::move(r));
        const size_t bytes = table_bytes(*a);
        if (!server_.gate.fits_at_all(bytes))
            return refuse(http::status::bad_request,
                          "the answer would hold " + std::to_string(bytes >> 20) + " MiB; this server holds " +
                              std::to_string(server_.options.max_memory >> 20) +
                              " MiB of answers at most (a larger every or fewer columns)",
                          {}, "scenario.run");
        auto w = std::make_shared<run_gate::waiter>();
        w->bytes = bytes;
        auto self = shared_from_this();
        w->start = [self, a, bytes] {
            // The bytes stay held until the answer is sent or dropped.
            std::shared_ptr<void> hold(nullptr, [&gate = self->server_.gate, bytes](void *) { gate.release(bytes); });
            net::post(self->stream_.get_executor(), [self] {
                if (self->wait_) self->wait_->cancel();
            });
            net::post(self->server_.runs, [self, a, hold] { self->run(a, hold); });
        };
        const run_gate::entry entered = server_.gate.enter(w);
        if (entered == run_gate::entry::refused) return too_busy();
        if (entered == run_gate::entry::started) return;
        // Waiting: refused when the wait is over and the run has not started.
        wait_.emplace(stream_.get_executor());
        wait_->expires_after(server_.options.queue_wait);
        wait_->async_wait([self, w](beast::error_code ec) {
            if (!ec && self->server_.gate.withdraw(w)) self->too_busy();
        });
    }

    void too_busy() {
        refuse(http::status::too_many_requests,
               "the server is running " + counted(static_cast<size_t>(server_.options.max_runs), "run") +
                   " already (or holds its memory bound of answers); send the request again when one has finished");
    }

    // On a thread of the runs' pool.
    void run(const std::shared_ptr<run_answer> &a, const std::shared_ptr<void> &hold) {
        std::optional<std::pair<http::status, std::string>> fault;
        try {
            if (server_.stopping) throw run_stopped{};
            nonfinite_watch nonfinite;
            stop_watch stop(server_.stopping);
            a->table = record_run(server_.library, a->request.s, a->columns, {&nonfinite, &stop});
            if (nonfinite.found()) a->warnings.push_back(nonfinite.warning());
        } catch (const run_stopped &) {
            fault.emplace(http::status::service_unavailable, "the server is stopping; the run was ended");
        } catch (const std::bad_alloc &) {
            fault.emplace(http::status::internal_server_error, "the server ran out of memory for this request");
        } catch (const std::exception &e) {
            fault.emplace(http::status::internal_server_error, e.what());
        }
        server_.gate.run_ended();
        auto self = shared_from_this();
        net::post(stream_.get_executor(), [self, a, hold, fault] {
            if (fault) return self->refuse(fault->first, fault->second);
            if (a->request.form == answer_form::csv)
                self->send_pieces("text/csv", body_of(a), json_text(a->warnings), hold);
            else
                self->send_pieces("application/json", body_of(a), {}, hold);
        });
    }

    std::shared_ptr<http::response<http::string_body>> answer(http::status status, const std::string &type) const {
        auto res = std::make_shared<http::response<http::string_body>>(status, version_);
        res->set(http::field::content_type, type);
        res->keep_alive(keep_alive_);
        return res;
    }

    void refuse(http::status status, const std::string &message, const std::string &allow = {},
                const std::string &field = {}) {
        auto res = answer(status, "application/json");
        res->body() = error_text(message, field);
        if (!allow.empty()) res->set(http::field::allow, allow);
        write(res);
    }

    void send(http::status status, const std::string &body) {
        auto res = answer(status, "application/json");
        res->body() = body;
        write(res);
    }

    void write(const std::shared_ptr<http::response<http::string_body>> &res) {
        res->prepare_payload();
        stream_.expires_after(server_.options.answer_deadline +
                              std::chrono::milliseconds(res->body().size() * 1000 / std::max<size_t>(1, server_.options.min_rate)));
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            self->answered(ec);
        });
    }

    // An answer made while it is sent: chunked (HTTP/1.1), or to the end of
    // the connection (HTTP/1.0). Each piece must be taken within the
    // answer deadline.
    void send_pieces(const std::string &type, std::unique_ptr<body_source> source, const std::string &warnings,
                     std::shared_ptr<void> hold) {
        source_ = std::move(source);
        hold_ = std::move(hold);
        chunked_ = version_ >= 11;
        if (!chunked_) keep_alive_ = false;
        head_.emplace(http::status::ok, version_);
        head_->set(http::field::content_type, type);
        if (!warnings.empty()) head_->set(warnings_header, warnings);
        head_->keep_alive(keep_alive_);
        head_->chunked(chunked_);
        head_writer_.emplace(*head_);
        answer_start_ = std::chrono::steady_clock::now();
        answer_sent_ = 0;
        stream_.expires_after(server_.options.answer_deadline);
        http::async_write_header(stream_, *head_writer_,
                                 [self = shared_from_this()](beast::error_code ec, size_t) { self->next_piece(ec); });
    }

    void next_piece(beast::error_code ec) {
        if (ec || server_.stopping) return end_pieces(true);
        piece_.clear();
        const bool more = source_->next(piece_);
        answer_sent_ += piece_.size();
        // Each piece within the answer deadline, and the whole at the
        // least rate on average after the first deadline.
        const auto average = answer_start_ + server_.options.answer_deadline +
                             std::chrono::milliseconds(answer_sent_ * 1000 / std::max<size_t>(1, server_.options.min_rate));
        stream_.expires_at(std::min(std::chrono::steady_clock::now() + server_.options.answer_deadline, average));
        auto self = shared_from_this();
        if (more && chunked_)
            net::async_write(stream_, http::make_chunk(net::buffer(piece_)),
                             [self](beast::error_code e, size_t) { self->next_piece(e); });
        else if (more)
            net::async_write(stream_, net::buffer(piece_), [self](beast::error_code e, size_t) { self->next_piece(e); });
        else if (chunked_)
            net::async_write(stream_, http::make_chunk_last(), [self](beast::error_code e, size_t) {
                self->end_pieces(bool(e));
            });
        else
            end_pieces(true);
    }

    void end_pieces(bool close) {
        // The table goes before its bytes are given back.
        source_.reset();
        head_writer_.reset();
        head_.reset();
        piece_ = std::string();
        hold_.reset();
        if (close) return drop();
        answered({});
    }

    void answered(beast::error_code ec) {
        if (ec || server_.stopping) return drop();
        if (!keep_alive_) return linger();
        read_request();
    }

    // After an answer that ends the connection: no more is sent, and what
    // the client still sends (the rest of a body refused) is read and
    // dropped for a little while, so that the client gets to read the
    // answer instead of a reset.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(2));
        drain_.resize(16 << 10);
        drain(0);
    }
    void drain(size_t taken) {
        if (taken > (size_t{8} << 20)) return drop();
        stream_.async_read_some(net::buffer(drain_), [self = shared_from_this(), taken](beast::error_code ec, size_t n) {
            if (ec) return self->drop();
            self->drain(taken + n);
        });
    }

    server_state &server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keep_alive_ = true;
    unsigned version_ = 11;
    std::optional<net::steady_timer> wait_;
    std::unique_ptr<body_source> source_;
    std::shared_ptr<void> hold_;
    std::optional<http::response<http::empty_body>> head_;
    std::optional<http::response_serializer<http::empty_body>> head_writer_;
    std::string piece_;
    std::chrono::steady_clock::time_point answer_start_;
    size_t answer_sent_ = 0;
    bool chunked_ = true;
    std::vector<char> drain_;
};

void open_session(server_state &server, tcp::socket socket) {
    auto s = std::make_shared<session>(server, std::move(socket));
    server.add(s);
    s->start();
}

int64_t header_since(const session &s) { return s.header_since.load(); }

void close_session(session &s) { s.close(); }

}  // namespace simhost::web
