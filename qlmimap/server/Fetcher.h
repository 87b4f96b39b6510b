// The new-mail fetcher (Fetcher.cpp): for each account with a session and
// an IMAP client type, a thread that moves the mailbox's waiting message
// files from the mail store into INBOX.  Imap_StartModules sets Fetcher_Start
// as the accounts' fetcher start (Account.h).
#pragma once

struct ImapAccount;

// Claims the account's fetcher and starts its thread (none when one runs).
void Fetcher_Start(ImapAccount* account);
// One pass over the account's waiting message files: the number moved in.
int Fetcher_FetchNewMail(ImapAccount* account);
