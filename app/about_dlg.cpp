/*
 * Builds the About box at fixed places given in dialog units, which CDialog turns into pixels from
 * the dialog font, so the layout scales with that font. The child widgets are parented to the
 * dialog, and Qt deletes them with it.
 */
#include "app/about_dlg.h"

#include "app/resource.h"
#include "app/shell_icons.h"
#include "app/shell_texts.h"

#include <QLabel>
#include <QPushButton>

#include <utility>

CAboutDlg::CAboutDlg(ShellServices services, QWidget* owner)
    : CDialog(velmora::res::IDD_ABOUTBOX, std::move(services), owner) {
    setWindowTitle(velmora::text::aboutCaption);
    // CustomizeWindowHint drops the default title bar hints, so just the ones listed here apply.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setClientSize(170, 62);

    // The icon control takes the icon's own size, not its cell's.
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    const QPixmap image = velmora::loadMainIcon().pixmap(velmora::largeIconSize);
    icon->setPixmap(image);
    const velmora::UnitRect iconCell = toPixels({14, 14, 21, 20});
    icon->setGeometry(iconCell.x, iconCell.y, image.width(), image.height());

    auto* name = new QLabel(velmora::text::aboutVersion, this);
    name->setObjectName(QStringLiteral("version"));
    name->setTextFormat(Qt::PlainText);  // no access key, no markup
    place(name, {42, 14, 114, 8});

    auto* copyright = new QLabel(velmora::text::aboutCopyright, this);
    copyright->setObjectName(QStringLiteral("copyright"));
    place(copyright, {42, 26, 114, 8});

    auto* ok = new QPushButton(velmora::text::okButton, this);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    ok->setFocusPolicy(Qt::StrongFocus);
    // Ends at 113 + 50 = 163 of 170 units across and 41 + 14 = 55 of 62 down, leaving 7 units both
    // ways.
    place(ok, {113, 41, 50, 14});
    // accept() ends the exec() loop, so DoModal() returns QDialog::Accepted.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}
