// Configuration values: attributes of "_Configuration.dat" in the workspace.
// 1 read, 0 absent (the default stays), below 0 failure (the default stays).
#pragma once

#define CONFIG_FILE "_Configuration.dat"

int Config_ReadString(const char* name, char* output); // output of ATTR_BUFSIZE
int Config_ReadInteger(const char* name, int defaultValue, int* value);
int Config_ReadNatural(const char* name, int defaultValue, int* value);
int Config_ReadInterval(const char* name, int defaultValue, int* value);
