// The mail server library: every module in one include.
#pragma once

#include "Checkin.h"
#include "Delivery.h"
#include "Dns.h"
#include "Mailbox.h"
#include "Modules.h"
#include "Name.h"
#include "Server.h"
#include "Smtp.h"
#include "Target.h"
#include "VolAttr.h"
