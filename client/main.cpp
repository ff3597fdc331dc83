// Entry point of the client program: builds the application and the one window and runs the event loop.
#include <QApplication>
#include <QIcon>

#include "orvyn_multicast_client.h"

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    OrvynMulticastClient window;
    window.setWindowTitle(QStringLiteral("Tessel Orvyn Multicast Client - Demo"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/Orvyn.ico")));
    window.show();
    return application.exec();
}
