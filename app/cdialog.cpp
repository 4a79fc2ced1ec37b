#include "app/cdialog.h"

#include "app/dialog_font.h"
#include "app/resource.h"
#include "app/shell_texts.h"

#include <QFontMetrics>
#include <QKeyEvent>

#include <utility>

QFont dialogFont() {
    // Computed once: fontconfig's sort over every installed face is not free.
    static const QString family =
        velmora::fontFamilyCovering(velmora::text::all().join(QLatin1Char(' ')), QStringLiteral("NanumGothic"));
    QFont font(family);
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(9);
    return font;
}

velmora::DialogBaseUnits dialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int alphabet =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return velmora::dialogBaseUnits(alphabet, metrics.height());
}

CDialog::CDialog(int templateId, ShellServices services, QWidget* parent)
    : QDialog(parent), m_templateId(templateId), m_services(std::move(services)) {
    setFont(dialogFont());
    m_baseUnits = dialogBaseUnits(font());
}

int CDialog::DoModal() {
    // exec() alone would make the dialog application-modal, which shuts every
    // other top-level window of the process, highgui's included, out of
    // keyboard and mouse input for as long as the dialog runs.
    setWindowModality(Qt::WindowModal);
    return exec();
}

unsigned CDialog::helpTopic() const {
    return velmora::res::HID_BASE_RESOURCE + static_cast<unsigned>(m_templateId);
}

velmora::UnitRect CDialog::toPixels(const velmora::UnitRect& units) const {
    return velmora::dialogUnitsToPixels(units, m_baseUnits);
}

void CDialog::setClientSize(int width, int height) {
    const velmora::UnitRect px = toPixels({0, 0, width, height});
    setFixedSize(px.width, px.height);
}

void CDialog::place(QWidget* child, const velmora::UnitRect& units) {
    const velmora::UnitRect px = toPixels(units);
    child->setGeometry(px.x, px.y, px.width, px.height);
}

void CDialog::keyPressEvent(QKeyEvent* event) {
    const auto chords = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier;
    if (event->key() == Qt::Key_F1 && !(event->modifiers() & chords)) {
        if (m_services.help) m_services.help(this, helpTopic());
        return;
    }
    QDialog::keyPressEvent(event);
}
