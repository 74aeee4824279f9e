/*
 * Holds the program's fixed texts in one constant table keyed by resource id and hands them out as
 * QString. LoadString finds a text by its id, and ParseDocString takes a text of several fields
 * apart at its newlines. The two are meant to be chained: the string stored under IDR_SMTPTYPE is
 * loaded first and its result parsed. Neither function changes any state, so they can be called at
 * any time and in any order.
 */
#include "stringtable.h"

#include <QStringList>

#include "resource.h"

namespace {

// An entry only points at its literal and owns nothing, which lets the whole table be a
// compile-time constant.
struct StringEntry {
  int id;
  const char* text;
};

// Order matters just for an id listed twice, since the lookup takes the first match and would
// never reach the second. Keep the texts to Latin-1: they are decoded that way, so a UTF-8
// multibyte character would come out as several wrong ones.
constexpr StringEntry kStringTable[] = {
    // The program's one name: the main window's title and the caption of its
    // message boxes.
    {IDR_MAINFRAME, "Relaydesk"},
    {IDR_SMTPTYPE, "\nSmtp\nSmtp Document\nMail message (*.eml)\n.eml\nSmtp.Document\nSmtp Document"},
    {AFX_IDS_APP_TITLE, "Relaydesk"},
    {AFX_IDS_IDLEMESSAGE, "Ready"},
    {ID_INDICATOR_EXT, "EXT"},
    {ID_INDICATOR_CAPS, "CAP"},
    {ID_INDICATOR_NUM, "NUM"},
    {ID_INDICATOR_SCRL, "SCRL"},
    {ID_INDICATOR_OVR, "OVR"},
    {ID_INDICATOR_REC, "REC"},

    {ID_FILE_NEW, "Create a new document"},
    {ID_FILE_OPEN, "Open an existing document"},
    {ID_FILE_CLOSE, "Close the active document"},
    {ID_FILE_SAVE, "Save the active document"},
    {ID_FILE_SAVE_AS, "Save the active document with a new name"},
    {ID_FILE_PAGE_SETUP, "Change the printing options"},
    {ID_FILE_PRINT_SETUP, "Change the printer and printing options"},
    {ID_FILE_PRINT, "Print the active document"},
    {ID_FILE_PRINT_PREVIEW, "Display full pages"},
    {ID_FILE_MRU_FILE1, "Open this document"},
    {ID_FILE_MRU_FILE1 + 1, "Open this document"},
    {ID_FILE_MRU_FILE1 + 2, "Open this document"},
    {ID_FILE_MRU_FILE1 + 3, "Open this document"},
    {ID_EDIT_CLEAR, "Erase the selection"},
    {ID_EDIT_CLEAR_ALL, "Erase everything"},
    {ID_EDIT_COPY, "Copy the selection and put it on the Clipboard"},
    {ID_EDIT_CUT, "Cut the selection and put it on the Clipboard"},
    {ID_EDIT_FIND, "Find the specified text"},
    {ID_EDIT_PASTE, "Insert Clipboard contents"},
    {ID_EDIT_REPEAT, "Repeat the last action"},
    {ID_EDIT_REPLACE, "Replace specific text with different text"},
    {ID_EDIT_SELECT_ALL, "Select the entire document"},
    {ID_EDIT_UNDO, "Undo the last action"},
    {ID_EDIT_REDO, "Redo the previously undone action"},
    {ID_WINDOW_NEW, "Open another window for the active document"},
    {ID_WINDOW_ARRANGE, "Arrange icons at the bottom of the window"},
    {ID_WINDOW_CASCADE, "Arrange windows so they overlap"},
    {ID_WINDOW_TILE_HORZ, "Arrange windows as non-overlapping tiles"},
    {ID_WINDOW_TILE_VERT, "Arrange windows as non-overlapping tiles"},
    {ID_WINDOW_SPLIT, "Split the active window into panes"},
    {ID_APP_ABOUT, "Display program information, version number and copyright"},
    {ID_HELP, "List the keys and commands of Relaydesk"},
    {ID_APP_EXIT, "Quit the application; prompts to save documents"},
    {ID_NEXT_PANE, "Switch to the next window pane"},
    {ID_PREV_PANE, "Switch back to the previous window pane"},
    {ID_VIEW_TOOLBAR, "Show or hide the toolbar"},
    {ID_MAIL_CANCEL, "Stop waiting for the mail server"},
    {ID_MAIL_MAILBOX, "Show the messages on the mail server, to read, answer or delete them"},
    {ID_VIEW_STATUS_BAR, "Show or hide the status bar"},

    {ID_MAIL_SETUP, "Change the mail servers, your address and the POP3 login"},
    {ID_MAIL_SEND, "Send the message to its TO recipients, each server reply in the Log"},
    {ID_MAIL_SENDMAIL, "Send the message to its TO, CC and BCC recipients in one step"},
    {ID_MAIL_STATUS, "Show the number and total size of the messages in the mailbox"},
    {ID_MAIL_LIST, "List the messages in the mailbox with their sizes"},
    {ID_MAIL_RETRIEVE, "Show a message of the mailbox, chosen by its number"},

    {ID_SC_SIZE, "Change the window size"},
    {ID_SC_MOVE, "Change the window position"},
    {ID_SC_MINIMIZE, "Reduce the window to an icon"},
    {ID_SC_MAXIMIZE, "Enlarge the window to full size"},
    {ID_SC_NEXTWINDOW, "Switch to the next document window"},
    {ID_SC_PREVWINDOW, "Switch to the previous document window"},
    {ID_SC_CLOSE, "Close the active window and prompts to save the documents"},
    {ID_SC_RESTORE, "Restore the window to normal size"},
    {ID_SC_TASKLIST, "Activate Task List"},
    {ID_SC_ACTIVATE, "Activate this window"},
};

}  // namespace

// Scans the table from the top on each call and builds a new QString from the text it finds.
QString LoadString(int id) {
  for (const StringEntry& entry : kStringTable) {
    if (entry.id == id) return QString::fromLatin1(entry.text);
  }
  // The result for an unknown id is a null QString, which isEmpty() reports as empty;
  // ParseDocString turns it into seven empty fields.
  return {};
}

// For the IDR_SMTPTYPE text the fields come out as windowTitle "", docName "Smtp", fileNewName
// "Smtp Document", filterName "Mail message (*.eml)", filterExt ".eml", regFileTypeId
// "Smtp.Document" and regFileTypeName "Smtp Document".
DocTemplateStrings ParseDocString(const QString& text) {
  // split keeps empty parts, and the leading newline depends on that: dropping them would move
  // "Smtp" into windowTitle and shift all later fields by one. The padding below makes the seven
  // indexes valid for a shorter text.
  QStringList parts = text.split(QLatin1Char('\n'));
  while (parts.size() < 7) parts.append(QString());
  // Filled by position, so this order must follow the struct's declaration. Parts after the
  // seventh are ignored.
  return {parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]};
}
