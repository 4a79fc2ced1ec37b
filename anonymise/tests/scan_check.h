// The video scan against the whole search, on clips made from the test
// photos: every face that looking at every square of every frame finds must
// be hidden on that frame by what a hidden video does (the scan, the hold,
// the hiding's margin), or the scan has a blind spot.
#pragma once

#include "anonymise/tests/scene_clips.h"
#include "velmora/blazeface.h"

#include <string>
#include <vector>

namespace velmora {

struct ScanCheck {
    int frames = 0;
    int faces = 0;   // face-frames the whole search finds, on a face of the clip
    int noFace = 0;  // its boxes on no face of the clip, left out of the check
    int shown = 0;   // of them, not hidden whole on their frame
    std::vector<std::string> misses;  // each shown face: frame, box, and the true face it lies on
    int planPasses = 0;    // the scan's, over the clip
    int followPasses = 0;
    int lostLate = 0;      // faces found on a frame the hold had let go: must stay 0
};

// Runs `clip` both ways at `minConfidence` with a hold of `holdMs`:
// the whole search (every square of every frame, as with a hold of 0), and
// the scan with `follower` (or `model`) followed by the hold, as a hidden
// video is made. A box of the whole search on a face of the clip counts as
// hidden when the middle three fifths of it, both ways, lie in the pixels
// hidden on its frame.
ScanCheck checkScan(const scenes::Clip& clip, BlazeFace& model, BlazeFace* follower, double holdMs,
                    float minConfidence);

}  // namespace velmora
