// Every numeric resource ID of Loadwright, once. The values are fixed: the
// windows, their controls and the icons are addressed by them.
#pragma once

// Dialogs
#define IDD_ABOUTBOX 100
#define IDD_LOADWRIGHT_DIALOG 102
#define IDD_PROGRESS 129

// Strings
#define IDS_ABOUTBOX 101
#define IDS_SOCKETS_INIT_FAILED 103

// Icons
#define IDR_MAINFRAME 128
#define IDI_CLOCK_12 130
#define IDI_CLOCK_3 131
#define IDI_CLOCK_6 132
#define IDI_CLOCK_9 133
#define IDI_MARK_ABSENT 134
#define IDI_MARK_FAILED 135
#define IDI_MARK_OK 136
#define IDI_MARK_PENDING 137

// Controls
#define IDC_FILE_SELECT 1000
#define IDC_IPADDRESS 1002
#define IDC_UPDATE 1003
#define IDC_ANIMATION 1004
#define IDC_PATH 1005
#define IDC_VERSION 1006
#define IDC_STATUS 1007
#define IDC_DATE 1008
#define IDC_THIRD_CAPTION 1009
#define IDC_MARK_SOFT 1010
#define IDC_MARK_FPGA 1011
#define IDC_MARK_VERSION 1012
#define IDC_SAFEBOOT 1014

// Commands
#define IDM_ABOUTBOX 16
#define ID_HELP 57670

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
