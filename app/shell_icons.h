// The program's icon, compiled into its resources.
#pragma once

#include <QIcon>
#include <QSize>

namespace velmora {

inline const QSize largeIconSize{32, 32};

// The icon at the large size, the only one the dialogs use; null when the
// resource is missing.
QIcon loadMainIcon();

}  // namespace velmora
