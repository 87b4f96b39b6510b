// The version text of greetings, "Received:" fields and the HTTP "Server"
// header: "Quillon Mail 2.0 DO23".
#pragma once

#define VERSION_MAJOR 2
#define VERSION_MINOR 0
#define VERSION_BUILD "DO23"

const char* Version_Name();
