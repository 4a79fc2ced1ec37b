// Resource and command numbers of the shell. The dialogs are built in code, but
// these numbers still mean something: the template numbers give the help
// topics, and the window-menu commands share one number space with the
// window manager's own commands.
#pragma once

namespace velmora::res {

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDD_VELMORA_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_DETECT = 1000;

// Window-menu commands. Ours sit below 0xF000, where the window's own ones
// begin; the low four bits belong to the system and are masked off.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;
inline constexpr unsigned sysCommandMask = 0xFFF0;
inline constexpr unsigned SC_MOVE = 0xF010;
inline constexpr unsigned SC_CLOSE = 0xF060;

// Help topic of a dialog: this base plus its template number.
inline constexpr unsigned HID_BASE_RESOURCE = 0x20000;

}  // namespace velmora::res
