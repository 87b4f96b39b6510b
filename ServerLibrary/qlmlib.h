// The mail server library: every module in one include.
#pragma once

#include "Checkin.h"
#include "Dns.h"
#include "Mailbox.h"
#include "Name.h"
#include "Target.h"
#include "VolAttr.h"
