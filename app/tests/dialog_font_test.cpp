// The dialogs' font under font sets a system may have, each a fontconfig
// configuration of its own: NanumGothic where it is installed, another
// sans-serif face with the Hangul where it is not, serif faces never first.
#include "app/dialog_font.h"
#include "app/shell_texts.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string fontRoot = "/usr/share/fonts/truetype/";

struct ConfigFree {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
using Config = std::unique_ptr<FcConfig, ConfigFree>;

// Only the font folders `dirs`, with the system's rules (the sans-serif
// aliases among them) and a cache of its own.
Config configWith(const std::vector<std::string>& dirs, const QTemporaryDir& cache) {
    std::string xml = "<?xml version=\"1.0\"?><fontconfig>";
    for (const std::string& dir : dirs) xml += "<dir>" + fontRoot + dir + "</dir>";
    xml += "<include ignore_missing=\"yes\">/etc/fonts/conf.d</include>";
    xml += "<cachedir>" + cache.path().toStdString() + "</cachedir></fontconfig>";
    Config config(FcConfigCreate());
    if (!FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue) ||
        !FcConfigBuildFonts(config.get()))
        return nullptr;
    return config;
}

TEST(DialogFont, PrefersNanumGothicElseAnySansSerifFaceWithTheHangul) {
    struct Case {
        std::vector<std::string> dirs;
        QString family;  // empty: any face, there is none with the Hangul
    };
    const std::vector<Case> cases = {
        {{"dejavu", "unfonts-core", "nanum"}, "NanumGothic"},
        {{"nanum"}, "NanumGothic"},
        // Without Nanum: UnDotum, the sans-serif face; not UnBatang (serif)
        // nor DejaVu Sans (no Hangul), though that is the usual sans-serif.
        {{"dejavu", "unfonts-core"}, "UnDotum"},
        {{"dejavu"}, ""},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& dir : c.dirs) what += dir + " ";
        SCOPED_TRACE(what);
        const QTemporaryDir cache;
        const Config config = configWith(c.dirs, cache);
        ASSERT_TRUE(config) << "font folders missing (scripts/setup.sh installs them)";
        const QString family =
            velmora::fontFamilyCovering(velmora::text::all().join(' '), "NanumGothic", config.get());
        if (c.family.isEmpty())
            EXPECT_FALSE(family.isEmpty()) << "some face is better than none";
        else
            EXPECT_EQ(family.toStdString(), c.family.toStdString());
    }
}

}  // namespace
