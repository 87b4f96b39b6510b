// The self-tests of the mail server: a nested report (Test.h) on the host
// environment, the routing environment and the installation's listeners,
// each probed on every address of the host.  TEST SERVER writes it to the
// administration connection; the reaper runs it silently before each pass.
#pragma once

#include "BufIo.h"
#include "Test.h"

// The whole self-test, written to output (null: silent).  The top step's
// result: below 0 when a step failed.
int SelfTest_Run(BufIo** output);
// The test of one domain's mail servers, written to output.  Its result.
int SelfTest_Domain(const char* name, BufIo** output);

// The single tests, each reported as a step inside parent; each returns
// its step's result.
int SelfTest_Router(TestStep* parent);
int SelfTest_Smtp(TestStep* parent);
int SelfTest_Pop3(TestStep* parent);
int SelfTest_Imap(TestStep* parent);
int SelfTest_Admin(TestStep* parent);
// Probes one SMTP server (service "smtp", else port 25): greeting, HELO,
// QUIT.  A success is recorded for the host in the retry state.
int SelfTest_SmtpHost(const char* host, TestStep* parent);

// Whether the service's start type is the disabled one; every failure to
// find out answers no.
bool Service_IsDisabled(const char* name);
