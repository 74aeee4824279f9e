// The string table: window titles, the document template's string, the idle
// text, the indicator texts and the status-bar prompts of the commands.
#pragma once

#include <QString>

// The text of a string id; "" for an id the table does not hold.
QString LoadString(int id);

// The fields of the document template's string (string 3), in their order.
struct DocTemplateStrings {
  QString windowTitle;
  QString docName;          // base of the names of new documents: Smtp1, Smtp2 ...
  QString fileNewName;
  QString filterName;       // "" for none
  QString filterExt;        // with its dot
  QString regFileTypeId;
  QString regFileTypeName;
};
DocTemplateStrings ParseDocString(const QString& text);
