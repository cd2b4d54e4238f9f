// PNG files of an opaque picture, as a plot's image surfaces hold it: rows
// of 32-bit words 0x00RRGGBB in the machine's byte order. The picture comes
// in bands of rows, each compressed apart from the others (on whichever
// thread painted it), so that the file is the same bytes whatever thread
// compressed which band.
//
//   png_compressor c;                 // one per thread
//   c.compress(rows_of_band_i, bands[i], i + 1 == bands.size());
//   write_png(out, width, height, bands);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace simhost {

struct rgb_picture {
    const unsigned char *pixels = nullptr;  // row r starts at pixels + r × stride
    int width = 0;
    int height = 0;
    ptrdiff_t stride = 0;  // bytes from one row to the next
};

// A band's rows as the file holds them, unfiltered and compressed at zlib's
// fastest level: deflate blocks that end on a byte (or, for the last band,
// end the stream), and the Adler-32 checksum and count of the bytes they
// hold.
struct png_band {
    std::string deflated;
    uint32_t adler = 1;
    uint64_t bytes = 0;
};

// Compresses bands, keeping its memory from one band to the next.
class png_compressor {
public:
    png_compressor();
    ~png_compressor();
    png_compressor(const png_compressor &) = delete;
    png_compressor &operator=(const png_compressor &) = delete;
    // False when zlib fails (for want of memory).
    bool compress(const rgb_picture &rows, png_band &band, bool last);

private:
    struct state;
    std::unique_ptr<state> state_;
};

// Writes the 8-bit RGB PNG of `width` × `height` pixels whose rows `bands`
// hold, in order. False when `out` cannot be written.
bool write_png(std::ostream &out, int width, int height, const std::vector<png_band> &bands);

}  // namespace simhost
