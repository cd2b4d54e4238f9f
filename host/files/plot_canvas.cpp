#ifndef SIMHOST_NO_PLOT
#include "files/plot_canvas.hpp"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <fontconfig/fcfreetype.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "files/png_writer.hpp"
#include "system/errors.hpp"

namespace simhost::canvas {

double tick_step(const range &r, int count) {
    const double raw = (r.high - r.low) / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / power;
    return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
}

std::string tick_text(double v, double step) {
    char buffer[40];
    if (std::fabs(v) < step * 1e-9) v = 0;
    const double a = std::fabs(v);
    if (a >= 1e6 && step >= 1e4) std::snprintf(buffer, sizeof buffer, "%gM", v / 1e6);
    else if (a >= 1e4 && step >= 10) std::snprintf(buffer, sizeof buffer, "%gk", v / 1e3);
    else std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

void text_at(cairo_t *cr, const std::string &text, double x, double y, double align_x, double align_y) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    cairo_move_to(cr, x - ext.x_bearing - ext.width * align_x, y - ext.y_bearing - ext.height * align_y);
    cairo_show_text(cr, text.c_str());
}

std::vector<std::string> wrapped_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(' ', begin);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(begin, end - begin);
        if (!line.empty() && line.size() + 1 + word.size() > 12) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        begin = end + 1;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

void wrapped_legend(cairo_t *cr, const std::string &text, double x, double y) {
    for (const std::string &line : wrapped_lines(text)) {
        text_at(cr, line, x, y, 0.0, 0.5);
        y += legend_line_gap;
    }
}

void set_dash(cairo_t *cr, int dash) {
    static const std::vector<std::vector<double>> patterns = {
        {}, {7, 4}, {2, 3}, {9, 3, 2, 3}, {14, 5}, {4, 2, 4, 6}, {1, 5}, {9, 3, 2, 3, 2, 3},
    };
    const std::vector<double> &p = patterns[static_cast<size_t>(std::max(0, dash)) % patterns.size()];
    cairo_set_dash(cr, p.data(), static_cast<int>(p.size()), 0);
}

void frame_panel(cairo_t *cr, double y0, double plot_w, double panel_height, const std::string &heading,
                 const std::string &axis_label) {
    cairo_rectangle(cr, left + 0.5, y0 + 0.5, plot_w - 1, panel_height - 1);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 14);
    text_at(cr, heading, left, y0 - 8, 0.0, 1.0);
    cairo_save(cr);
    cairo_translate(cr, 24, y0 + panel_height / 2);
    cairo_rotate(cr, -M_PI / 2);
    cairo_set_font_size(cr, 13);
    text_at(cr, axis_label, 0, 0, 0.5, 0.5);
    cairo_restore(cr);
}

namespace {

cairo_status_t write_to_stream(void *closure, const unsigned char *data, unsigned int length) {
    auto *out = static_cast<std::ostream *>(closure);
    out->write(reinterpret_cast<const char *>(data), length);
    return *out ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// Cairo numbers the surfaces that a process makes and names an SVG's
// drawing group after its own ("surface6" for a process's sixth): the group
// is named surface1 whatever came before, so that a figure is the same bytes
// in every process, whether it is the first that process draws or not.
void write_svg(std::ostream &out, std::string text) {
    const std::string group = "<g id=\"surface";
    if (const size_t at = text.find(group); at != std::string::npos) {
        const size_t digits = at + group.size();
        size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end > digits && end < text.size() && text[end] == '"') text.replace(digits, end - digits, "1");
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A vector surface's text, written whole once the surface is finished.
cairo_surface_t *vector_surface(plot_format format, std::ostringstream &text, double width, double height) {
    if (format == plot_format::svg) return cairo_svg_surface_create_for_stream(write_to_stream, &text, width, height);
    cairo_surface_t *pdf = cairo_pdf_surface_create_for_stream(write_to_stream, &text, width, height);
    // No creation or modification time, so that a figure is the same bytes
    // whenever it is drawn.
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_CREATE_DATE, "");
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_MOD_DATE, "");
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_CREATOR, "simrun");
    return pdf;
}

// Cairo's and fontconfig's objects, each released by its own function.
template <auto release>
struct released_by {
    template <typename T>
    void operator()(T *object) const { release(object); }
};
using surface_holder = std::unique_ptr<cairo_surface_t, released_by<cairo_surface_destroy>>;
using context_holder = std::unique_ptr<cairo_t, released_by<cairo_destroy>>;
using font_face_holder = std::unique_ptr<cairo_font_face_t, released_by<cairo_font_face_destroy>>;
using pattern_holder = std::unique_ptr<FcPattern, released_by<FcPatternDestroy>>;
using font_options_holder = std::unique_ptr<cairo_font_options_t, released_by<cairo_font_options_destroy>>;

// The figures' text is in this family. Cairo's faces chosen by name share
// one FreeType face, and the glyphs made from it, among all the threads
// that draw, while a FreeType library and its faces are for one thread at
// a time. A PNG's bands are painted side by side, so each painting thread
// draws in a face of its own: the font file that fontconfig picks once,
// as Cairo picks it for a surface of pixels (the same file, hinting and
// antialiasing, so the same pixels), opened in a FreeType library of that
// thread's own.
constexpr const char *font_family = "DejaVu Sans";

// The face that a context draws its text in: `own`, or the family by name.
void use_font(cairo_t *cr, cairo_font_face_t *own) {
    if (own) cairo_set_font_face(cr, own);
    else cairo_select_font_face(cr, font_family, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
}

// The font that fontconfig gives for the family, with the options of an
// image surface, as Cairo asks for it (a plot's usual 13 pixels: a size
// changes nothing in the choice of this family's file or its rendering);
// none without a font file.
pattern_holder chosen_font() {
    pattern_holder pattern(FcPatternCreate());
    if (!pattern || !FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8 *>(font_family)) ||
        !FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN) ||
        !FcPatternAddInteger(pattern.get(), FC_WEIGHT, FC_WEIGHT_MEDIUM) ||
        !FcPatternAddDouble(pattern.get(), FC_PIXEL_SIZE, 13) ||
        !FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern))
        return nullptr;
    {
        const surface_holder pixels(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
        const font_options_holder options(cairo_font_options_create());
        cairo_surface_get_font_options(pixels.get(), options.get());
        cairo_ft_font_options_substitute(options.get(), pattern.get());
    }
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    pattern_holder chosen(FcFontMatch(nullptr, pattern.get(), &result));
    FcChar8 *file = nullptr;
    if (!chosen || FcPatternGetString(chosen.get(), FC_FILE, 0, &file) != FcResultMatch) return nullptr;
    return chosen;
}

// A FreeType library of one thread's and the chosen font opened in it,
// freed with the Cairo face made of them, whenever Cairo lets that go.
struct freetype_face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    freetype_face() = default;
    freetype_face(const freetype_face &) = delete;
    freetype_face &operator=(const freetype_face &) = delete;
    ~freetype_face() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};
const cairo_user_data_key_t freetype_face_key{};
void free_freetype_face(void *face) { delete static_cast<freetype_face *>(face); }

// The chosen font as a Cairo face of the calling thread's own; none if
// FreeType cannot open it.
font_face_holder own_font(const FcPattern &chosen) {
    auto freetype = std::make_unique<freetype_face>();
    FcChar8 *file = nullptr;
    int index = 0;
    if (FcPatternGetString(&chosen, FC_FILE, 0, &file) != FcResultMatch) return nullptr;
    FcPatternGetInteger(&chosen, FC_INDEX, 0, &index);  // 0 where not given
    if (FT_Init_FreeType(&freetype->library) != 0 ||
        FT_New_Face(freetype->library, reinterpret_cast<const char *>(file), index, &freetype->face) != 0)
        return nullptr;
    // The chosen pattern with the face: Cairo takes its hinting and
    // antialiasing from the pattern, and the glyphs from the face.
    const pattern_holder pattern(FcPatternDuplicate(&chosen));
    if (!pattern || !FcPatternAddFTFace(pattern.get(), FC_FT_FACE, freetype->face)) return nullptr;
    font_face_holder face(cairo_ft_font_face_create_for_pattern(pattern.get()));
    if (cairo_font_face_status(face.get()) != CAIRO_STATUS_SUCCESS ||
        cairo_font_face_set_user_data(face.get(), &freetype_face_key, freetype.get(), free_freetype_face) !=
            CAIRO_STATUS_SUCCESS)
        return nullptr;
    freetype.release();  // the face's now
    return face;
}

// Paints `picture` on `surface`, moved up by `top` rows, its text in
// `font` (or the family by name); Cairo's status after it. The context is
// held, so that a throw from `paint` leaks nothing.
cairo_status_t paint_on(cairo_surface_t *surface, double top, double bottom, const drawing &picture,
                        cairo_font_face_t *font) {
    const context_holder cr(cairo_create(surface));
    use_font(cr.get(), font);
    cairo_translate(cr.get(), 0, -top);
    picture.paint(cr.get(), std::pair<double, double>(top, bottom));
    return cairo_status(cr.get());
}

// A PNG is painted and compressed in bands of this many rows, each thread
// painting its bands on a surface of its own, in a face of its own, and
// compressing each as it is painted: a band's pixels are those of the
// same rows of the whole picture painted at once (the drawing is only
// moved, by whole pixels), and the file is the same bytes whatever thread
// painted which band.
constexpr int band_rows = 128;
// A few threads: more cost more in their start and in the system's
// bookkeeping of the memory they touch than they save (docs/performance.md).
constexpr size_t most_png_threads = 4;

cairo_status_t render_png(std::ostream &out, int width, int height, drawing &picture) {
    // The calling thread's face. Without one (no font file that fontconfig
    // can name, where Cairo draws a face of its own making), the bands are
    // painted one at a time in the face Cairo gives for the family.
    const pattern_holder chosen = chosen_font();
    const font_face_holder first = chosen ? own_font(*chosen) : nullptr;
    {
        // Text measured as an image surface draws it.
        const surface_holder scratch(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
        const context_holder cr(cairo_create(scratch.get()));
        use_font(cr.get(), first.get());
        picture.measure(cr.get());
        if (const cairo_status_t status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) return status;
    }
    const auto count = static_cast<size_t>(std::max(1, (height + band_rows - 1) / band_rows));
    std::vector<png_band> bands(count);
    std::vector<cairo_status_t> status(count, CAIRO_STATUS_SUCCESS);
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock, painting;
    auto work = [&](bool calling) noexcept {
        try {
            // A helper that cannot open a face of its own leaves the bands
            // to the others (the calling thread takes all that remain).
            font_face_holder own;
            if (first && !calling && !(own = own_font(*chosen))) return;
            cairo_font_face_t *const font = calling ? first.get() : own.get();
            png_compressor compressor;
            const surface_holder surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, band_rows));
            for (size_t i; (i = next++) < count;) {
                const int top = static_cast<int>(i) * band_rows, rows = std::min(band_rows, height - top);
                {
                    std::unique_lock<std::mutex> one_painter(painting, std::defer_lock);
                    if (!font) one_painter.lock();
                    status[i] = paint_on(surface.get(), top, top + rows, picture, font);
                    if (status[i] != CAIRO_STATUS_SUCCESS) continue;
                    cairo_surface_flush(surface.get());
                }
                const rgb_picture pixels{cairo_image_surface_get_data(surface.get()), width, rows,
                                         cairo_image_surface_get_stride(surface.get())};
                if (!compressor.compress(pixels, bands[i], i + 1 == count)) status[i] = CAIRO_STATUS_NO_MEMORY;
            }
        } catch (...) {
            next = count;
            const std::lock_guard<std::mutex> first_failure(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    const size_t threads = std::min<size_t>({count, most_png_threads, std::max(1u, std::thread::hardware_concurrency())});
    try {
        while (helpers.size() + 1 < threads) helpers.emplace_back(work, false);
    } catch (const std::system_error &) {  // fewer threads, then
    }
    work(true);
    for (std::thread &t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
    for (const cairo_status_t s : status)
        if (s != CAIRO_STATUS_SUCCESS) return s;
    return write_png(out, width, height, bands) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// An SVG or PDF: one surface, its text written whole once it is finished.
cairo_status_t render_vector(std::ostream &out, plot_format format, double width, double height, drawing &picture) {
    std::ostringstream text;
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    {
        const surface_holder surface(vector_surface(format, text, width, height));
        {
            const context_holder cr(cairo_create(surface.get()));
            use_font(cr.get(), nullptr);
            picture.measure(cr.get());
            picture.paint(cr.get(), std::pair<double, double>(0, height));
            status = cairo_status(cr.get());
        }
        cairo_surface_finish(surface.get());
        if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
    }
    if (status != CAIRO_STATUS_SUCCESS) return status;
    if (format == plot_format::svg) {
        write_svg(out, std::move(text).str());
    } else {
        const std::string pdf = std::move(text).str();
        out.write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
    }
    return out ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

std::mutex &drawing_lock() {
    static std::mutex lock;
    return lock;
}

// Cairo keeps its font caches until told; once a drawing is done (or has
// failed), nothing of it is in use.
struct cairo_caches_released {
    cairo_caches_released() = default;
    cairo_caches_released(const cairo_caches_released &) = delete;
    cairo_caches_released &operator=(const cairo_caches_released &) = delete;
    ~cairo_caches_released() { cairo_debug_reset_static_data(); }
};

}  // namespace

void render(std::ostream &out, plot_format format, double width, double height, drawing &picture) {
    const std::lock_guard<std::mutex> one_at_a_time(drawing_lock());
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    {
        const cairo_caches_released after;
        status = format == plot_format::png
                     ? render_png(out, static_cast<int>(width), static_cast<int>(height), picture)
                     : render_vector(out, format, width, height, picture);
    }
    if (status != CAIRO_STATUS_SUCCESS)
        throw host_error(std::string("cannot draw the plot: ") + cairo_status_to_string(status));
}

}  // namespace simhost::canvas
#endif
