#include "Smtp.h"

#include "Listener.h"
#include "Modules.h"
#include "qlmutil.h"

#include <string>

void Smtp_Listener()
{
    static ListenerSpec spec = {
        "SmtpInboundPort",
        "smtp",
        25,
        "Can't listen for connections: will try again later",
        "SMTP Receiver",
        "Can't create SMTP receiver",
        Smtp_ReceiveSession,
        nullptr,
        {},
    };
    Listener_Run(&spec);
}

// Until the receiver is complete, a connection is greeted and closed.
int Smtp_ReceiveSession(BufIo** connection, const char* peerAddress)
{
    std::string greeting = std::string("421 ") + Sock_HostName() + " " + Version_Name() +
                           " SMTP not available";
    BufIo_WriteLine(connection, greeting.c_str());
    Sock_Disconnect(connection);
    return 0;
}
