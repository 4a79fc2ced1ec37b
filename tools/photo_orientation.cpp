#include "photo_orientation.h"

#include <libexif/exif-content.h>
#include <libexif/exif-data.h>
#include <libexif/exif-log.h>
#include <libexif/exif-utils.h>

#include <cstdarg>
#include <cstring>
#include <memory>

namespace velmora::tool {
namespace {

struct ExifDataFree {
    void operator()(ExifData* d) const { exif_data_unref(d); }
};
struct ExifLogFree {
    void operator()(ExifLog* l) const { exif_log_unref(l); }
};

// libexif says it met damage only through its log; what it skips of the
// first directory is damage there (the orientation might have been in it),
// while damage in a maker note or a thumbnail leaves the orientation known.
void noteDamage(ExifLog*, ExifLogCode code, const char* domain, const char*, va_list, void* damaged) {
    if (code == EXIF_LOG_CODE_CORRUPT_DATA && domain && std::strcmp(domain, "ExifData") == 0)
        *static_cast<bool*>(damaged) = true;
}

// Whether the first directory, as stored, lists an orientation: libexif
// drops without a word an entry whose value it cannot reach (a count that
// runs far past the segment). Only the directory's own bytes are read.
bool listsOrientation(const std::string& tiff) {
    const auto* b = reinterpret_cast<const unsigned char*>(tiff.data());
    const std::size_t size = tiff.size();
    if (size < 8) return false;
    const bool intel = b[0] == 'I' && b[1] == 'I';
    if (!intel && !(b[0] == 'M' && b[1] == 'M')) return false;
    const auto u16 = [&](std::size_t at) -> std::size_t {
        return intel ? b[at] | b[at + 1] << 8 : b[at] << 8 | b[at + 1];
    };
    const std::size_t ifd = intel ? u16(4) | u16(6) << 16 : u16(4) << 16 | u16(6);
    if (ifd > size - 2) return false;
    const std::size_t entries = static_cast<std::size_t>(u16(ifd));
    for (std::size_t i = 0; i < entries && ifd + 2 + 12 * (i + 1) <= size; ++i)
        if (u16(ifd + 2 + 12 * i) == 0x0112) return true;
    return false;
}

// The orientation one EXIF segment gives, or nothing with `why`.
std::optional<int> orientationOf(const std::string& tiff, std::string& why) {
    std::unique_ptr<ExifData, ExifDataFree> data(exif_data_new());
    std::unique_ptr<ExifLog, ExifLogFree> log(exif_log_new());
    if (!data || !log) {
        why = "out of memory reading its EXIF";
        return std::nullopt;
    }
    bool damaged = false;
    exif_log_set_func(log.get(), noteDamage, &damaged);
    exif_data_log(data.get(), log.get());
    // Read as written: libexif would otherwise add the entries it finds
    // missing (an orientation among them) and mend the ones it finds wrong.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    // libexif looks for its own header before the TIFF structure.
    const std::string segment = std::string("Exif\0\0", 6) + tiff;
    exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(segment.data()),
                        static_cast<unsigned int>(segment.size()));
    const ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (!entry) {
        // libexif gives up silently on a first directory out of reach: an
        // EXIF segment of which nothing at all could be read is damaged too.
        bool empty = true;
        for (const ExifContent* ifd : data->ifd) empty = empty && (!ifd || ifd->count == 0);
        if (!damaged && !empty && !listsOrientation(tiff)) return 1;
        why = "its EXIF is damaged where its orientation would be";
        return std::nullopt;
    }
    if (entry->format != EXIF_FORMAT_SHORT || entry->components != 1 || !entry->data || entry->size < 2) {
        why = "its EXIF orientation is not one number";
        return std::nullopt;
    }
    const int orientation = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
    if (orientation < 1 || orientation > 8) {
        why = "its EXIF orientation (" + std::to_string(orientation) + ") is none of the eight there are";
        return std::nullopt;
    }
    return orientation;
}

}  // namespace

std::optional<int> exifOrientation(const std::vector<std::string>& exif, std::string& why) {
    std::optional<int> found;
    for (const std::string& segment : exif) {
        const std::optional<int> orientation = orientationOf(segment, why);
        if (!orientation) return std::nullopt;
        // Viewers differ in which segment they read.
        if (found && *found != *orientation) {
            why = "its EXIF segments give different orientations (" + std::to_string(*found) + " and " +
                  std::to_string(*orientation) + ")";
            return std::nullopt;
        }
        found = orientation;
    }
    return found.value_or(1);
}

Orientation exifLayout(int orientation) {
    // Rows and columns swapped first, then mirrored left to right, then top
    // to bottom: 6 (a phone held upright) is swapped, then mirrored.
    static const Orientation layouts[] = {
        {false, false, false}, {false, true, false}, {false, true, true}, {false, false, true},
        {true, false, false},  {true, true, false},  {true, true, true},  {true, false, true},
    };
    return orientation >= 1 && orientation <= 8 ? layouts[orientation - 1] : Orientation{};
}

void turnAsShown(cv::Mat& image, int orientation) {
    const Orientation layout = exifLayout(orientation);
    if (!layout.upright()) image = shownPicture(image, layout);
}

}  // namespace velmora::tool
