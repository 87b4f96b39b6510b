// Host environment: "Hostname", "Domain", "FullyQualifiedDomainName",
// "Addresses" and "DnsAddresses".
#pragma once

#include "Test.h"

enum { ENVMT_BUFSIZE = 4096 };

int Envmt_Read(const char* name, int instance, char* output); // output of ENVMT_BUFSIZE or null
int Envmt_Test(TestStep* parent);
