#include "files/png_writer.hpp"

#include <zlib.h>

#include <cstring>
#include <memory>

namespace simhost {

namespace {

size_t row_bytes(int width) { return 1 + 3 * static_cast<size_t>(width); }

// Row r as the PNG's image data holds it: filter type 0 (none), then the
// red, green and blue of each pixel.
void raw_row(const rgb_picture &p, int r, unsigned char *out) {
    *out++ = 0;
    const unsigned char *row = p.pixels + static_cast<ptrdiff_t>(r) * p.stride;
    for (int x = 0; x < p.width; ++x, out += 3) {
        uint32_t v;
        std::memcpy(&v, row + 4 * static_cast<size_t>(x), sizeof v);
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
}

void put32(std::string &s, uint32_t v) {
    for (const int shift : {24, 16, 8, 0}) s += static_cast<char>((v >> shift) & 0xff);
}

void chunk(std::ostream &out, const char *type, const std::string &data) {
    std::string head;
    put32(head, static_cast<uint32_t>(data.size()));
    head.append(type, 4);
    uLong crc = crc32_z(0, reinterpret_cast<const Bytef *>(type), 4);
    crc = crc32_z(crc, reinterpret_cast<const Bytef *>(data.data()), data.size());
    std::string tail;
    put32(tail, static_cast<uint32_t>(crc));
    out << head << data << tail;
}

}  // namespace

// A raw deflate stream (no zlib header: the file has one for all bands),
// reset for each band, room for one row as the file holds it (each row is
// handed to zlib as it is made, while it is in the cache) and for a band's
// compressed bytes, kept from band to band (and never filled before use, so
// that only what is written is ever touched).
struct png_compressor::state {
    z_stream z{};
    bool open = false;
    std::unique_ptr<unsigned char[]> raw, out;
    size_t raw_room = 0, out_room = 0;
    static unsigned char *room(std::unique_ptr<unsigned char[]> &buffer, size_t &room, size_t bytes) {
        if (bytes > room) {
            buffer = std::make_unique_for_overwrite<unsigned char[]>(bytes);
            room = bytes;
        }
        return buffer.get();
    }
};

png_compressor::png_compressor() : state_(std::make_unique<state>()) {
    state_->open = deflateInit2(&state_->z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

png_compressor::~png_compressor() {
    if (state_->open) deflateEnd(&state_->z);
}

bool png_compressor::compress(const rgb_picture &p, png_band &band, bool last) {
    z_stream &z = state_->z;
    if (!state_->open || deflateReset(&z) != Z_OK || p.width <= 0 || p.height < 0) return false;
    const size_t row = row_bytes(p.width), bytes = static_cast<size_t>(p.height) * row;
    unsigned char *raw = state::room(state_->raw, state_->raw_room, row);
    // deflateBound holds all of it; a sync flush's few bytes are the margin.
    const size_t room = deflateBound(&z, static_cast<uLong>(bytes)) + 64;
    unsigned char *out = state::room(state_->out, state_->out_room, room);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    uLong adler = adler32_z(0, nullptr, 0);
    for (int r = 0; r < p.height; ++r) {
        raw_row(p, r, raw);
        adler = adler32_z(adler, raw, row);
        z.next_in = raw;
        z.avail_in = static_cast<uInt>(row);
        // zlib copies all of the row into its window (what it has not yet
        // compressed waits there), so the next row is made in the same room.
        if (deflate(&z, Z_NO_FLUSH) != Z_OK || z.avail_in != 0) return false;
    }
    const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (last ? status != Z_STREAM_END : status != Z_OK || z.avail_out == 0) return false;
    band.bytes = bytes;
    band.adler = static_cast<uint32_t>(adler);
    band.deflated.assign(reinterpret_cast<const char *>(out), z.total_out);
    return true;
}

bool write_png(std::ostream &out, int width, int height, const std::vector<png_band> &bands) {
    if (width <= 0 || height <= 0 || bands.empty()) return false;
    out.write("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put32(header, static_cast<uint32_t>(width));
    put32(header, static_cast<uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, filtered per row, not interlaced
    chunk(out, "IHDR", header);
    // One zlib stream across the bands: its header (deflate with a 32 KiB
    // window, the fastest level), the bands in order, and the checksum of
    // all the image data.
    uLong adler = adler32_z(0, nullptr, 0);
    for (size_t i = 0; i < bands.size(); ++i) {
        std::string data = i == 0 ? std::string("\x78\x01", 2) : std::string();
        data += bands[i].deflated;
        adler = adler32_combine(adler, bands[i].adler, static_cast<z_off_t>(bands[i].bytes));
        if (i + 1 == bands.size()) put32(data, static_cast<uint32_t>(adler));
        chunk(out, "IDAT", data);
    }
    chunk(out, "IEND", "");
    return static_cast<bool>(out);
}

}  // namespace simhost
