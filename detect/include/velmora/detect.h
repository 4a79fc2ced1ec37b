// Face detection as the dialog shell, velmora-detect and the benchmarks use
// it: loading a cascade and the face searches (detect/haar/), BlazeFace
// (detect/blazeface/), the per-frame routine and its markers, and the few
// shared helpers they rest on (support/: bounded file reads, C-locale
// numbers, library error text). The live session (session/) and the hiding
// of faces (anonymise/) build on this and have headers of their own.
#pragma once

#include "velmora/blazeface.h"
#include "velmora/error_text.h"
#include "velmora/face_cascade.h"
#include "velmora/face_search.h"
#include "velmora/frame_marking.h"
#include "velmora/markers.h"
#include "velmora/number_text.h"
#include "velmora/regular_file.h"
