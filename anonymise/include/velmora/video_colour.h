// The YUV matrix a video's pictures are converted with, reading and writing
// alike: the same both ways, so that the YUV written means what the YUV
// read meant, and the input's colour tags stay true of the output.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace velmora {

// swscale's coefficients for a stream's matrix; its default (BT.601) for a
// matrix it has none of, and for pictures that are not YUV.
inline int swscaleMatrix(AVColorSpace matrix) {
    switch (matrix) {
        case AVCOL_SPC_BT709: return SWS_CS_ITU709;
        case AVCOL_SPC_FCC: return SWS_CS_FCC;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
        case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL: return SWS_CS_BT2020;
        default: return SWS_CS_DEFAULT;
    }
}

// The matrix the YUV written for an input of `matrix` is converted with
// and tagged as. An unsaid matrix stays unsaid, so that a player guesses
// for the output what it guessed for the input; an RGB input (libx264rgb's)
// or a matrix swscale lacks becomes BT.601, said so.
inline AVColorSpace writtenMatrix(AVColorSpace matrix) {
    switch (matrix) {
        case AVCOL_SPC_UNSPECIFIED:
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
        case AVCOL_SPC_BT2020_NCL: return matrix;
        default: return AVCOL_SPC_SMPTE170M;
    }
}

}  // namespace velmora
