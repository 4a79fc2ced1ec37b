// The program's icon, compiled into its resources.
#pragma once

#include <QIcon>
#include <QSize>

#include <array>

namespace velmora {

inline const QSize largeIconSize{32, 32};

// The bitmap sizes the icon comes in, for the icon theme and for toolkits
// without SVG support.
inline constexpr std::array<int, 8> iconBitmapSizes{16, 22, 24, 32, 48, 64, 128, 256};

// The program's icon: drawn from its scalable source at any size (sharp at
// every scale factor) where Qt's SVG support is installed, from the nearest
// bitmap otherwise; 16 pixels is always its own drawing. Null when the
// resources are missing. The dialogs use it at the large size.
QIcon loadMainIcon();

}  // namespace velmora
