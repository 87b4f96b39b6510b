// The module functions of the mail server, each run for ever by its module
// thread.
#pragma once

void Admin_Listener(); // "Administration Listener"
void Reaper_Main();    // "Reaper"
void Smtp_Listener();  // "SMTP Listener"
void Router_Main();    // "SMTP Router"
void Sender_Main();    // "SMTP Sender"
void Listener_Main();  // "POP3 Listener"
