// The dialogs' font family, found through fontconfig: the dialogs need a
// sans-serif face that shows their Hangul, whatever fonts the system has.
#pragma once

#include <QString>

struct _FcConfig;

namespace velmora {

// The family of the best sans-serif face under `config` (null: the
// process's own) that has every character of `text`, `preferred` first when
// it is installed and has them. When no face has them all, the best
// sans-serif face anyway; empty only when there are no fonts at all.
QString fontFamilyCovering(const QString& text, const QString& preferred, _FcConfig* config = nullptr);

}  // namespace velmora
