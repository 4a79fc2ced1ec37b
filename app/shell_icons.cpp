#include "app/shell_icons.h"

#include <QString>

// The resources live in a static library: make sure the linker keeps them.
static void initShellResources() { Q_INIT_RESOURCE(velmora); }

namespace velmora {

namespace {

QString bitmapPath(int size) {
    return QStringLiteral(":/icons/velmora-%1.png").arg(size);
}

}  // namespace

QIcon loadMainIcon() {
    initShellResources();
    QIcon icon(QStringLiteral(":/icons/velmora.svg"));
    if (icon.isNull()) {
        // No SVG icon engine (Debian: libqt5svg5): every bitmap, so that no
        // size is an upscaled smaller one.
        for (int size : iconBitmapSizes) icon.addFile(bitmapPath(size), QSize(size, size));
        return icon;
    }
    // The SVG engine uses an added bitmap for exactly its size: the 16-pixel
    // drawing, where the scalable one would blur into a cross.
    icon.addFile(bitmapPath(16), QSize(16, 16));
    return icon;
}

}  // namespace velmora
