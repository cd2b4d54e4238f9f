// The PNG writer: what libpng reads back is the picture, pixel for pixel,
// whatever bands of rows it came in and whichever compressor took them.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "files/png_writer.hpp"

namespace simhost {
namespace {

// A picture as an image surface holds it: 32-bit words 0x00RRGGBB, with
// noise in the unused byte (which the file must not take), rows padded to
// a stride wider than the pixels.
struct picture {
    int width, height;
    ptrdiff_t stride;
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> rgb;  // what the file must hold

    picture(int w, int h) : width(w), height(h), stride(4 * w + 12), bytes(static_cast<size_t>(stride * h)) {
        uint64_t seed = 42;
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) {
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                // Flat runs (as a plot's background) broken by noise.
                const bool flat = (x / 7 + r / 3) % 4 != 0;
                const uint32_t colour = flat ? 0xffffffu : static_cast<uint32_t>(seed >> 40) & 0xffffffu;
                const uint32_t word = colour | (static_cast<uint32_t>(seed >> 8) & 0xff000000u);
                std::memcpy(&bytes[static_cast<size_t>(r * stride + 4 * x)], &word, 4);
                rgb.insert(rgb.end(), {static_cast<unsigned char>(colour >> 16), static_cast<unsigned char>(colour >> 8),
                                       static_cast<unsigned char>(colour)});
            }
    }
    rgb_picture rows(int first, int count) const {
        return {bytes.data() + first * stride, width, count, stride};
    }
};

std::string png_of(const picture &p, const std::vector<int> &band_rows, bool one_compressor) {
    std::vector<png_band> bands(band_rows.size());
    png_compressor shared;
    int first = 0;
    for (size_t i = 0; i < band_rows.size(); ++i) {
        png_compressor own;
        EXPECT_TRUE((one_compressor ? shared : own).compress(p.rows(first, band_rows[i]), bands[i], i + 1 == bands.size()));
        first += band_rows[i];
    }
    std::ostringstream out;
    EXPECT_TRUE(write_png(out, p.width, p.height, bands));
    return out.str();
}

std::vector<unsigned char> read_back(const std::string &file, int &width, int &height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        ADD_FAILURE() << "libpng: " << image.message;
        return {};
    }
    image.format = PNG_FORMAT_RGB;
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) ADD_FAILURE() << "libpng: " << image.message;
    png_image_free(&image);
    return rgb;
}

TEST(PngWriter, ReadsBackAsThePictureWhateverItsBands) {
    struct png_case {
        std::string name;
        int width, height;
        std::vector<int> band_rows;
    };
    const std::vector<png_case> cases = {
        {"one pixel", 1, 1, {1}},
        {"one band", 7, 5, {5}},
        {"bands of uneven rows", 300, 130, {128, 2}},
        {"a band per row", 3, 4, {1, 1, 1, 1}},
        {"a plot's width", 1100, 40, {16, 16, 8}},
    };
    for (const png_case &c : cases) {
        SCOPED_TRACE(c.name);
        const picture p(c.width, c.height);
        const std::string file = png_of(p, c.band_rows, true);
        EXPECT_EQ(file.substr(0, 8), "\x89PNG\r\n\x1a\n");
        int width = 0, height = 0;
        EXPECT_EQ(read_back(file, width, height), p.rgb);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        // A compressor of its own for each band (as when each thread takes
        // one) makes the same bytes as one compressor taking all.
        EXPECT_EQ(png_of(p, c.band_rows, false), file);
    }
}

TEST(PngWriter, AStreamThatCannotBeWrittenIsAFailure) {
    const picture p(10, 2);
    std::vector<png_band> bands(1);
    png_compressor compressor;
    ASSERT_TRUE(compressor.compress(p.rows(0, 2), bands[0], true));
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(write_png(out, p.width, p.height, bands));
    std::ostringstream fine;
    EXPECT_FALSE(write_png(fine, p.width, p.height, {})) << "no bands";
}

}  // namespace
}  // namespace simhost
