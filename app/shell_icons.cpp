#include "app/shell_icons.h"

#include <QPixmap>

// The resources live in a static library: make sure the linker keeps them.
static void initShellResources() { Q_INIT_RESOURCE(velmora); }

namespace velmora {

QIcon loadMainIcon() {
    initShellResources();
    const QPixmap large(QStringLiteral(":/icons/velmora-32.png"));
    return large.isNull() ? QIcon() : QIcon(large);
}

}  // namespace velmora
