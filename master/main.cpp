// Entry point of the master program: builds the application and the one window and runs the event loop.
#include <QApplication>
#include <QIcon>

#include "orvyn_multicast_master.h"

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    // The constructor reads device 1001; any warning from that read comes up before the window.
    OrvynMulticastMaster window;
    window.setWindowTitle(QStringLiteral("Tessel Orvyn Multicast Master - Demo"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/Orvyn.ico")));
    window.show();
    return application.exec();
}
