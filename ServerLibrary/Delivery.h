// The local delivery index: user names and addresses of this host to
// mailboxes and redirections.
#pragma once

enum { DELIVERY_BUFSIZE = 1024 };

int Delivery_Init();
// 1 found (outputs filled), 0 none, -1 failure.
int Delivery_LookupUser(const char* address, char* mailboxName, char* mailboxDirectory,
                        char* redirection);
