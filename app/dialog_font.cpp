/*
 * Picks an installed font family able to draw a given text. fontconfig sorts the faces against a
 * pattern of wanted families and characters, and the first face in that order with full coverage
 * wins.
 */
#include "app/dialog_font.h"

#include <QVector>

#include <fontconfig/fontconfig.h>

#include <memory>

namespace velmora {

namespace {

struct PatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct CharSetFree {
    void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
struct FontSetFree {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

// Borrows the array's buffer: a temporary argument lasts to the end of the calling statement, and
// FcPatternAddString copies the string before then.
const FcChar8* fc(const QByteArray& bytes) {
    return reinterpret_cast<const FcChar8*>(bytes.constData());
}

}  // namespace

QString fontFamilyCovering(const QString& text, const QString& preferred, FcConfig* config) {
    std::unique_ptr<FcCharSet, CharSetFree> needed(FcCharSetCreate());
    // Works on whole code points, so a surrogate pair counts once. Spaces and control characters
    // are left out, lest they rule out a face.
    for (const uint c : text.toUcs4())
        if (c > 0x20) FcCharSetAddChar(needed.get(), c);

    std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, fc(preferred.toUtf8()));
    FcPatternAddString(pattern.get(), FC_FAMILY, fc(QByteArrayLiteral("sans-serif")));
    // Coverage ranks before the family, so faces without the Hangul come last.
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, needed.get());
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());

    FcResult result = FcResultNoMatch;
    // FcFalse turns trimming off, so faces that add no new characters stay in the list.
    const std::unique_ptr<FcFontSet, FontSetFree> fonts(
        FcFontSort(config, pattern.get(), FcFalse, nullptr, &result));
    QString best;
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        FcChar8* family = nullptr;
        if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch) continue;
        const QString name = QString::fromUtf8(reinterpret_cast<const char*>(family));
        if (best.isEmpty()) best = name;
        FcCharSet* has = nullptr;
        if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &has) == FcResultMatch &&
            FcCharSetIsSubset(needed.get(), has))
            return name;
    }
    // No face covers everything: the best-ranked named family is returned, or an empty string if
    // there was none.
    return best;
}

}  // namespace velmora
