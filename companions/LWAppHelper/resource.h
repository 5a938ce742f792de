// Resource and control identifiers of LWAppHelper.
#pragma once

#define IDI_LWAPPHELPER 128
#define IDD_MAIN 101
#define IDD_UNINSTALL 102
#define IDD_CONFIRM 103
#define IDC_RESULT_TEXT 1004
#define IDC_CONFIRM_TEXT 1005
#define IDC_STATUS_TEXT 1000
#define IDC_PROGRESS 1001
#define IDC_LINE_TEXT 1002
