// Resource and command ids of Relaydesk: the program's own, and the
// framework's standard ids that its menus, toolbar and status bar use.
#pragma once

// Resources
inline constexpr int IDR_MAINFRAME = 2;  // menu 2, accelerators 2, icon 2, toolbar bitmap 2, title string 2
inline constexpr int IDR_SMTPTYPE = 3;   // menu 3, icon 3, document string 3
inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_SMTP_FORM = 101;
inline constexpr int IDD_RESULT = 102;
inline constexpr int IDD_MAIL_SETUP = 103;
inline constexpr int IDD_MAIL_NUMBER = 104;
inline constexpr int IDD_MAIL_MESSAGE = 105;

// Standard dialog buttons (a lone Close button is IDCANCEL, so that Escape
// reaches it)
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Controls of the form (dialog 101)
inline constexpr int IDC_TO = 1000;
inline constexpr int IDC_CC = 1001;
inline constexpr int IDC_BCC = 1002;
inline constexpr int IDC_SUBJECT = 1003;
inline constexpr int IDC_MAILTEXT = 1004;
inline constexpr int IDC_LOG = 1005;

// Controls of Result (102) and Enter Mail Message Number (104): both 1006
inline constexpr int IDC_RESULT = 1006;
inline constexpr int IDC_MAILNUMBER = 1006;

// Controls of MAIL MESSAGE (dialog 105)
inline constexpr int IDC_MSG_TO = 1013;
inline constexpr int IDC_MSG_SUBJECT = 1014;
inline constexpr int IDC_MSG_DATE = 1015;
inline constexpr int IDC_MSG_TEXT = 1016;
inline constexpr int IDC_MSG_FROM = 1017;

// Controls of MAIL SETUP (dialog 103)
inline constexpr int IDC_POP3HOST = 1007;
inline constexpr int IDC_DOMAIN = 1008;
inline constexpr int IDC_SMTPID = 1009;
inline constexpr int IDC_POP3ID = 1010;
inline constexpr int IDC_POP3PASSWD = 1011;
inline constexpr int IDC_SMTPHOST = 1012;
// The secure settings and the identity of MAIL SETUP, after the six.
inline constexpr int IDC_SMTPSECURITY = 1020;
inline constexpr int IDC_SMTPLOGIN = 1021;
inline constexpr int IDC_SMTPPASSWD = 1022;
inline constexpr int IDC_POP3SECURITY = 1023;
inline constexpr int IDC_CAFILE = 1024;
inline constexpr int IDC_CAFILE_BROWSE = 1025;
inline constexpr int IDC_YOURNAME = 1026;
inline constexpr int IDC_YOURADDRESS = 1027;
inline constexpr int IDC_TEST_SETTINGS = 1028;
inline constexpr int IDC_TEST_RESULT = 1029;

// Mail commands (one number is skipped between SendMail and Mail Status)
inline constexpr int ID_MAIL_SETUP = 32771;
inline constexpr int ID_MAIL_SEND = 32772;
inline constexpr int ID_MAIL_SENDMAIL = 32773;
inline constexpr int ID_MAIL_STATUS = 32775;
inline constexpr int ID_MAIL_LIST = 32776;
inline constexpr int ID_MAIL_RETRIEVE = 32777;
inline constexpr int ID_MAIL_CANCEL = 32778;  // ends the wait for a running command
inline constexpr int ID_MAIL_MAILBOX = 32779;  // the Mailbox window

// The framework's standard commands
inline constexpr int ID_FILE_NEW = 57600;
inline constexpr int ID_FILE_OPEN = 57601;
inline constexpr int ID_FILE_CLOSE = 57602;
inline constexpr int ID_FILE_SAVE = 57603;
inline constexpr int ID_FILE_SAVE_AS = 57604;
inline constexpr int ID_FILE_PAGE_SETUP = 57605;
inline constexpr int ID_FILE_PRINT_SETUP = 57606;
inline constexpr int ID_FILE_PRINT = 57607;
inline constexpr int ID_FILE_PRINT_PREVIEW = 57608;
inline constexpr int ID_FILE_MRU_FILE1 = 57616;  // .. 57619, the recent-file list
inline constexpr int ID_EDIT_CLEAR = 57632;
inline constexpr int ID_EDIT_CLEAR_ALL = 57633;
inline constexpr int ID_EDIT_COPY = 57634;
inline constexpr int ID_EDIT_CUT = 57635;
inline constexpr int ID_EDIT_FIND = 57636;
inline constexpr int ID_EDIT_PASTE = 57637;
inline constexpr int ID_EDIT_REPEAT = 57640;
inline constexpr int ID_EDIT_REPLACE = 57641;
inline constexpr int ID_EDIT_SELECT_ALL = 57642;
inline constexpr int ID_EDIT_UNDO = 57643;
inline constexpr int ID_EDIT_REDO = 57644;
inline constexpr int ID_WINDOW_NEW = 57648;
inline constexpr int ID_WINDOW_ARRANGE = 57649;
inline constexpr int ID_WINDOW_CASCADE = 57650;
inline constexpr int ID_WINDOW_TILE_HORZ = 57651;
inline constexpr int ID_WINDOW_TILE_VERT = 57652;
inline constexpr int ID_WINDOW_SPLIT = 57653;
inline constexpr int ID_APP_ABOUT = 57664;
inline constexpr int ID_APP_EXIT = 57665;
inline constexpr int ID_HELP = 57670;  // F1
inline constexpr int ID_NEXT_PANE = 57680;
inline constexpr int ID_PREV_PANE = 57681;
inline constexpr int ID_VIEW_TOOLBAR = 59392;     // also the toolbar's window id
inline constexpr int ID_VIEW_STATUS_BAR = 59393;  // also the status bar's window id
inline constexpr int AFX_IDM_FIRST_MDICHILD = 0xFF00;  // the Window menu's list of windows

// Status-bar indicators and the idle text
inline constexpr int ID_INDICATOR_EXT = 59136;
inline constexpr int ID_INDICATOR_CAPS = 59137;
inline constexpr int ID_INDICATOR_NUM = 59138;
inline constexpr int ID_INDICATOR_SCRL = 59139;
inline constexpr int ID_INDICATOR_OVR = 59140;
inline constexpr int ID_INDICATOR_REC = 59141;
inline constexpr int AFX_IDS_APP_TITLE = 57344;
inline constexpr int AFX_IDS_IDLEMESSAGE = 57345;

// System commands of the windows (their status-bar prompts)
inline constexpr int ID_SC_SIZE = 61184;
inline constexpr int ID_SC_MOVE = 61185;
inline constexpr int ID_SC_MINIMIZE = 61186;
inline constexpr int ID_SC_MAXIMIZE = 61187;
inline constexpr int ID_SC_NEXTWINDOW = 61188;
inline constexpr int ID_SC_PREVWINDOW = 61189;
inline constexpr int ID_SC_CLOSE = 61190;
inline constexpr int ID_SC_RESTORE = 61202;
inline constexpr int ID_SC_TASKLIST = 61203;
inline constexpr int ID_SC_ACTIVATE = 61215;
