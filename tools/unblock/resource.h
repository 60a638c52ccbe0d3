// Quillet's resource and control identifiers. The controls also carry these names as object names.
#pragma once

inline constexpr int IDM_ABOUTBOX = 16;        // "&About Quillet..." command
inline constexpr int IDD_ABOUTBOX = 100;       // About box
inline constexpr int IDS_ABOUTBOX = 101;       // text of the About command
inline constexpr int IDD_QUILLET_DIALOG = 102; // main dialog
inline constexpr int IDR_MAINFRAME = 128;      // program icon
inline constexpr int IDC_CALCULATE_RESPONSE = 1009;
inline constexpr int IDC_CHALLENGE = 1010;
inline constexpr int IDC_ADMIN_KEY = 1011;
inline constexpr int IDC_RESPONSE = 1012;

// Texts of the resources above.
inline constexpr const char* kQuilletTitle = "Quillet";
inline constexpr const char* kAboutCommandText = "&About Quillet...";  // IDS_ABOUTBOX
inline constexpr const char* kIconResource = ":/quillet/quillet.png";  // IDR_MAINFRAME
inline constexpr const char* kBackgroundResource = ":/quillet/background.png";
inline constexpr const char* kSidePictureResource = ":/quillet/side.png";

// Registers the pictures above (they live in a static library); safe to call more than once.
void quilletInitResources();
