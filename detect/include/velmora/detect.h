// The detection core as the dialog shell, velmora-detect and the benchmark
// use it: loading a cascade, the face searches, the per-frame routine, the
// session and the ports it reaches the world through, and the few shared
// helpers (bounded file reads, C-locale numbers). Everything else in detect/
// (the cascade model, the fast scan and its kernel) is the core's own.
#pragma once

#include "velmora/blazeface.h"
#include "velmora/error_text.h"
#include "velmora/face_cascade.h"
#include "velmora/face_hiding.h"
#include "velmora/face_hold.h"
#include "velmora/face_search.h"
#include "velmora/frame_marking.h"
#include "velmora/highgui_ports.h"
#include "velmora/line_output.h"
#include "velmora/markers.h"
#include "velmora/number_text.h"
#include "velmora/ports.h"
#include "velmora/regular_file.h"
#include "velmora/session.h"
#include "velmora/standard_descriptors.h"
#include "velmora/video_scan.h"
