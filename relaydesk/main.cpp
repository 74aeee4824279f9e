// Relaydesk: a multiple-document demonstration program of the Postwire mail
// library.
#include "app.h"

int main(int argc, char** argv) {
  CSmtpApp app(argc, argv);
  if (!app.InitInstance()) {
    app.ExitInstance();
    return 1;
  }
  const int result = app.exec();
  app.ExitInstance();
  return result;
}
