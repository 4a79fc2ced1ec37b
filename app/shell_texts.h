// Every text the shell shows: the dialogs, the window menu and the message
// boxes. The dialogs' font is chosen to show all of them.
#pragma once

#include <QString>
#include <QStringList>

namespace velmora::text {

inline const QString mainCaption = QStringLiteral("Brennik");
inline const QString detectButton = QStringLiteral("Detect");
inline const QString okButton = QStringLiteral("확인");
inline const QString aboutMenuEntry = QStringLiteral("Velmora 정보(&A)...");
inline const QString moveCommand = QStringLiteral("이동(&M)");
inline const QString closeCommand = QStringLiteral("닫기(&C)\tAlt+F4");

inline const QString aboutCaption = QStringLiteral("Velmora 정보");
inline const QString aboutVersion = QStringLiteral("Velmora, 버전 1.0");
inline const QString aboutCopyright = QStringLiteral("Copyright (C) 2026");

inline const QString cameraFailure = QStringLiteral("카메라 연결 실패");
// Followed by a line with the library's reason.
inline const QString detectionFailure = QStringLiteral("검출 중 오류가 발생했습니다.");
inline const QString helpFailure = QStringLiteral("도움말을 시작하지 못했습니다.");

// All of the above: what the dialogs' font must cover.
inline QStringList all() {
    return {mainCaption,  detectButton, okButton,       aboutMenuEntry,   moveCommand,
            closeCommand, aboutCaption, aboutVersion,   aboutCopyright,   cameraFailure,
            detectionFailure, helpFailure};
}

}  // namespace velmora::text
