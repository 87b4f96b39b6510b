#include "Settings.h"

#include <strings.h>

int Settings_Default(const char* name, int* value)
{
    for (const SettingsDefault& d : SETTINGS_DEFAULTS)
        if (strcasecmp(d.name, name) == 0) {
            *value = d.value;
            return 1;
        }
    return 0;
}
