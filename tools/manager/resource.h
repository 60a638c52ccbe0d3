// Travane's resource, control, menu and command identifiers. Controls, menus and actions carry the
// constants' names as object names; an action's data is its command id.
#pragma once

inline constexpr int IDCANCEL = 2;  // "Exit"
inline constexpr int IDC_LOGIN = 3;
inline constexpr int IDC_REFRESH = 4;
inline constexpr int IDC_CHANGE_PIN = 5;
inline constexpr int IDC_UNBLOCK_PIN = 6;
inline constexpr int IDC_ADMIN_KEY = 7;

inline constexpr int IDM_ABOUTBOX = 16;           // "&About Travane..." command
inline constexpr int IDD_ABOUTBOX = 100;          // About box
inline constexpr int IDS_ABOUTBOX = 101;          // text of the About command
inline constexpr int IDD_TRAVANE_DIALOG = 102;    // main dialog
inline constexpr int IDR_MAINFRAME = 131;         // program icon

inline constexpr int IDC_CARD_TREE = 1001;
inline constexpr int IDC_STATUS_CAPABILITIES = 1005;
inline constexpr int IDC_STATUS_FREE_SPACE = 1006;
inline constexpr int IDC_STATUS_LOGIN = 1007;
inline constexpr int IDC_STATUS_MINIDRIVER = 1009;
inline constexpr int IDC_CONNECT = 1010;
inline constexpr int IDC_PROGRESS = 1011;
inline constexpr int IDC_INFO_VIEW = 1012;

// Context menus of the card tree.
inline constexpr int IDR_MENU_CARD = 150;
inline constexpr int IDR_MENU_FILE = 151;
inline constexpr int IDR_MENU_CONTAINER = 152;
inline constexpr int IDR_MENU_ROOT = 153;
inline constexpr int IDR_MENU_DIRECTORY = 154;
inline constexpr int IDR_MENU_PIN = 156;

// Menu commands.
inline constexpr int ID_MD_CREATE_DIRECTORY = 32778;
inline constexpr int ID_MD_DELETE_DIRECTORY = 32779;
inline constexpr int ID_MD_CREATE_FILE = 32780;
inline constexpr int ID_MD_DELETE_FILE = 32781;
inline constexpr int ID_MD_LOAD_CONTAINER = 32782;
inline constexpr int ID_MD_DELETE_CONTAINER = 32783;
inline constexpr int ID_MD_SET_DEFAULT_CONTAINER = 32784;
inline constexpr int ID_MD_CREATE_BASE_CSP_FS = 32790;
inline constexpr int ID_MD_ERASE_CARD = 32791;
inline constexpr int ID_MD_UPDATE_FILE = 32792;
inline constexpr int ID_MD_CHANGE_PIN_IDENTIFIER = 32794;
inline constexpr int ID_MD_CHANGE_PIN_PROPERTIES = 32795;
inline constexpr int ID_MD_SERIALIZE_CARD = 32801;
inline constexpr int ID_MD_CHANGE_PIN_STATE = 32805;
inline constexpr int ID_MD_CHANGE_PIN_POLICY = 32807;
inline constexpr int ID_MD_FACTORY_RESET = 32809;
inline constexpr int ID_MD_TOGGLE_PKI_MODE = 32813;
inline constexpr int ID_MD_TOGGLE_READ_ONLY = 32814;
inline constexpr int ID_MD_FORCE_GARBAGE_COLLECTION = 32816;
inline constexpr int ID_MD_OBKG_CONTAINER = 32818;
inline constexpr int ID_MD_CHANGE_ASSOCIATED_ECDH = 32820;
inline constexpr int ID_MD_CHANGE_PIN_IDENTIFIER_EX = 32822;
inline constexpr int ID_MD_TEST_CONTAINER = 32826;

// Texts of the resources above.
inline constexpr const char* kTravaneTitle = "Travane";
inline constexpr const char* kAboutCommandText = "&About Travane...";  // IDS_ABOUTBOX
inline constexpr const char* kAboutVersionText = "Travane Version 2.3.2.0";
